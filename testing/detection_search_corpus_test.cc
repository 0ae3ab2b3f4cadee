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

// The same with a second stage of every float code.
DetectionModelDescription EveryFloatCodeModel() {
  DetectionModelDescription model = SmallFloatSearchModel();
  model.stages[1].features =
      EveryFloatCodeFeatures(model.meta_data.stages(1).is_normalized());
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
