#include "core/tracking/tracker.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/detection/models/model_categories.pb.h"
#include "core/recognition/models/recognition_model.h"
#include "core/tracking/tracked_object.pb.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/log_capture.h"
#include "testing/recognition_gallery_writer.h"
#include "testing/recognition_model_writer.h"
#include "testing/tracker_sequence_writer.h"

namespace velmorra {
namespace {

constexpr int32_t ZERO = proto::TrackedObject::ZERO;
constexpr int32_t LOW = proto::TrackedObject::LOW;
constexpr int32_t MEDIUM = proto::TrackedObject::MEDIUM;
constexpr int32_t HIGH = proto::TrackedObject::HIGH;

// Motion category 0, configuration 0, no thumbnails or distributed
// objects, smoothing and merging off, unlimited history, no shot-boundary
// detection: nothing needs an image.
TrackingParameters Parameters() {
  TrackingParameters p;
  p.shot_boundary_threshold = 0.0f;
  p.detect_shot_boundaries = false;
  p.max_track_history = -1;
  p.visual_instances = TrackingParameters::VisualInstanceDefaults(0);
  p.configuration = TrackingParameters::ConfigurationDefaults(0);
  p.motion = TrackingParameters::MotionDefaults(0);
  p.smoothing = TrackingParameters::SmoothingDefaults(0);
  p.merging = TrackingParameters::MergeDefaults(0);
  return p;
}

// A detected face: window 24 x 32 at scale 1 around (x, y).
Object Face(float x, float y, float confidence) {
  testing::FaceSpec face;
  face.x = x;
  face.y = y;
  face.confidence = confidence;
  return testing::DetectionOf(face);
}

SharedArray<Object> Objects(const std::vector<Object>& objects) {
  SharedArray<Object> array(objects.size());
  std::copy(objects.begin(), objects.end(), array.begin());
  return array;
}

SharedPtr<Image> GrayImage(int32_t width, int32_t height, int32_t seed = 0) {
  Matrix<uint8_t> plane(Rect{0, 0, width, height});
  for (int32_t r = 0; r < height; ++r) {
    for (int32_t c = 0; c < width; ++c) {
      plane(r, c) = static_cast<uint8_t>((r * 3 + c * 5 + seed) % 251);
    }
  }
  BytePlanes planes;
  planes.PushBack(plane);
  return Image::CreateFromBytePlanes(planes, Image::GRAY);
}

// Runs BeginFrame and Track on one frame; both must succeed.
void Step(Tracker* tracker, int32_t frame_number,
          const std::vector<Object>& objects,
          const SharedPtr<Image>& image = SharedPtr<Image>()) {
  TrackerFrame frame;
  frame.frame_number = frame_number;
  frame.image = image;
  ASSERT_EQ(tracker->BeginFrame(frame), 0u);
  frame.objects = Objects(objects);
  ASSERT_EQ(tracker->Track(frame), 0u);
}

TEST(TrackerTest, ConstructionClearsOrientationTracking) {
  TrackingParameters p = Parameters();
  p.motion.perform_orientation_tracking = true;
  const Tracker tracker(p);
  EXPECT_FALSE(tracker.parameters().motion.perform_orientation_tracking);
  EXPECT_EQ(tracker.frame_width(), -1);
  EXPECT_EQ(tracker.frame_height(), -1);
  EXPECT_EQ(tracker.AdjustedConfidenceThreshold(), 0.7f - 1.0f);
  EXPECT_EQ(TrackerFrame().shot_boundary_score, -99999.0f);
  Tracker other(p);
  EXPECT_TRUE(other.extractor().is_null());
}

// One face moving 2 pixels a frame. Offset confidence 1.9 reaches the first
// start criterion at once and the track confidence (2 x 1.9^3 at the start,
// growing with every observation) the second after 8 extensions: the start,
// at MEDIUM since 1.9 < 2. Then 2.5 makes it HIGH; two frames without the
// face are coasted (LOW), the face is found again, and after it is lost for
// good the track ends once it has missed more than 3 frames. Frames are
// numbered from -6, so that its newest node is in frame 10: 150 frames
// behind at frame 160, more at 161.
TEST(TrackerTest, OneFaceMovingSteadily) {
  Tracker tracker(Parameters());
  const auto x = [](int32_t k) { return 40.0f + 2.0f * k; };
  std::vector<int32_t> levels;
  std::vector<float> xs;
  for (int32_t k = 0; k <= 17; ++k) {
    SCOPED_TRACE(k);
    std::vector<Object> faces;
    if (k <= 8) faces.push_back(Face(x(k), 60.0f, 0.9f));
    if (k == 9 || k == 10 || k == 13) faces.push_back(Face(x(k), 60.0f, 1.5f));
    Step(&tracker, k - 6, faces);
    const SharedArray<Object> current = tracker.GetCurrentObjects();
    if (k == 17) {
      // More than max_missed_frames: ended, no node.
      EXPECT_EQ(current.size(), 0u);
      EXPECT_TRUE(tracker.HasActiveTrack(0));
      continue;
    }
    ASSERT_EQ(current.size(), 1u);
    EXPECT_EQ(current[0].tracked_object.track_id, 0);
    EXPECT_EQ(current[0].tracked_object.frame_num, k - 6);
    levels.push_back(current[0].tracked_object.confidence_level);
    xs.push_back(current[0].tracked_object.x);
  }
  EXPECT_EQ(levels, (std::vector<int32_t>{LOW, LOW, LOW, LOW, LOW, LOW, LOW,
                                          LOW, MEDIUM, HIGH, HIGH, LOW, LOW,
                                          HIGH, LOW, LOW, LOW}));
  // The start: three pseudo-observations of 40 at t = 0, -1, -2; the first
  // extension fits 40, 40, 40, 42 at t = -3..0 with a quadratic, whose value
  // at 0 is 40 + 0.95 x 2 (the third difference (1, -3, 3, -1) / 20 is what
  // the fit leaves out).
  EXPECT_EQ(xs[0], 40.0f);
  EXPECT_NEAR(xs[1], 41.9f, 1e-4);
  // Coasted and extended nodes follow the motion.
  for (int32_t k = 9; k <= 16; ++k) EXPECT_NEAR(xs[k], x(k), 1.0f) << k;

  for (int32_t frame = 12; frame <= 160; ++frame) Step(&tracker, frame, {});
  EXPECT_TRUE(tracker.HasActiveTrack(0));
  EXPECT_EQ(tracker.GetFinishedTracks().size(), 0u);
  Step(&tracker, 161, {});
  EXPECT_FALSE(tracker.HasActiveTrack(0));
  const SharedArray<TrackRecord> finished = tracker.GetFinishedTracks();
  ASSERT_EQ(finished.size(), 1u);
  // Kept: confirmed and long; the three coasted nodes at the tail go, the
  // low head stays.
  EXPECT_EQ(finished[0].id, 0);
  ASSERT_EQ(finished[0].objects.size(), 14);
  EXPECT_EQ(finished[0].objects[13].tracked_object.frame_num, 13 - 6);
  EXPECT_EQ(finished[0].objects[0].tracked_object.confidence_level, LOW);
  tracker.ClearFinishedTracks();
  EXPECT_EQ(tracker.GetFinishedTracks().size(), 0u);
  EXPECT_EQ(tracker.lattice().frames().size(), 0u);
}

TEST(TrackerTest, CrossingFacesKeepTheirIds) {
  Tracker tracker(Parameters());
  for (int32_t k = 0; k < 20; ++k) {
    SCOPED_TRACE(k);
    const Object a = Face(20.0f + 4.0f * k, 60.0f, 6.3f);
    const Object b = Face(100.0f - 4.0f * k, 66.0f, 6.3f);
    // The listing order changes from frame to frame.
    Step(&tracker, k, k % 2 == 0 ? std::vector<Object>{a, b}
                                 : std::vector<Object>{b, a});
    const SharedArray<Object> current = tracker.GetCurrentObjects();
    ASSERT_EQ(current.size(), 2u);
    for (const Object& object : current) {
      const bool is_a = object.detection.y == 60.0f;
      EXPECT_EQ(object.tracked_object.track_id, is_a ? 0 : 1);
      EXPECT_NEAR(object.tracked_object.x, is_a ? 20.0f + 4.0f * k
                                                : 100.0f - 4.0f * k,
                  1.0f);
    }
  }
}

TEST(TrackerTest, AdjustedThresholdSelectsDetections) {
  Tracker tracker(Parameters());
  const float threshold = 0.7f - 1.0f;
  Step(&tracker, 0,
       {Face(40.0f, 60.0f, threshold), Face(100.0f, 60.0f, -0.31f)});
  const SharedArray<Object> current = tracker.GetCurrentObjects();
  ASSERT_EQ(current.size(), 1u);
  EXPECT_EQ(current[0].detection.x, 40.0f);
  EXPECT_EQ(current[0].tracked_object.confidence_level, ZERO);

  // Each selected copy gets a fresh tracked object from its detection.
  Object stale = Face(10.0f, 20.0f, 1.0f);
  stale.tracked_object.track_id = 12;
  stale.tracked_object.x = 99.0f;
  const SharedArray<Object> selected =
      Tracker::SelectDetections(Objects({stale}), threshold);
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0].tracked_object.track_id, -1);
  EXPECT_EQ(selected[0].tracked_object.x, 10.0f);
  EXPECT_EQ(selected[0].tracked_object.frame_num, -1);
}

