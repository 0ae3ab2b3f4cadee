// The face half of the face-unlock fixture through the search pieces: the
// models load as job 8, level 4 of the pyramid is the image's even rows and
// columns, and of every level the front end searches (4 to 9) and every
// window position, exactly one passes the stage cascade of each model:
// position (3, 5) at level 4, with scores 2, 4 and 2, with the nose disc,
// without it and for the other face.
#include "testing/face_unlock_fixture_face.h"

#include <cstdint>
#include <string>
#include <vector>

#include "core/detection/candidate_list.h"
#include "core/detection/detection_pyramid.h"
#include "core/detection/detector.h"
#include "core/detection/models/detection_model_manager.h"
#include "core/detection/pyramid_search_range.h"
#include "core/detection/pyramid_searcher.h"
#include "core/general/io/model_file_access.h"
#include "gtest/gtest.h"
#include "testing/face_unlock_fixture.h"
#include "testing/temp_dir.h"

namespace velmorra {
namespace {

using testing::TempDir;

// The fixture's images of one face position: the owner, the owner without
// the nose disc, and the other face.
enum class FixtureFace { kOwner, kNoNose, kOther };

Matrix<uint8_t> FixturePlane(FixtureFace face) {
  testing::FixtureImageOptions options;
  switch (face) {
    case FixtureFace::kOwner:
      break;
    case FixtureFace::kNoNose:
      options.nose_disc = false;
      break;
    case FixtureFace::kOther:
      return testing::FaceUnlockOtherFaceImage();
  }
  return testing::FaceUnlockFixtureImage(options);
}

SharedPtr<Image> FixtureImage(const Matrix<uint8_t>& plane) {
  BytePlanes planes;
  planes.PushBack(plane);
  return Image::CreateFromBytePlanes(planes, Image::GRAY);
}

class FaceUnlockFaceHalfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::WriteFaceUnlockFaceFiles(dir_.path());
    ASSERT_EQ(manager_.Initialize(8, &list_), kNoError);
  }

  TempDir dir_;
  ModelFileAccess access_{dir_.path()};
  DetectionModelManager manager_{&access_};
  DetectionModelList list_;
};

TEST_F(FaceUnlockFaceHalfTest, WritesTheFilesTheManagerReads) {
  TempDir other;
  const std::vector<std::string> paths =
      testing::WriteFaceUnlockModels(other.path());
  ASSERT_EQ(paths.size(), 9u);
  EXPECT_EQ(paths[3], other.path() +
                          "/detection/yaw_roll_face_detectors.7.1/"
                          "pose-r.8.1.bin");
  EXPECT_EQ(paths[7], other.path() +
                          "/detection/yaw_roll_face_detectors.7.1/"
                          "pose-y-r.8.1.bin");
  EXPECT_EQ(list_.models().size(), 3u);
  EXPECT_EQ(list_.MinWindowSize().width, 32);
  EXPECT_EQ(list_.MinWindowSize().height, 32);
  EXPECT_EQ(list_.pose_model()->name, "pose-r.8.1");
  EXPECT_FALSE(list_.pose_model()->use_negative_log_false_acceptance);
}

class FaceUnlockFaceHalfImageTest
    : public FaceUnlockFaceHalfTest,
      public ::testing::WithParamInterface<FixtureFace> {};

