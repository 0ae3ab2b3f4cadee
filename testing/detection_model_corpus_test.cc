// The seed corpus of fuzz/detection_model_reader_fuzz.cc is made here: the
// stock model files of testing/detection_model_writer.h. The test checks
// that the committed files are exactly these files and that each reads; run
// it with ZENTHARO_WRITE_CORPUS=1 to (re)write them after changing a stock
// file.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "core/detection/models/detection_model_reader.h"
#include "gtest/gtest.h"
#include "testing/detection_model_writer.h"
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

std::string CorpusDirectory() {
  std::string file = __FILE__;
  return file.substr(0, file.rfind('/')) +
         "/../fuzz/corpus/detection_model_reader_fuzz";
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
  const bool write = std::getenv("ZENTHARO_WRITE_CORPUS") != nullptr;
  for (const Seed& seed : Seeds()) {
    SCOPED_TRACE(seed.name);
    const std::string path = CorpusDirectory() + "/" + seed.name + ".bin";
    if (write) {
      std::ofstream out(path, std::ios::binary);
      out.write(seed.bytes.data(),
                static_cast<std::streamsize>(seed.bytes.size()));
      ASSERT_TRUE(out.good());
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << path;
    const std::string committed((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
    EXPECT_EQ(committed, seed.bytes);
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
