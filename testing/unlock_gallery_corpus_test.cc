// Seeds of fuzz/gallery_read_fuzz.cc that reach the whole unlock road: the
// galleries a setup context writes after enrolling the fixture's owner
// (one entry, three entries, and three once the writes have reached the
// enrolment-session limit, so the best entry counts), and truncations of
// them. The test checks that the committed files are exactly these, that
// the written ones read into an unlock context over the same models and
// are compared with the owner's frame, and that the truncated ones are
// refused.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "libraries/ZentharoLibrary/jni/lockscreen.h"
#include "testing/fuzz_corpus.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/unlock_benchmark_models.h"

namespace velmorra {
namespace testing {
namespace {

struct Seed {
  std::string name;
  std::string bytes;
  int32_t entries;  // -1: refused
  // The gallery writes the file counts: 5 reaches the enrolment-session
  // limit of a gallery size of 20.
  int32_t n;
};

class UnlockGalleryCorpusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_dir_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    WriteUnlockModels(kLockscreenModelsDirectory, UnlockModelSize::kFixture);
    const CameraFrame frame = FixtureCameraFrame({}, 1, 0);
    owner_ = MatrixFromCameraFrame(frame.bytes.data(), frame.width,
                                   frame.height, 0);
  }
  void TearDown() override { std::filesystem::current_path(old_dir_); }

  // The file a setup context writes after `enrolments` enrolments of the
  // owner, `writes` gallery writes having come before.
  std::string Written(int32_t enrolments, int32_t writes) {
    LockscreenContext setup(FaceUnlockFixtureConfig());
    EXPECT_TRUE(setup.Initialize(true));
    for (int32_t i = 0; i < enrolments; ++i) {
      EXPECT_EQ(setup.Enroll(owner_), i + 1 < setup.max_enroll_images ? 0 : 4);
    }
    setup.statistics.n = writes;
    EXPECT_EQ(setup.WriteGallery("written"), 1);
    std::ifstream in("written", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempDir dir_;
  std::filesystem::path old_dir_;
  Matrix<float> owner_;
};

TEST_F(UnlockGalleryCorpusTest,
       CommittedSeedsAreWrittenGalleriesAndTruncations) {
  const std::string one = Written(1, 0);
  const std::string three = Written(3, 0);
  const std::string at_limit = Written(3, 4);
  const std::vector<Seed> seeds = {
      {"enrolled_one_entry.data", one, 1, 1},
      {"enrolled_three_entries.data", three, 3, 1},
      {"enrolled_best_entry_rule.data", at_limit, 3, 5},
      {"enrolled_truncated_half.data", three.substr(0, three.size() / 2), -1,
       0},
      {"enrolled_truncated_last_byte.data", one.substr(0, one.size() - 1), -1,
       0},
  };
  LogCapture log;
  LockscreenContext unlock(FaceUnlockFixtureConfig());
  ASSERT_TRUE(unlock.Initialize(false));
  for (const Seed& seed : seeds) {
    SCOPED_TRACE(seed.name);
    ExpectCommittedSeed("gallery_read", seed.name, seed.bytes);
    const std::string path = dir_.WriteFile("seed", seed.bytes);
    unlock.gallery = ArrayList<Object>();
    unlock.statistics = GalleryStatistics();
    ASSERT_EQ(unlock.ReadGallery(path.c_str()), seed.entries >= 0);
    if (seed.entries < 0) continue;
    EXPECT_EQ(unlock.gallery.size(), seed.entries);
    EXPECT_EQ(unlock.statistics.n, seed.n);
    EXPECT_TRUE(unlock.LoadRecognitionModels());
    float score = -2.0f;
    float confidence = -2.0f;
    const int32_t decision = unlock.CompareFace(owner_, &score, &confidence);
    EXPECT_TRUE(decision == 0 || decision == 2) << decision;
    EXPECT_NE(score, -2.0f);
  }
}

}  // namespace
}  // namespace testing
}  // namespace velmorra
