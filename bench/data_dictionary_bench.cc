// Writing and reading a gallery-sized data dictionary in memory: 20 entries
// of 3 templates, each template 16 precodes of two 128-byte arrays (about
// 4 KiB of template bytes), as the front end stores them.
#include <cstdint>
#include <string>

#include "benchmark/benchmark.h"
#include "core/general/io/data_dictionary.h"
#include "testing/data_dictionary_testing.h"
#include "testing/memory_io.h"

namespace velmorra {
namespace {

const testing::GalleryShape kGallery{20, 3, 16, 128};

void BM_GalleryWrite(benchmark::State& state) {
  const DataDictionary gallery = testing::MakeGalleryDictionary(kGallery);
  size_t bytes = 0;
  for (auto _ : state) {
    testing::MemoryWriter writer;
    if (gallery.Write(&writer) != kNoError) state.SkipWithError("write");
    bytes = writer.bytes().size();
    benchmark::DoNotOptimize(writer.bytes().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_GalleryWrite)->Name("ours/GalleryWrite");

void BM_GalleryRead(benchmark::State& state) {
  const std::string bytes =
      testing::EncodeDictionary(testing::MakeGalleryDictionary(kGallery));
  for (auto _ : state) {
    testing::SpanReader reader(bytes);
    DataDictionary gallery;
    if (gallery.Read(&reader) != kNoError) state.SkipWithError("read");
    benchmark::DoNotOptimize(gallery.size());
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_GalleryRead)->Name("ours/GalleryRead");

}  // namespace
}  // namespace velmorra

BENCHMARK_MAIN();