TEST(TrackerTest, ImageChecks) {
  Tracker tracker(Parameters());
  // No image while nothing needs one: the size stays unknown.
  Step(&tracker, 0, {Face(40.0f, 60.0f, 6.3f)});
  EXPECT_EQ(tracker.frame_width(), -1);
  EXPECT_EQ(tracker.GetCurrentObjects().size(), 1u);
  Step(&tracker, 1, {}, GrayImage(120, 160));
  EXPECT_EQ(tracker.frame_width(), 120);
  EXPECT_EQ(tracker.frame_height(), 160);
  TrackerFrame narrow;
  narrow.frame_number = 2;
  narrow.image = GrayImage(119, 160);
  narrow.objects = Objects({Face(40.0f, 60.0f, 6.3f)});
  EXPECT_EQ(tracker.BeginFrame(narrow), 18u);
  EXPECT_EQ(tracker.Track(narrow), 18u);
  EXPECT_EQ(tracker.lattice().frames().size(), 2u);
  EXPECT_EQ(tracker.lattice().frames().back().frame_number, 1);

  TrackingParameters shots = Parameters();
  shots.detect_shot_boundaries = true;
  Tracker needs_image(shots);
  TrackerFrame blank;
  EXPECT_EQ(needs_image.BeginFrame(blank), 19u);
  EXPECT_EQ(needs_image.Track(blank), 19u);
  EXPECT_EQ(needs_image.lattice().frames().size(), 0u);
  EXPECT_STREQ(ErrorCodeToString(19), "invalid error code");
}

