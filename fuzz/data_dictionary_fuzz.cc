// Feeds arbitrary bytes to DataDictionary::Read, once through a reader that
// knows how many bytes remain (files, mappings) and once through one that
// cannot tell (a stream). Neither may crash, hang or read outside its
// buffers. A record that reads must write back, and what was written must
// read back to the same tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/general/drovane_support/log.h"
#include "core/general/io/data_dictionary.h"
#include "testing/data_dictionary_testing.h"
#include "testing/memory_io.h"

namespace {

void DiscardLog(int, const char*, const char*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool kQuiet =
      (velmorra::drovane_support::SetLogSink(DiscardLog), true);
  (void)kQuiet;
  for (bool tells_remaining : {true, false}) {
    velmorra::testing::SpanReader reader(data, size, tells_remaining);
    velmorra::DataDictionary dictionary;
    if (dictionary.Read(&reader) != velmorra::kNoError) continue;
    velmorra::testing::MemoryWriter writer;
    if (dictionary.Write(&writer) != velmorra::kNoError) std::abort();
    velmorra::testing::SpanReader reread_reader(writer.bytes());
    velmorra::DataDictionary reread;
    if (reread.Read(&reread_reader) != velmorra::kNoError) std::abort();
    if (velmorra::testing::Describe(reread) !=
        velmorra::testing::Describe(dictionary)) {
      std::abort();
    }
  }
  return 0;
}
