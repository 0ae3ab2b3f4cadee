// The seed corpus of fuzz/data_dictionary_fuzz.cc is made here: each seed
// is a record built from the data dictionary fixtures. The test checks that
// the committed files are exactly these records; run it with
// ZENTHARO_WRITE_CORPUS=1 to (re)write them after changing a seed.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "core/general/io/data_dictionary.h"
#include "gtest/gtest.h"
#include "testing/data_dictionary_testing.h"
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

std::string CorpusDirectory() {
  std::string file = __FILE__;
  return file.substr(0, file.rfind('/')) +
         "/../fuzz/corpus/data_dictionary_fuzz";
}

TEST(DataDictionaryCorpusTest, CommittedSeedsAreTheFixtureRecords) {
  const bool write = std::getenv("ZENTHARO_WRITE_CORPUS") != nullptr;
  for (const auto& [name, bytes] : Seeds()) {
    SCOPED_TRACE(name);
    const std::string path = CorpusDirectory() + "/" + name + ".data";
    if (write) {
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      ASSERT_TRUE(out.good());
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << path;
    const std::string committed((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
    EXPECT_EQ(committed, bytes);
    // Every seed is a valid record.
    DataDictionary read;
    SpanReader reader(bytes);
    EXPECT_EQ(read.Read(&reader), kNoError);
  }
}

}  // namespace
}  // namespace testing
}  // namespace velmorra