TEST(TrackerTest, ShotBoundaryEndsEveryTrackBeforeTheFrame) {
  TrackingParameters p = Parameters();
  p.detect_shot_boundaries = true;
  p.shot_boundary_threshold = 0.0f;
  Tracker tracker(p);
  const SharedPtr<Image> image = GrayImage(120, 160);
  TrackerFrame first;
  first.image = image;
  ASSERT_EQ(tracker.BeginFrame(first), 0u);
  // The first difference is 0: 0 - 4500, normalised for YUV.
  EXPECT_EQ(first.shot_boundary_score, -4500.0f / 521.453f);
  first.objects = Objects({Face(40.0f, 60.0f, 6.3f)});
  ASSERT_EQ(tracker.Track(first), 0u);

  struct Case {
    float score;
    int32_t id;
  };
  // Exactly the threshold is no cut; 0.001 above it is, and the track ends
  // before the frame's detection starts a new one.
  const Case cases[] = {{0.0f, 0}, {0.001f, 1}};
  int32_t frame_number = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.score);
    TrackerFrame frame;
    frame.frame_number = frame_number++;
    frame.image = image;
    frame.objects = Objects({Face(40.0f, 60.0f, 6.3f)});
    frame.shot_boundary_score = c.score;
    ASSERT_EQ(tracker.Track(frame), 0u);
    const SharedArray<Object> current = tracker.GetCurrentObjects();
    ASSERT_EQ(current.size(), 1u);
    EXPECT_EQ(current[0].tracked_object.track_id, c.id);
    EXPECT_EQ(tracker.HasActiveTrack(0), c.id == 0);
  }
}

