// The seed corpus of fuzz/detection_search_fuzz.cc: a writer-made byte
// model that loads (the benchmark set's first face model, cut short), so that the fuzzer starts from files that reach the
// scan and the cascade. The test checks that the committed files are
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

TEST(DetectionSearchCorpusTest, CommittedSeedsAreWriterModelsThatLoad) {
  const struct {
    const char* name;
    std::string bytes;
  } kSeeds[] = {{"two_stages.bin", LayModelFile(SmallSearchModel()).bytes}};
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
