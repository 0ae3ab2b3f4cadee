// The seed corpus of fuzz/gallery_read_fuzz.cc is made here: gallery files
// written by the front end over the target's model, and truncations of
// them. The test checks that the committed files are exactly these and
// that the written ones read back over the model (so the target reaches
// the comparison) while the truncated ones are refused.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/recognition/models/recognition_model.h"
#include "core/recognition/recognizer.h"
#include "gtest/gtest.h"
#include "libraries/ZentharoLibrary/jni/lockscreen.h"
#include "testing/fuzz_corpus.h"
#include "testing/lockscreen_gallery_writer.h"
#include "testing/log_capture.h"
#include "testing/recognition_gallery_writer.h"
#include "testing/temp_dir.h"

namespace velmorra {
namespace testing {
namespace {

struct Seed {
  std::string name;
  std::string bytes;
  bool reads;
};

class GalleryCorpusTest : public ::testing::Test {
 protected:
  GalleryCorpusTest()
      : spec_(GalleryFuzzModelSpec()),
        model_(LoadedModel(spec_, LockscreenModelName())),
        models_(ModelSetOf({&model_})),
        recognizer_(models_, 1) {}

  // The file WriteGallery makes of entries of these seeds.
  std::string Written(const std::vector<uint32_t>& seeds, int32_t n) {
    ArrayList<Object> gallery(static_cast<int32_t>(seeds.size()));
    for (const uint32_t seed : seeds) gallery.PushBack(LockscreenEntry(spec_, seed));
    GalleryStatistics statistics{0.0f, 0.0f, n};
    const std::string path = dir_.Path("gallery");
    EXPECT_EQ(WriteGallery(path.c_str(), 20, &recognizer_, &gallery,
                           &statistics),
              1);
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempDir dir_;
  RecognitionModelSpec spec_;
  RecognitionModel model_;
  RecognitionModelSet models_;
  Recognizer recognizer_;
};

TEST_F(GalleryCorpusTest, CommittedSeedsAreWrittenGalleriesAndTruncations) {
  const std::string one = Written({2}, 0);
  const std::string three = Written({3, 4, 5}, 6);
  const std::vector<Seed> seeds = {
      {"one_entry.data", one, true},
      {"three_entries.data", three, true},
      {"empty.data", Written({}, 0), true},
      {"truncated_half.data", three.substr(0, three.size() / 2), false},
      {"truncated_last_byte.data", one.substr(0, one.size() - 1), false},
  };
  LogCapture log;
  for (const Seed& seed : seeds) {
    SCOPED_TRACE(seed.name);
    ExpectCommittedSeed("gallery_read", seed.name, seed.bytes);
    const std::string path = dir_.WriteFile("seed", seed.bytes);
    ArrayList<Object> gallery;
    GalleryStatistics statistics;
    EXPECT_EQ(ReadGallery(path.c_str(), models_, &gallery, &statistics),
              seed.reads);
  }
}

}  // namespace
}  // namespace testing
}  // namespace velmorra
