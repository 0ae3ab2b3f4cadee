// Loading a model file: the sequential header fields come through the
// mapped reader's checked reads, the arrays behind them are used in place.
// ReadFields maps the file and reads a header of 4096 four-byte fields one
// by one (the recognition model's records are read this way); SumFloats walks a mapped
// float array once at an aligned and once at an odd address, both through
// the unaligned load that mapped arrays are read with.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "core/general/io/mapped_memory_reader.h"
#include "core/general/io/reader.h"
#include "core/general/io/unaligned_load.h"

namespace velmorra {
namespace {

constexpr int kFields = 4096;

std::string& ModelFilePath() {
  static std::string path;
  return path;
}

// A file of kFields + 1 floats, made once and removed at exit.
const std::string& ModelFile() {
  if (ModelFilePath().empty()) {
    char name[] = "/tmp/velmorra_model_bench_XXXXXX";
    const int fd = ::mkstemp(name);
    std::vector<float> values(kFields + 1);
    for (int i = 0; i <= kFields; ++i) values[i] = 0.5f * static_cast<float>(i);
    const ssize_t bytes = static_cast<ssize_t>(values.size() * sizeof(float));
    if (fd < 0 || ::write(fd, values.data(), bytes) != bytes) std::abort();
    ::close(fd);
    ModelFilePath() = name;
    std::atexit([] { ::unlink(ModelFilePath().c_str()); });
  }
  return ModelFilePath();
}

void ReadFields(benchmark::State& state) {
  MappedMemoryReader reader;
  for (auto _ : state) {
    if (reader.Open(ModelFile()) != kNoError) std::abort();
    uint32_t sum = 0;
    for (int i = 0; i < kFields; ++i) {
      uint32_t field = 0;
      Reader::ReadU32Checked(&reader, &field);
      sum += field;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kFields);
}
BENCHMARK(ReadFields)->Name("ours/ReadFields/4096");

void SumFloats(benchmark::State& state) {
  MappedMemoryReader reader;
  if (reader.Open(ModelFile()) != kNoError) std::abort();
  // Offset 0 is aligned, offset 1 is not.
  const uint8_t* first = reader.MappedAddressAt(state.range(0));
  const float* elements = reinterpret_cast<const float*>(first);
  for (auto _ : state) {
    float sum = 0;
    for (int i = 0; i < kFields; ++i) sum += LoadUnaligned(elements, i);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kFields);
}
BENCHMARK(SumFloats)->Name("ours/SumFloats/aligned")->Arg(0);
BENCHMARK(SumFloats)->Name("ours/SumFloats/unaligned")->Arg(1);

}  // namespace
}  // namespace velmorra

BENCHMARK_MAIN();
