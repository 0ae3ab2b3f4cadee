// Loading a detection model: map the file, read the meta data and every
// record, and validate everything (arrays against the mapping, blocks and
// trees against the inputs they serve) in the one pass the reader makes.
// The model is a byte model made by the test writer with one first-stage
// feature and N later features, a third each of method 10 with 10 inputs
// (53-node trees), method 10 with 20 inputs (57-node trees) and method 1
// with 3 inputs and a one-cell table. Aim: under 10 ms for 3000 features
// on one core, growing linearly from 1000.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "core/detection/models/detection_model_reader.h"
#include "core/general/io/model_file_access.h"
#include "testing/detection_model_writer.h"

namespace velmorra {
namespace {

std::vector<std::string>& Files() {
  static std::vector<std::string> files;
  return files;
}

testing::DetectionModelDescription ModelOf(int features) {
  testing::DetectionModelDescription model = testing::StockByteModel();
  const testing::FeatureDescription projection =
      model.stages[1].features.front();
  const testing::FeatureDescription tree10 =
      testing::IntegerTreeFeature(10, testing::BalancedTreeSpec(2, 4, true));
  const testing::FeatureDescription tree20 =
      testing::IntegerTreeFeature(20, testing::BalancedTreeSpec(2, 7, false));
  model.stages[1].features.clear();
  for (int i = 0; i < features; ++i) {
    const int kind = i % 3;
    model.stages[1].features.push_back(
        kind == 0 ? tree10 : kind == 1 ? tree20 : projection);
    model.stages[1].features.back().id = i;
  }
  return model;
}

// The models directory of the benchmark, made once and removed at exit.
const std::string& ModelsDirectory() {
  static std::string directory;
  if (directory.empty()) {
    char name[] = "/tmp/velmorra_detection_model_bench_XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    directory = name;
    std::atexit([] {
      for (const std::string& file : Files()) ::unlink(file.c_str());
      for (const char* sub : {"/detection/bench", "/detection", ""}) {
        ::rmdir((directory + sub).c_str());
      }
    });
  }
  return directory;
}

void LoadByteModel(benchmark::State& state) {
  const int features = static_cast<int>(state.range(0));
  const std::string name = "byte_model_" + std::to_string(features);
  const std::string path = testing::WriteDetectionModelFile(
      ModelsDirectory(), "bench", name,
      testing::LayModelFile(ModelOf(features)).bytes);
  Files().push_back(path);
  ModelFileAccess access(ModelsDirectory());
  for (auto _ : state) {
    SharedPtr<Reader> holder;
    RawDetectionModel<proto::DetectionModelMetaData> model;
    if (ReadDetectionModelFile(&holder, &access, path, &model) != kNoError) {
      state.SkipWithError("the model does not read");
      break;
    }
    benchmark::DoNotOptimize(model.stages[1].data());
  }
  state.SetItemsProcessed(state.iterations() * features);
}
BENCHMARK(LoadByteModel)
    ->Name("ours/LoadByteModel")
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(3000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmorra

BENCHMARK_MAIN();
