// Loading the detection models of the unlock road: Initialize with face job
// 8 and landmark job 15 on a new manager (every file read from the page
// cache, every stage built) and on a manager that has them cached (no file
// touched). The synthetic models are sized like trained ones: 10 stages,
// 40 features in each later stage, mostly integer trees of 16 inputs.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "benchmark/benchmark.h"
#include "core/detection/models/detection_model_manager.h"
#include "core/general/drovane_support/log.h"
#include "testing/detection_job_writer.h"
#include "testing/detection_model_writer.h"
#include "testing/integer_tree_writer.h"

namespace velmorra {
namespace {

constexpr int kStages = 10;
constexpr int kLaterFeatures = 40;

testing::DetectionModelDescription SizedModel() {
  testing::DetectionModelDescription model = testing::StockJobModel(8);
  // Three levels, critically sampled, so that plain stages may read level 3.
  for (int s = 0; s < model.meta_data.stages_size(); ++s) {
    model.meta_data.mutable_stages(s)->set_num_wavelet_levels(3);
  }
  const testing::FeatureDescription projection = model.stages[1].features[0];
  const testing::FeatureDescription tree =
      testing::IntegerTreeFeature(16, testing::BalancedTreeSpec(4, 4, true));
  for (int s = 2; s < kStages; ++s) {
    proto::StageMetaData* stage = model.meta_data.add_stages();
    *stage = model.meta_data.stages(0);
    stage->set_stage_num(s + 1);
    testing::StageDescription features;
    features.features.push_back(projection);
    for (int i = 1; i < kLaterFeatures; ++i) features.features.push_back(tree);
    model.stages.push_back(features);
  }
  return model;
}

std::string& DirectoryPath() {
  static std::string path;
  return path;
}

// The files of jobs 8 and 15 in a directory made once and removed at exit.
const std::string& ModelsDirectory() {
  if (DirectoryPath().empty()) {
    char name[] = "/tmp/velmorra_load_bench_XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    DirectoryPath() = name;
    std::atexit([] { std::filesystem::remove_all(DirectoryPath()); });
    const testing::DetectionModelDescription model = SizedModel();
    for (int32_t job : {8, 15}) {
      testing::JobModelFiles files;
      for (const std::string& model_name : DetectorModelNamesForJob(job)) {
        files.models[model_name] = model;
      }
      testing::WriteJobModelFiles(DirectoryPath(), job, files);
    }
  }
  return DirectoryPath();
}

void DropRecord(int, const char*, const char*) {}

void InitializeNew(benchmark::State& state) {
  drovane_support::SetLogSink(DropRecord);
  const int32_t job = static_cast<int32_t>(state.range(0));
  ModelFileAccess access(ModelsDirectory());
  for (auto _ : state) {
    DetectionModelManager manager(&access);
    DetectionModelList list;
    if (manager.Initialize(job, &list) != kNoError) std::abort();
    benchmark::DoNotOptimize(list.models().data());
  }
}
BENCHMARK(InitializeNew)->Name("ours/InitializeNew")->Arg(8)->Arg(15)
    ->Unit(benchmark::kMillisecond);

void InitializeCached(benchmark::State& state) {
  drovane_support::SetLogSink(DropRecord);
  const int32_t job = static_cast<int32_t>(state.range(0));
  ModelFileAccess access(ModelsDirectory());
  DetectionModelManager manager(&access);
  DetectionModelList list;
  if (manager.Initialize(job, &list) != kNoError) std::abort();
  for (auto _ : state) {
    if (manager.Initialize(job, &list) != kNoError) std::abort();
    benchmark::DoNotOptimize(list.models().data());
  }
}
BENCHMARK(InitializeCached)->Name("ours/InitializeCached")->Arg(8)->Arg(15)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmorra

BENCHMARK_MAIN();
