// The seed corpus of fuzz/detection_search_fuzz.cc: writer-made models
// that load (the byte and the float benchmark sets' first face models, cut
// short, and the stock float model with every kind of float code), so that
// the fuzzer starts from files that reach the scan and the cascade. The test checks that the committed files are
// exactly these (testing/fuzz_corpus.h) and that each loads.
#include <string>
#include <vector>

#include "core/detection/models/detection_model.h"
#include "gtest/gtest.h"
#include "testing/benchmark_models.h"
#include "testing/detection_model_writer.h"
#include "testing/fuzz_corpus.h"
#include "testing/log_capture.h"

namespace velmorra {
namespace testing {
namespace {

// The benchmark set's first face model cut to its first two stages and
// three features in the second: small enough for many runs a second.
DetectionModelDescription SmallSearchModel() {
  DetectionModelDescription model = BenchmarkFaceModel(0);
  model.stages.resize(2);
  model.stages[1].features.resize(3);
  auto* stages = model.meta_data.mutable_stages();
  stages->DeleteSubrange(2, stages->size() - 2);
  return model;
}

// The float set's first model cut to two stages, with the first four
// features of the second (a ring of 6, a tree of 10, a ring of 14, a tree
// of 20).
DetectionModelDescription SmallFloatSearchModel() {
  DetectionModelDescription model = BenchmarkFloatFaceModel(0);
  model.stages.resize(2);
  model.stages[1].features.resize(4);
  auto* stages = model.meta_data.mutable_stages();
  stages->DeleteSubrange(2, stages->size() - 2);
  return model;
}

// The same with every other float code in its second stage: the threshold
// code, three inputs weighted and unweighted, rings of 7 and 12, trees of
// 8 and 16.
DetectionModelDescription EveryFloatCodeModel() {
  DetectionModelDescription model = SmallFloatSearchModel();
  std::vector<FeatureDescription>& later = model.stages[1].features;
  FeatureDescription threshold = model.stages[0].features[0];
  threshold.quantization_method = 0;
  threshold.local_indices.count = 1;
  threshold.method0.thresholds = {FloatArray(
      {-40.0f, -30.0f, -20.0f, -10.0f, -5.0f, 0.0f, 5.0f, 10.0f, 20.0f, 30.0f,
       40.0f, 50.0f})};
  threshold.table = later[0].table;
  threshold.table.entry_last = 13;
  threshold.table.cells = {FloatEntries(std::vector<float>(14, 0.25f))};
  later.push_back(threshold);
  FeatureDescription unweighted = BenchmarkProjectionFeature(3, true, 5);
  unweighted.magnitude_weights = FloatArray({1.0f, 1.0f, 1.0f});
  later.push_back(BenchmarkProjectionFeature(3, true, 4));
  later.push_back(unweighted);
  later.push_back(BenchmarkProjectionFeature(7, true, 6));
  later.push_back(BenchmarkProjectionFeature(12, true, 7));
  later.push_back(BenchmarkRankedTreeFeature(8, true, 8));
  later.push_back(BenchmarkRankedTreeFeature(16, true, 9));
  return model;
}

TEST(DetectionSearchCorpusTest, CommittedSeedsAreWriterModelsThatLoad) {
  const struct {
    const char* name;
    std::string bytes;
  } kSeeds[] = {
      {"two_stages.bin", LayModelFile(SmallSearchModel()).bytes},
      {"float_two_stages.bin", LayModelFile(SmallFloatSearchModel()).bytes},
      {"float_every_code.bin", LayModelFile(EveryFloatCodeModel()).bytes},
  };
  for (const auto& seed : kSeeds) {
    SCOPED_TRACE(seed.name);
    ExpectCommittedSeed("detection_search_fuzz", seed.name, seed.bytes);
    MemoryModelFileAccess access;
    access.AddFile(access.ModelPath4("detection", "g", "m"), seed.bytes);
    DetectionModel model;
    LogCapture capture;
    EXPECT_EQ(model.Read(access, "detection", "g", "m"), kNoError);
  }
}

}  // namespace
}  // namespace testing
}  // namespace velmorra
