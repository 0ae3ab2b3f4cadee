// The seed corpus of fuzz/detection_search_fuzz.cc: a writer-made byte
// model that loads (the benchmark set's first face model), so that the fuzzer starts from files that reach the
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

TEST(DetectionSearchCorpusTest, CommittedSeedsAreWriterModelsThatLoad) {
  const struct {
    const char* name;
    std::string bytes;
  } kSeeds[] = {{"benchmark_face_0.bin", LayModelFile(BenchmarkFaceModel(0)).bytes}};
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
