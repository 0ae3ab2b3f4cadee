// The seed corpus of fuzz/data_dictionary_fuzz.cc is made here: each seed
// is a record built from the data dictionary fixtures. The test checks that
// the committed files are exactly these records (testing/fuzz_corpus.h).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/general/io/data_dictionary.h"
#include "gtest/gtest.h"
#include "testing/data_dictionary_testing.h"
#include "testing/fuzz_corpus.h"
#include "testing/memory_io.h"

namespace velmorra {
namespace testing {
namespace {

std::vector<std::pair<std::string, std::string>> Seeds() {
  DataDictionary one_int;
  one_int.SetInt("a", 7);
  return {
      {"empty", EncodeDictionary(DataDictionary())},
      {"one_int", EncodeDictionary(one_int)},
      {"every_type", EncodeDictionary(MakeOneOfEachType())},
      {"gallery_small", EncodeDictionary(MakeGalleryDictionary({2, 1, 2, 2}))},
      {"gallery", EncodeDictionary(MakeGalleryDictionary({3, 2, 3, 17}))},
      {"nested_dictionaries", NestedRecord(6, DataDictionary::DICTIONARY)},
      {"nested_arrays", NestedRecord(6, DataDictionary::DICTIONARY_ARRAY)},
      {"key_with_zero", RecordBuilder()
                            .Header(2)
                            .Entry(std::string("ab\0c", 4), 2).U32(1)
                            .Entry("ab", 4).U32(3).Raw("two")
                            .bytes()},
  };
}

TEST(DataDictionaryCorpusTest, CommittedSeedsAreTheFixtureRecords) {
  for (const auto& [name, bytes] : Seeds()) {
    SCOPED_TRACE(name);
    ExpectCommittedSeed("data_dictionary_fuzz", name + ".data", bytes);
    // Every seed is a valid record.
    DataDictionary read;
    SpanReader reader(bytes);
    EXPECT_EQ(read.Read(&reader), kNoError);
  }
}

}  // namespace
}  // namespace testing
}  // namespace velmorra