TEST(TrackerTest, QueriesAndFinishingAll) {
  Tracker tracker(Parameters());
  for (int32_t k = 0; k < 3; ++k) {
    Step(&tracker, k, {Face(40.0f, 60.0f, 6.3f), Face(100.0f, 60.0f, 6.3f)});
  }
  Step(&tracker, 3, {Face(40.0f, 60.0f, 6.3f)});
  Object out;
  EXPECT_EQ(tracker.GetTrack(1, &out), 0u);
  EXPECT_EQ(out.tracked_object.frame_num, 3);  // coasted
  EXPECT_EQ(out.tracked_object.confidence_level, LOW);
  EXPECT_EQ(tracker.GetTrack(2, &out), 44u);
  const SharedArray<TrackRecord> active = tracker.GetActiveTracks();
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0].objects.size(), 4);
  tracker.FinishAllTracks();
  EXPECT_EQ(tracker.GetActiveTracks().size(), 0u);
  const SharedArray<TrackRecord> finished = tracker.GetFinishedTracks();
  ASSERT_EQ(finished.size(), 2u);
  // Track 1 loses its coasted tail when it is finished and kept.
  EXPECT_EQ(finished[1].objects.size(), 3);
}

// --- Distributed objects through a template extractor ---

// The reference landmarks of the writer's valid stage and their centroid.
const FloatPoint kReference[3] = {{30, 41}, {72, 38}, {55, 66}};

// A face around (cx, cy) whose landmarks are the reference ones moved
// there.
Object LandmarkedFace(float cx, float cy) {
  Object object = Face(cx, cy, 6.3f);
  const int32_t categories[3] = {proto::LEFT_EYE, proto::RIGHT_EYE,
                                 proto::NOSE_BASE};
  for (int k = 0; k < 3; ++k) {
    DetectedObject landmark;
    landmark.category = categories[k];
    landmark.x = cx + kReference[k].x - 157.0f / 3.0f;
    landmark.y = cy + kReference[k].y - 145.0f / 3.0f;
    object.landmarks_by_yaw_sector[kFrontalYawSector].PushBack(landmark);
  }
  return object;
}

SharedPtr<Image> TexturedFrame(int32_t k) {
  Matrix<float> frame(Rect{0, 0, 200, 160});
  for (int32_t r = 0; r < 160; ++r) {
    for (int32_t c = 0; c < 200; ++c) {
      frame(r, c) = 120.0f + 50.0f * std::sin(0.31f * c + 0.05f * r + k) +
                    static_cast<float>((r * 7 + c * 13 + k) % 23);
    }
  }
  return Image::CreateGrayFromMatrix(frame);
}

class DistributedObjectsTest : public ::testing::Test {
 protected:
  DistributedObjectsTest()
      : model_(testing::LoadedModel(testing::ValidRecognitionModelSpec(1, 2),
                                    "m")),
        stageless_(testing::LoadedModel(
            testing::ValidRecognitionModelSpec(0, 0), "empty")) {}

  SharedPtr<TemplateExtractor> Extractor(const RecognitionModel* model) const {
    TemplateExtractorOptions options;
    options.compute_thumbnail = 0;
    return MakeShared(
        new TemplateExtractor(testing::ModelSetOf({model}, 8), options));
  }

  RecognitionModel model_;
  RecognitionModel stageless_;
};