TEST_P(FaceUnlockFaceHalfImageTest, OnlyOnePositionPassesAtOnlyOneLevel) {
  const Matrix<uint8_t> plane = FixturePlane(GetParam());
  const SharedPtr<Image> image = FixtureImage(plane);
  DetectionParameters parameters =
      MakeFaceUnlockDetectionSettings(4, 0.0f).parameters;
  const WindowSize window = list_.MinWindowSize();
  parameters.search_range.Restrict(image->Rect(), window.width, window.height,
                                   parameters.min_relative_face_size,
                                   parameters.max_relative_face_size);
  // floor(log(120 / 32) / log(2^(1/4))) + 2 = 7 + 2.
  ASSERT_EQ(parameters.search_range.max_level(), 9);
  DetectionPyramid pyramid(&list_);
  pyramid.Setup(image, &parameters.search_range);

  // Level 4 is exactly the image's even rows and columns.
  const Matrix<float> level4 = pyramid.image_pyramid().LevelView(4);
  ASSERT_EQ(level4.rect(), (Rect{0, 0, 60, 80}));
  for (int32_t r = 0; r < 80; ++r) {
    for (int32_t c = 0; c < 60; ++c) {
      ASSERT_EQ(level4(r, c), static_cast<float>(plane(2 * r, 2 * c)))
          << r << " " << c;
    }
  }

  const float kScores[3] = {2.0f, 4.0f, 2.0f};
  for (int32_t level = 9; level >= 4; --level) {
    const Matrix<float> view = pyramid.image_pyramid().EnsureLevel(level);
    const WaveletTransform& plain = pyramid.GetLevelTransform(level, false);
    const WaveletTransform& normalized =
        pyramid.GetLevelTransform(level, true);
    for (uint64_t m = 0; m < list_.models().size(); ++m) {
      const CandidateList candidates = RunStageCascade(
          *list_.models()[m], view, plain, normalized, parameters, false,
          kUnboundedRectangle, 8);
      if (level != 4) {
        EXPECT_EQ(candidates.size(), 0) << level << " " << m;
        continue;
      }
      ASSERT_EQ(candidates.size(), 1) << m;
      const Candidate& c = candidates.candidates()[0];
      EXPECT_EQ(c.x, testing::kFixtureFacePositionX);
      EXPECT_EQ(c.y, testing::kFixtureFacePositionY);
      EXPECT_EQ(c.resolution, 2);
      EXPECT_EQ(c.score, kScores[m]) << m;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(OwnerWithoutNoseAndOther,
                         FaceUnlockFaceHalfImageTest,
                         ::testing::Values(FixtureFace::kOwner,
                                           FixtureFace::kNoNose,
                                           FixtureFace::kOther));

// The other face keeps the owner's even rows and columns and carries the
// grain everywhere else.
TEST(FaceUnlockOtherFaceTest, GrainOnTheRowsAndColumnsLevel4Skips) {
  const Matrix<uint8_t> owner = testing::FaceUnlockFixtureImage();
  const Matrix<uint8_t> other = testing::FaceUnlockOtherFaceImage();
  ASSERT_EQ(other.rect(), owner.rect());
  for (int32_t r = 0; r < testing::kFixtureImageHeight; ++r) {
    for (int32_t c = 0; c < testing::kFixtureImageWidth; ++c) {
      const int32_t grain = r % 2 == 0 && c % 2 == 0 ? 0
                            : (r - c + 480) % 4 < 2 ? testing::kOtherFaceGrain
                                                    : -testing::kOtherFaceGrain;
      ASSERT_EQ(int32_t{other(r, c)}, int32_t{owner(r, c)} + grain)
          << r << " " << c;
    }
  }
}

// Every pixel of the moved image: the fixture's pixel it came from, or skin
// grey where none did.
TEST(FaceUnlockFixtureImageAtTest, MovesEveryPixelByTheStep) {
  const Matrix<uint8_t> fixture = testing::FaceUnlockFixtureImage();
  const struct {
    int32_t width, height, dx, dy;
  } cases[] = {
      {120, 160, 0, 0},  {120, 160, 3, -2}, {120, 160, -4, 5},
      {640, 480, 256, 160}, {640, 480, 600, 470}, {8, 6, -50, -70},
      {0, 0, 0, 0},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(::testing::Message() << t.width << "x" << t.height << " "
                                      << t.dx << "," << t.dy);
    const Matrix<uint8_t> moved =
        testing::FaceUnlockFixtureImageAt(t.width, t.height, t.dx, t.dy);
    ASSERT_EQ(moved.width(), t.width);
    ASSERT_EQ(moved.height(), t.height);
    int64_t differing = 0;
    for (int32_t r = 0; r < t.height; ++r) {
      for (int32_t c = 0; c < t.width; ++c) {
        const int32_t fr = r - t.dy;
        const int32_t fc = c - t.dx;
        const bool inside = fr >= 0 && fr < testing::kFixtureImageHeight &&
                            fc >= 0 && fc < testing::kFixtureImageWidth;
        const uint8_t want =
            inside ? fixture(fr, fc)
                   : static_cast<uint8_t>(testing::kFaceUnlockSkinGrey);
        differing += moved(r, c) != want;
      }
    }
    EXPECT_EQ(differing, 0);
  }
}

}  // namespace
}  // namespace velmorra
