/*
 * Checks the in-memory face record: its defaults, what copies share, the landmark test, template
 * lookup and the thumbnail step. Sharing is shown in two ways, by changing a copy and reading the
 * source, and by comparing buffer addresses. Fatal paths run as death tests, which match both the
 * exit code and the log line.
 */
#include "core/detection/object.h"

#include <string>
#include <vector>

#include "core/detection/models/model_categories.pb.h"
#include "gtest/gtest.h"
#include "testing/data_dictionary_testing.h"
#include "testing/image_models.h"
#include "testing/log_capture.h"

namespace velmorra {
namespace {

// A landmark with only its category set, which is all that the eye and nose test reads.
DetectedObject Landmark(int32_t category) {
  DetectedObject d;
  d.category = category;
  return d;
}

// Builds a template whose precode count tells it apart: entries with equal name, flag and argument
// can still be distinguished by size.
RecognitionTemplate Template(const std::string& name, bool reflected,
                             uint32_t argument, int precodes) {
  RecognitionTemplate t;
  t.model_name = name;
  t.is_reflected = reflected ? 1 : 0;
  t.argument = argument;
  SharedArray<IntegerTreePrecode>::Resize(&t.precodes, precodes);
  return t;
}

TEST(ObjectTest, Defaults) {
  const Object o;
  EXPECT_EQ(o.detection.category, 0);
  EXPECT_EQ(o.detection.classification_window_width, -1);
  // Each sector must start empty, so that an unfilled one cannot pass for a detection or a
  // landmark list.
  for (int s = 0; s < kNumYawSectors; ++s) {
    EXPECT_EQ(o.detections_by_yaw_sector[s].scale_factor, 0.0f);
    EXPECT_EQ(o.landmarks_by_yaw_sector[s].size(), 0);
  }
  EXPECT_EQ(o.primary_landmark_yaw_sector, 2);
  EXPECT_FALSE(o.used_landmark_detection);
  EXPECT_FALSE(o.used_landmark_pose_determination);
  EXPECT_EQ(o.tracked_object.track_id, -1);
  EXPECT_TRUE(o.thumbnail.empty());
  EXPECT_EQ(o.template_job, 0);
  EXPECT_EQ(o.templates.size(), 0);
  EXPECT_EQ(o.user_data, "");
  EXPECT_EQ(o.detected_at_angle, 0);
  EXPECT_FALSE(o.detected_with_histogram_equalization);
  EXPECT_TRUE(o.classification_scores.empty());
}

TEST(ObjectTest, CopiesShareListsAndThumbnailButNotDataOrScores) {
  Object source;
  source.detection.x = 5.0f;
  source.tracked_object.track_id = 3;
  source.user_data = "owner";
  source.classification_scores[3] = 0.25f;
  source.thumbnail = CompressedImage(testing::PatternBytes(6, 1));
  source.templates.PushBack(Template("m-wmd", false, 1, 1));

  Object copy(source);
  // The list was still empty when copied, so this also shows that sharing does not depend on the
  // list having elements.
  copy.landmarks_by_yaw_sector[2].PushBack(Landmark(proto::LEFT_EYE));
  copy.templates.PushBack(Template("n-wmd", true, 2, 0));
  // Writes in place instead of assigning a new string, so a shared character buffer would show up
  // in the source.
  copy.user_data[0] = 'O';
  copy.classification_scores[4] = 0.5f;
  copy.detection.x = 6.0f;
  copy.tracked_object.track_id = 4;
  EXPECT_EQ(source.landmarks_by_yaw_sector[2].size(), 1);
  EXPECT_EQ(source.landmarks_by_yaw_sector[2][0].category, proto::LEFT_EYE);
  // One template pushed through the source plus one through the copy.
  EXPECT_EQ(source.templates.size(), 2);
  EXPECT_EQ(source.user_data, "owner");
  EXPECT_EQ(source.classification_scores.size(), 1u);
  EXPECT_EQ(source.detection.x, 5.0f);
  EXPECT_EQ(source.tracked_object.track_id, 3);
  // Equal addresses prove the bytes are shared; equal contents alone would not.
  EXPECT_EQ(copy.thumbnail.bytes().data(), source.thumbnail.bytes().data());
  EXPECT_EQ(copy.thumbnail.size(), 6u);

  // Assignment replaces the scores rather than merging them.
  Object assigned;
  // Key 5 is missing in the source and must vanish; key 3 is in both and must go from 1.0 to 0.25.
  assigned.classification_scores[5] = 1.0f;
  assigned.classification_scores[3] = 1.0f;
  assigned = source;
  EXPECT_EQ(assigned.classification_scores,
            (std::map<int32_t, float>{{3, 0.25f}}));
  EXPECT_EQ(assigned.landmarks_by_yaw_sector[2].buffer().get(),
            source.landmarks_by_yaw_sector[2].buffer().get());
  // Self-assignment must leave the record's strings and lists intact.
  assigned = assigned;
  EXPECT_EQ(assigned.user_data, "owner");
  EXPECT_EQ(assigned.templates.size(), 2);
}

TEST(ObjectTest, HasEyesAndNose) {
  using C = std::vector<int32_t>;
  const int32_t kLeft = proto::LEFT_EYE;
  const int32_t kRight = proto::RIGHT_EYE;
  const int32_t kNose = proto::NOSE_BASE;
  const int32_t kMouth = proto::LEFT_MOUTH;
  // The primary sector and the sector that receives the landmarks are separate columns, so a
  // complete list in the wrong sector can be tested: primary 2 with the list in 1 gives false.
  const struct {
    const char* name;
    int32_t primary;
    int32_t sector;  // the sector that holds the list
    C categories;
    bool expected;
  } kCases[] = {
      {"all three", 2, 2, {kLeft, kRight, kNose}, true},
      {"any order with extras",
       2,
       2,
       {kMouth, kNose, kMouth, kRight, kLeft, kLeft},
       true},
      {"other primary sector", 3, 3, {kNose, kLeft, kRight}, true},
      {"in another sector", 2, 1, {kLeft, kRight, kNose}, false},
      {"no left eye", 2, 2, {kRight, kNose, kMouth}, false},
      {"no right eye", 2, 2, {kLeft, kNose}, false},
      {"no nose base", 2, 2, {kLeft, kRight, kRight}, false},
      {"empty", 2, 2, {}, false},
  };
  for (const auto& c : kCases) {
    // A fresh record per case, since landmarks left from an earlier case could supply a missing
    // category.
    Object o;
    o.primary_landmark_yaw_sector = c.primary;
    for (int32_t category : c.categories) {
      o.landmarks_by_yaw_sector[c.sector].PushBack(Landmark(category));
    }
    EXPECT_EQ(o.HasEyesAndNose(), c.expected) << c.name;
  }
}

TEST(ObjectDeathTest, PrimarySectorOutsideTheSectorsIsFatal) {
  Object o;
  // 5 is the first index past the end, as valid sectors run from 0 to 4.
  o.primary_landmark_yaw_sector = 5;
  // The statement runs in a child process, so the exit does not end the test program.
  EXPECT_EXIT(o.HasEyesAndNose(), ::testing::ExitedWithCode(1),
              testing::LogLinePattern("object.cc",
                                      ": primary_landmark_yaw_sector is 5") +
                  "\n");
}

TEST(ObjectTest, FindRecognitionTemplate) {
  Object o;
  o.templates.PushBack(Template("face-a-wmd", false, 1, 2));
  o.templates.PushBack(Template("face-b-wmd", true, 3, 3));
  o.templates.PushBack(Template("face-b-wmd", true, 3, 4));  // a later twin
  // The two face-b-wmd entries differ only in precode count, 3 against 4, so finding 3 shows that
  // the first match wins. A miss is expected as 0 precodes and index -1.
  const struct {
    const char* name;
    bool reflected;
    int32_t argument;
    int64_t precodes;  // 0: the empty template
    int index;
  } kCases[] = {
      {"face-a-wmd", false, 1, 2, 0},
      {"face-b-wmd", true, 3, 3, 1},    // the first match
      {"face-a-wmd", true, 1, 0, -1},   // other flag
      {"face-a-wmd", false, 2, 0, -1},  // other kind
      {"face-a", false, 1, 0, -1},      // a prefix is not the name
      {"face-a-wmd ", false, 1, 0, -1},
  };
  for (const auto& c : kCases) {
    const RecognitionTemplate found =
        o.FindRecognitionTemplate(c.name, c.reflected, c.argument);
    EXPECT_EQ(found.precodes.size(), static_cast<uint64_t>(c.precodes))
        << c.name;
    // A miss must return every matching key at its default, not a partly filled template.
    if (c.index < 0) {
      EXPECT_EQ(found.model_name, "");
      EXPECT_EQ(found.precodes.data(), nullptr);
      EXPECT_EQ(found.argument, 0u);
      EXPECT_EQ(found.is_reflected, 0);
    } else {
      EXPECT_EQ(found.model_name, c.name);
      // A copy that shares the stored precodes.
      EXPECT_EQ(found.precodes.data(), o.templates[c.index].precodes.data());
    }
  }
}

TEST(ObjectTest, ComputeThumbnailKeepsAnExistingThumbnail) {
  Object o;
  o.thumbnail = CompressedImage(testing::PatternBytes(4, 2));
  const uint8_t* bytes = o.thumbnail.bytes().data();
  // The null image is deliberate: the existing bytes must make the call return before the image is
  // used.
  EXPECT_EQ(o.ComputeThumbnail(SharedPtr<Image>()), 0u);
  // The same address shows that the thumbnail was left alone, not encoded again into equal bytes.
  EXPECT_EQ(o.thumbnail.bytes().data(), bytes);
  EXPECT_EQ(o.thumbnail.size(), 4u);
}

// There is no JPEG encoder in this build: a thumbnail that has to be
// computed ends the process at the encoding.
TEST(ObjectDeathTest, ComputeThumbnailEndsAtTheJpegEncoder) {
  BytePlanes planes;
  planes.PushBack(testing::RandomByteMatrix(Rect{0, 0, 160, 160}, 3));
  const SharedPtr<Image> image =
      Image::CreateFromBytePlanes(planes, Image::GRAY);
  Object o;
  // The track id stays -1, so face_box() uses this detection, centred in the 160 by 160 image.
  o.detection.x = 80.0f;
  o.detection.y = 80.0f;
  o.detection.scale_factor = 1.0f;
  EXPECT_EXIT(
      o.ComputeThumbnail(image), ::testing::ExitedWithCode(1),
      testing::LogLinePattern("compressed_image.cc",
                              ": tried to use JPEG with JPEG disabled") +
          "\n");
}

}  // namespace
}  // namespace velmorra
