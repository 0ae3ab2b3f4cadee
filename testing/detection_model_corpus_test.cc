// The seed corpus of fuzz/detection_model_reader_fuzz.cc is made here: the
// stock model files of testing/detection_model_writer.h. The test checks
// that the committed files are exactly these files (testing/fuzz_corpus.h)
// and that each reads.
#include <string>
#include <utility>
#include <vector>

#include "core/detection/models/detection_model_reader.h"
#include "gtest/gtest.h"
#include "testing/detection_model_writer.h"
#include "testing/fuzz_corpus.h"
#include "testing/log_capture.h"

namespace velmorra {
namespace testing {
namespace {

struct Seed {
  const char* name;
  bool classification;
  std::string bytes;
};

std::vector<Seed> Seeds() {
  return {
      {"empty", false, EmptyModelFileBytes()},
      {"minimal_float", false, LayModelFile(MinimalFloatModel()).bytes},
      {"byte", false, LayModelFile(StockByteModel()).bytes},
      {"float", false, LayModelFile(StockFloatModel()).bytes},
      {"classification", true,
       LayModelFile(StockClassificationModel()).bytes},
  };
}

template <typename MetaData>
Status ReadSeed(const std::string& bytes) {
  MemoryModelFileAccess access;
  access.AddFile("seed.bin", bytes);
  SharedPtr<Reader> holder;
  RawDetectionModel<MetaData> model;
  return ReadDetectionModelFile(&holder, &access, "seed.bin", &model);
}

TEST(DetectionModelCorpusTest, CommittedSeedsAreTheStockFiles) {
  for (const Seed& seed : Seeds()) {
    SCOPED_TRACE(seed.name);
    ExpectCommittedSeed("detection_model_reader_fuzz",
                        std::string(seed.name) + ".bin", seed.bytes);
    LogCapture capture;
    EXPECT_EQ(seed.classification
                  ? ReadSeed<proto::ClassificationModelMetaData>(seed.bytes)
                  : ReadSeed<proto::DetectionModelMetaData>(seed.bytes),
              kNoError);
  }
}

}  // namespace
}  // namespace testing
}  // namespace velmorra