TEST_F(DistributedObjectsTest, EachTrackHoldsThePreExtractionDataOfItsFrames) {
  TrackingParameters p = Parameters();
  p.max_distributed_objects = 3;
  Tracker tracker(p);
  tracker.extractor() = Extractor(&model_);
  const SharedPtr<TemplateExtractor> extractor = tracker.extractor();
  const FloatPoint centres[2] = {{60.0f, 70.0f}, {140.0f, 80.0f}};
  for (int32_t k = 0; k < 5; ++k) {
    Step(&tracker, k,
         {LandmarkedFace(centres[0].x, centres[0].y),
          LandmarkedFace(centres[1].x, centres[1].y)},
         TexturedFrame(k));
  }
  const SharedArray<TrackRecord> tracks = tracker.GetActiveTracks();
  ASSERT_EQ(tracks.size(), 2u);
  for (int32_t t = 0; t < 2; ++t) {
    SCOPED_TRACE(t);
    // Five objects thinned to 0, 2 and 4.
    const ArrayList<DistributedObject>& objects = tracks[t].distributed_objects;
    ASSERT_EQ(objects.size(), 3);
    const int32_t frames[3] = {0, 2, 4};
    for (int32_t i = 0; i < 3; ++i) {
      const DistributedObject& object = objects[i];
      EXPECT_EQ(object.frame_number, frames[i]);
      EXPECT_EQ(object.object_number, frames[i]);
      Object face = LandmarkedFace(centres[t].x, centres[t].y);
      PreExtractionData expected;
      ASSERT_EQ(extractor->ComputePreExtractionData(TexturedFrame(frames[i]),
                                                    face, expected),
                0u);
      const Matrix<float>& got = object.pre_extraction_data.image;
      ASSERT_EQ(got.rect().width, expected.image.rect().width);
      ASSERT_EQ(got.rect().height, expected.image.rect().height);
      ASSERT_FALSE(got.empty());
      for (int32_t r = got.row_first(); r <= got.row_last(); ++r) {
        for (int32_t c = got.col_first(); c <= got.col_last(); ++c) {
          ASSERT_EQ(got(r, c), expected.image(r, c)) << r << "," << c;
        }
      }
      ASSERT_EQ(object.pre_extraction_data.landmarks.size(), 3);
      for (int32_t l = 0; l < 3; ++l) {
        EXPECT_EQ(object.pre_extraction_data.landmarks[l].x,
                  expected.landmarks[l].x);
        EXPECT_EQ(object.pre_extraction_data.landmarks[l].y,
                  expected.landmarks[l].y);
      }
    }
  }
}

TEST_F(DistributedObjectsTest, FailedPreExtractionIsLoggedAndReturned) {
  TrackingParameters p = Parameters();
  p.max_distributed_objects = 2;
  Tracker tracker(p);
  tracker.extractor() = Extractor(&stageless_);
  TrackerFrame frame;
  frame.image = TexturedFrame(0);
  frame.objects = Objects({LandmarkedFace(60.0f, 70.0f)});
  testing::LogCapture capture;
  EXPECT_EQ(tracker.Track(frame), 45u);
  // Where it happened and by every caller on the way up.
  const std::vector<std::string> texts = capture.texts();
  const char* units[] = {"lattice_track.cc", "lattice_track.cc",
                         "lattice_track.cc", "lattice.cc", "tracker.cc"};
  ASSERT_EQ(texts.size(), 5u);
  for (size_t k = 0; k < texts.size(); ++k) {
    EXPECT_THAT(texts[k], ::testing::MatchesRegex(testing::LogLinePattern(
                              units[k], "object is not recognizable")));
  }
  // The frame and its track stay.
  EXPECT_EQ(tracker.GetCurrentObjects().size(), 1u);

  // Without an extractor there are no distributed objects, and no failure.
  Tracker without(p);
  TrackerFrame plain;
  plain.image = TexturedFrame(0);
  plain.objects = Objects({LandmarkedFace(60.0f, 70.0f)});
  EXPECT_EQ(without.Track(plain), 0u);
  EXPECT_EQ(without.GetActiveTracks()[0].distributed_objects.size(), 0);
}

}  // namespace
}  // namespace velmorra
