/*
 * Checks the visual tracker at three levels: its window geometry and settings, its private
 * association steps, and whole Reset, Track and Associate sequences on generated frames.
 * VisualTrackerPeer forwards to the tracker's private members, so matching can run on targets and
 * candidates whose windows and scores are set by hand, without any registration. The sequences
 * that do register windows use a textured block pasted at known offsets, which gives the expected
 * motion. Many tests share one shape: a table of cases, a fresh tracker per case, and the case
 * name printed with a failure.
 */
#include "core/visual_tracker/visual_tracker.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/visual_tracker/fourier_mellin_registration.h"
#include "core/visual_tracker/registration_kernels.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/log_capture.h"
#include "testing/registration_pattern_writer.h"

namespace velmorra {

// Reaches the tracker's targets and the steps of association.
class VisualTrackerPeer {
 public:
  using Candidates = VisualTracker::Candidates;

  // Returns the tracker's own map by reference, not a snapshot. A reference taken before a call to
  // the tracker therefore shows the map after it, and a test can read ids, scores and misses in
  // place.
  static std::map<int32_t, SharedPtr<VisualTarget>>& targets(
      VisualTracker* tracker) {
    return tracker->targets_;
  }
  // Returned as a writable reference so that a test can put the counter near the end of its range,
  // or rewind it to make two targets share an id.
  static int32_t& next_id(VisualTracker* tracker) { return tracker->next_id_; }
  static const Matrix<float>& previous_frame(const VisualTracker& tracker) {
    return tracker.previous_frame_;
  }
  static void AddTarget(VisualTracker* tracker, const Object& object,
                        int32_t width, int32_t height) {
    tracker->AddTarget(object, width, height);
  }
  static void InsertTarget(VisualTracker* tracker,
                           const SharedPtr<VisualTarget>& target) {
    tracker->InsertTarget(target);
  }
  static void CarryCandidate(VisualTracker* tracker, const Object& detection,
                             const Matrix<float>& image,
                             SharedPtr<VisualTarget>* out) {
    tracker->CarryCandidate(detection, image, out);
  }
  static void MatchCandidates(VisualTracker* tracker,
                              const Candidates& candidates, int32_t width,
                              int32_t height) {
    tracker->MatchCandidates(candidates, width, height);
  }
  static void ApplyAssignment(VisualTracker* tracker,
                              const Candidates& candidates,
                              const DenseMatrix& costs,
                              const SharedArray<int32_t>& row_ids,
                              int32_t width, int32_t height,
                              const SharedArray<int32_t>& column_of_row,
                              const SharedArray<int32_t>& row_of_column) {
    tracker->ApplyAssignment(candidates, costs, row_ids, width, height,
                             column_of_row, row_of_column);
  }
  static void UpdateTarget(VisualTracker* tracker,
                           const Candidates& candidates, int32_t id,
                           int32_t index) {
    tracker->UpdateTarget(candidates, id, index);
  }
  static bool MissTarget(VisualTracker* tracker, int32_t id) {
    return tracker->MissTarget(id);
  }
  static float MatchCost(const Rect& a, const Rect& b) {
    return VisualTracker::MatchCost(a, b);
  }
};

namespace {

using ::testing::MatchesRegex;
using testing::ConstantFrame;
using testing::LogCapture;
using testing::LogLinePattern;
using testing::PatternMotion;
using testing::TexturedFrame;

using Candidates = VisualTrackerPeer::Candidates;
using Targets = std::map<int32_t, SharedPtr<VisualTarget>>;

// PlaceTarget and Candidate build their targets for this frame size, and the fixture passes the
// same size to MatchCandidates, so the windows of newly added targets are clipped to the frame the
// tests expect.
constexpr int32_t kWidth = 320;
constexpr int32_t kHeight = 240;

// A landmark at (x, y).
DetectedObject Landmark(float x, float y) {
  DetectedObject landmark;
  landmark.x = x;
  landmark.y = y;
  return landmark;
}

// A face detected at (x, y) with a window_width x window_height window at
// `scale`, with the given landmarks in its primary (frontal) sector.
Object Face(float x, float y, int32_t window_width, int32_t window_height,
            float scale, const std::vector<DetectedObject>& landmarks = {}) {
  // The window sides times the scale give the face box: 24 x 32 at scale 2 is a 48 x 64 face
  // centred on (x, y). The track is left as constructed, so the tracker reads and moves
  // `detection`; tests of a tracked face fill in `tracked_object` themselves.
  Object face;
  face.detection.x = x;
  face.detection.y = y;
  face.detection.classification_window_width = window_width;
  face.detection.classification_window_height = window_height;
  face.detection.scale_factor = scale;
  for (const DetectedObject& landmark : landmarks) {
    face.primary_landmarks().PushBack(landmark);
  }
  return face;
}

ArrayList<Object> List(const std::vector<Object>& objects) {
  ArrayList<Object> list;
  for (const Object& object : objects) list.PushBack(object);
  return list;
}

// Lists the map's keys in ascending signed order, so an id of -1 comes before 0 whatever the order
// of insertion. On the way it checks that every target carries the id it is stored under.
std::vector<int32_t> Ids(VisualTracker* tracker) {
  std::vector<int32_t> ids;
  for (const auto& entry : VisualTrackerPeer::targets(tracker)) {
    EXPECT_EQ(entry.second->id, entry.first);
    ids.push_back(entry.first);
  }
  return ids;
}

// A target stored under the next id with the given window and score.
SharedPtr<VisualTarget> PlaceTarget(VisualTracker* tracker, const Rect& window,
                                    float score, const Object& object = Face(
                                                     0, 0, 24, 32, 1.0f)) {
  // The window is not derived from `object`: the two are independent here, so a test can tell
  // whether the tracker used the stored window or computed a new one from the face box.
  SharedPtr<VisualTarget> target =
      MakeShared(new VisualTarget(object, kWidth, kHeight));
  // Inserting sets the id and clears the misses. The map shares the target with the caller, so the
  // window and score written after this line, and any misses a test sets later, reach the stored
  // target too.
  VisualTrackerPeer::InsertTarget(tracker, target);
  target->tracking_window = window;
  target->score = score;
  return target;
}

SharedPtr<VisualTarget> Candidate(const Rect& window, float score,
                                  const Object& object = Face(0, 0, 24, 32,
                                                              1.0f)) {
  // Like PlaceTarget but not inserted: the id stays -1 and the id counter does not move. That is
  // the state in which association receives its candidates.
  SharedPtr<VisualTarget> candidate =
      MakeShared(new VisualTarget(object, kWidth, kHeight));
  candidate->tracking_window = window;
  candidate->score = score;
  return candidate;
}

// Rounds halves upward, also below zero: -2.5 gives -2, where std::round would give -3. The
// expected windows depend on this at exact halves.
float Round(float v) { return std::floor(v + 0.5f); }

// ---------------------------------------------------------------------------
// Settings

TEST(VisualTrackerParametersTest, DefaultsAreTheEngines) {
  const VisualTrackerParameters p;
  EXPECT_EQ(p.keep_score, 0.75f);
  EXPECT_EQ(p.landmark_score, 0.9f);
  EXPECT_TRUE(p.associate);
  EXPECT_EQ(p.max_misses, 2);
  EXPECT_EQ(p.max_patch_size, 64);
  EXPECT_EQ(p.drop_score, 0.98f);
  EXPECT_EQ(p.add_score, 0.85f);
  EXPECT_EQ(p.initial_score, 0.9f);
  EXPECT_EQ(p.keep_own_score, 0.95f);
  EXPECT_EQ(p.carry_score, 0.8f);
  EXPECT_TRUE(p.refine_scales);
}

TEST(VisualTrackerParametersTest, FieldsAreInTheSettingsBlocksOrder) {
  // The online detector's settings block lists the eleven values in this
  // order; aggregate initialisation fixes it.
  const VisualTrackerParameters p{0.1f, 0.2f, false, 3,    16,   0.3f,
                                  0.4f, 0.5f, 0.6f,  0.7f, false};
  // Every value above differs from its default, and the seven floats differ from each other. A
  // swap of two float fields, or one that is not filled from the list, shows up in these checks.
  EXPECT_EQ(p.keep_score, 0.1f);
  EXPECT_EQ(p.landmark_score, 0.2f);
  EXPECT_FALSE(p.associate);
  EXPECT_EQ(p.max_misses, 3);
  EXPECT_EQ(p.max_patch_size, 16);
  EXPECT_EQ(p.drop_score, 0.3f);
  EXPECT_EQ(p.add_score, 0.4f);
  EXPECT_EQ(p.initial_score, 0.5f);
  EXPECT_EQ(p.keep_own_score, 0.6f);
  EXPECT_EQ(p.carry_score, 0.7f);
  EXPECT_FALSE(p.refine_scales);
}

// ---------------------------------------------------------------------------
// Window geometry

TEST(VisualTargetTest, MadeWithoutWindows) {
  // The object does have a landmark, yet no window exists for it: windows appear only once
  // SetTrackingWindow or SetLandmarkWindows runs. A target has to go through that step before it
  // can be registered.
  const VisualTarget target(Face(50, 60, 24, 32, 1.0f, {Landmark(40, 50)}),
                            kWidth, kHeight);
  EXPECT_EQ(target.id, -1);
  EXPECT_EQ(target.score, -1.0f);
  EXPECT_EQ(target.misses, 0);
  EXPECT_EQ(target.tracking_window, (Rect{0, 0, -1, -1}));
  EXPECT_TRUE(target.landmark_windows.empty());
  EXPECT_EQ(target.frame_width, kWidth);
  EXPECT_EQ(target.frame_height, kHeight);
}

TEST(VisualTargetTest, TrackingWindowAroundTheFaceBox) {
  // The expected window is computed from the same fractions as the tracker's, so each case needs
  // only the frame and the face. A face of scale 0 or one wholly outside the frame still gets a
  // window of one pixel: a centre of (400, -50) on 320 x 240 ends as (319, 0, 1, 1).
  struct Case {
    const char* name;
    int32_t frame_width, frame_height;
    float cx, cy;
    int32_t window_width, window_height;
    float scale;
  };
  const Case kCases[] = {
      // w = h = 80: left rnd(75.22), right rnd(124.78), top 80, bottom
      // rnd(126.67).
      {"inside", 640, 480, 100, 100, 40, 40, 2.0f},
      {"top-left corner", 640, 480, 5, 5, 50, 50, 2.0f},
      {"bottom-right corner", 640, 480, 636, 478, 30, 40, 3.0f},
      {"fractional scale", 320, 240, 160.4f, 119.6f, 24, 32, 1.7f},
      {"zero scale", 320, 240, 100, 100, 24, 32, 0.0f},
      {"outside the frame", 320, 240, 400, -50, 24, 32, 1.0f},
  };
  for (const Case& c : kCases) {
    VisualTarget target(
        Face(c.cx, c.cy, c.window_width, c.window_height, c.scale),
        c.frame_width, c.frame_height);
    target.SetTrackingWindow();
    const float w = c.window_width * c.scale;
    const float h = c.window_height * c.scale;
    // Rounds first and then clips into 0..last. The order matters for the corner cases: a left
    // edge of -26 becomes 0 and a right edge beyond the frame becomes the last column, so both
    // ends remain valid pixel indices.
    const auto clamp = [](float v, int32_t last) {
      return std::max(std::min(static_cast<int32_t>(Round(v)), last), 0);
    };
    // The fused multiply-add rounds once, where a separate product and sum would round twice. The
    // two can differ in the last bit, which is enough to change the rounded pixel when an edge
    // falls near a half.
    const int32_t x0 = clamp(std::fmaf(w, -0.30978933f, c.cx),
                             c.frame_width - 1);
    // The far edge is held at or after the near one, and the size counts both end pixels. The
    // width and height are therefore at least 1 even when clipping brings both edges to the same
    // pixel.
    const int32_t x1 = std::max(
        clamp(std::fmaf(w, 0.30978933f, c.cx), c.frame_width - 1), x0);
    const int32_t y0 = clamp(std::fmaf(h, -0.25f, c.cy), c.frame_height - 1);
    const int32_t y1 = std::max(
        clamp(std::fmaf(h, 0.33333334f, c.cy), c.frame_height - 1), y0);
    EXPECT_EQ(target.tracking_window, (Rect{x0, y0, x1 - x0 + 1, y1 - y0 + 1}))
        << c.name;
  }
  // The same face as the first case, against plain numbers instead of the formula: the columns run
  // from 75 to 125 and the rows from 80 to 127, both ends included, which gives 51 x 48. An error
  // shared by the tracker and the loop's formula would still be caught here.
  VisualTarget inside(Face(100, 100, 40, 40, 2.0f), 640, 480);
  inside.SetTrackingWindow();
  EXPECT_EQ(inside.tracking_window, (Rect{75, 80, 51, 48}));
}

TEST(VisualTargetTest, TrackingWindowFollowsTheTrackWhileTracked) {
  Object face = Face(100, 100, 24, 32, 1.0f);
  // Starting the track from the detection gives both the same size, so the two windows can differ
  // only in their place.
  face.tracked_object = TrackedObject(face.detection);
  face.tracked_object.x = 200;
  face.tracked_object.y = 150;
  VisualTarget untracked(face, kWidth, kHeight);
  untracked.SetTrackingWindow();
  // Only now does the face count as tracked. The first target holds its own copy of the face made
  // before this line, so it keeps using the detection at (100, 100) while the second uses the
  // track at (200, 150).
  face.tracked_object.track_id = 7;
  VisualTarget tracked(face, kWidth, kHeight);
  tracked.SetTrackingWindow();
  // The offsets are the distance between track and detection, 100 columns and 50 rows. Neither
  // window touches the frame's edge, so no clipping distorts the difference.
  EXPECT_EQ(untracked.tracking_window.x + 100, tracked.tracking_window.x);
  EXPECT_EQ(untracked.tracking_window.y + 50, tracked.tracking_window.y);
}

TEST(VisualTargetTest, LandmarkWindowsAtEachLandmark) {
  struct Case {
    const char* name;
    int32_t window_width, window_height;
    float scale;
    DetectedObject landmark;
    Rect expected;
  };
  // The landmark is the window's first corner, not its centre, and the window is clipped
  // afterwards. A side of 9 starting at column -3 covers -3 to 5, of which 0 to 5 remain, so the
  // width is 6. A landmark far outside leaves a single pixel on the nearest edge.
  const Case kCases[] = {
      // 0.2 x 24 = 4.8 truncates to 4.
      {"24 x 32 at scale 1", 24, 32, 1.0f, Landmark(50, 60), {50, 60, 4, 4}},
      // 48 x 64 gives 9.6, truncated to 9.
      {"24 x 32 at scale 2", 24, 32, 2.0f, Landmark(50, 60), {50, 60, 9, 9}},
      {"taller than wide uses the width", 60, 20, 1.0f, Landmark(50, 60),
       {50, 60, 4, 4}},
      {"a large face", 100, 120, 1.0f, Landmark(10, 20), {10, 20, 20, 20}},
      {"coordinates truncated", 24, 32, 2.0f, Landmark(50.9f, 60.7f),
       {50, 60, 9, 9}},
      {"on the last column", 24, 32, 2.0f, Landmark(kWidth - 1, 60),
       {kWidth - 1, 60, 1, 9}},
      {"near the last row", 24, 32, 2.0f, Landmark(30, kHeight - 3),
       {30, kHeight - 3, 9, 3}},
      {"left of the frame", 24, 32, 2.0f, Landmark(-3, 60), {0, 60, 6, 9}},
      {"beyond the frame", 24, 32, 2.0f, Landmark(1e9f, -1e9f),
       {kWidth - 1, 0, 1, 1}},
      {"not a number", 24, 32, 2.0f, Landmark(NAN, 60), {0, 60, 9, 9}},
  };
  for (const Case& c : kCases) {
    // The landmark under test is the second in the list, behind a filler at (1, 1). Its key and
    // its index must both be 1, which shows that they are the position in the list.
    VisualTarget target(
        Face(160, 120, c.window_width, c.window_height, c.scale,
             {Landmark(1, 1), c.landmark}),
        kWidth, kHeight);
    // SetTrackingWindow goes on to SetLandmarkWindows, so this one call fills both kinds of
    // window.
    target.SetTrackingWindow();
    ASSERT_EQ(target.landmark_windows.size(), 2u) << c.name;
    const LandmarkWindow& entry = target.landmark_windows.at(1);
    EXPECT_EQ(entry.index, 1) << c.name;
    EXPECT_EQ(entry.window, c.expected) << c.name;
    // NaN compares unequal to itself, so the copied landmark is compared by whether it is NaN, and
    // by value only when it is a number.
    EXPECT_EQ(std::isnan(entry.landmark.x), std::isnan(c.landmark.x));
    if (!std::isnan(c.landmark.x)) {
      EXPECT_EQ(entry.landmark.x, c.landmark.x) << c.name;
    }
  }
}

TEST(VisualTargetTest, SetLandmarkWindowsStartsAfresh) {
  VisualTarget target(
      Face(160, 120, 24, 32, 1.0f, {Landmark(10, 10), Landmark(20, 20)}),
      kWidth, kHeight);
  target.SetTrackingWindow();
  ASSERT_EQ(target.landmark_windows.size(), 2u);
  // A new list is assigned, with one landmark where there were two. If the rebuild only overwrote
  // entries, the window of index 1 would survive and the size check below would see two.
  target.object.primary_landmarks() = ArrayList<DetectedObject>();
  target.object.primary_landmarks().PushBack(Landmark(30, 30));
  target.SetLandmarkWindows();
  ASSERT_EQ(target.landmark_windows.size(), 1u);
  EXPECT_EQ(target.landmark_windows.at(0).window, (Rect{30, 30, 4, 4}));
}

// ---------------------------------------------------------------------------
// Object motion

TEST(ApplyWindowMotionTest, MovesAndRescalesTheFaceBox) {
  struct Case {
    const char* name;
    Rect before, after;
    float scale;
    float dx, dy, factor;
  };
  // The box moves by the change of the centre, so the scaling cases keep the centre at (30, 30)
  // and expect no shift. The passed scale only decides whether to rescale; the factor comes from
  // the window sides. With 0.85 passed and sides going from 40 x 40 to 36 x 32, the ratios are 0.9
  // and 0.8 and the factor is 0.8.
  const Case kCases[] = {
      {"a plain shift", {10, 20, 30, 40}, {13, 18, 30, 40}, 1.0f, 3, -2, 1},
      // Centres 10 + 31 / 2 = 25 and 12 + 30 / 2 = 27.
      {"halves truncated", {10, 20, 31, 41}, {12, 20, 30, 41}, 1.0f, 2, 0, 1},
      {"shrank both ways takes the smaller ratio", {10, 10, 40, 40},
       {12, 14, 36, 32}, 0.85f, 0, 0, 0.8f},
      {"grew both ways takes the larger ratio", {10, 10, 40, 40},
       {8, 6, 44, 48}, 1.15f, 0, 0, 1.2f},
      {"shrank in width only takes the larger ratio", {10, 10, 40, 40},
       {12, 10, 36, 40}, 0.95f, 0, 0, 1.0f},
      {"shrank in height only takes the larger ratio", {10, 10, 40, 40},
       {10, 14, 40, 32}, 0.95f, 0, 0, 1.0f},
      {"narrower and taller takes the larger ratio", {10, 10, 40, 40},
       {12, 8, 36, 44}, 1.02f, 0, 0, 1.1f},
      {"a scale within 0.00001 of 1 keeps the scale", {10, 10, 40, 40},
       {12, 14, 36, 32}, 1.000009f, 0, 0, 1},
      {"a scale of exactly 1 keeps the scale", {10, 10, 40, 40},
       {8, 6, 44, 48}, 1.0f, 0, 0, 1},
      {"a scale that is not a number keeps the scale", {10, 10, 40, 40},
       {8, 6, 44, 48}, NAN, 0, 0, 1},
  };
  for (const Case& c : kCases) {
    // A fresh face for each case, since the call changes it in place. The scale of 2 makes a
    // factor that was applied differ from one that was merely stored.
    Object face = Face(100, 80, 24, 32, 2.0f, {Landmark(90, 70)});
    apply_window_motion_to_object(c.before, c.after, &face, c.scale);
    EXPECT_EQ(face.detection.x, 100 + c.dx) << c.name;
    EXPECT_EQ(face.detection.y, 80 + c.dy) << c.name;
    EXPECT_EQ(face.detection.scale_factor, 2.0f * c.factor) << c.name;
    EXPECT_EQ(face.primary_landmarks()[0].x, 90) << c.name;
  }
}

TEST(ApplyWindowMotionTest, MovesTheTrackWhileTracked) {
  Object face = Face(100, 80, 24, 32, 2.0f);
  face.tracked_object = TrackedObject(face.detection);
  face.tracked_object.track_id = 3;
  // The centre goes from (30, 30) to (35, 32). The shift of (5, 2) goes to the track alone, and
  // the detection stays at its own place while a track id is set.
  apply_window_motion_to_object({10, 10, 40, 40}, {15, 12, 40, 40}, &face,
                                1.0f);
  EXPECT_EQ(face.tracked_object.x, 105);
  EXPECT_EQ(face.tracked_object.y, 82);
  EXPECT_EQ(face.detection.x, 100);
}

TEST(ShiftObjectLandmarksTest, MovesACopyOfTheList) {
  const Object detection =
      Face(100, 80, 24, 32, 2.0f, {Landmark(10, 20), Landmark(30.5f, 40)});
  Object moved = detection;  // shares the landmark list
  // The shift is in whole pixels but the landmarks keep their fractions: 30.5 moves to 27.5. The
  // box is not part of this call, so a caller that moves a face has to move the box separately.
  shift_object_landmarks(-3, 5, &moved);
  ASSERT_EQ(moved.primary_landmarks().size(), 2);
  EXPECT_EQ(moved.primary_landmarks()[0].x, 7);
  EXPECT_EQ(moved.primary_landmarks()[0].y, 25);
  EXPECT_EQ(moved.primary_landmarks()[1].x, 27.5f);
  EXPECT_EQ(moved.primary_landmarks()[1].y, 45);
  // The detection it was copied from keeps its landmarks.
  EXPECT_EQ(detection.primary_landmarks()[0].x, 10);
  // Both ends of the original list are read, the first landmark above and the last here, so a
  // partly shared list would show as well.
  EXPECT_EQ(detection.primary_landmarks()[1].y, 40);
  EXPECT_EQ(moved.detection.x, 100);
}

// ---------------------------------------------------------------------------
// Reset, Track and GetObjects

TEST(VisualTrackerDeathTest, ResetWithAnInvalidImageIsFatal) {
  VisualTracker tracker;
  // The statement runs in a child process, because the failed check ends the process with code 1.
  // The parent then matches the child's error output against the pattern.
  EXPECT_EXIT(tracker.Reset(Matrix<float>(), ArrayList<Object>()),
              ::testing::ExitedWithCode(1),
              LogLinePattern("visual_tracker.cc",
                             "Check failed: image.is_valid()Invalid image") +
                  "\n");
}

TEST(VisualTrackerTest, ResetMakesOneTargetPerDetection) {
  VisualTracker tracker;
  const Matrix<float> frame = TexturedFrame(kWidth, kHeight, 3);
  const ArrayList<Object> detections =
      List({Face(100, 100, 24, 32, 2.0f, {Landmark(90, 90)}),
            Face(200, 120, 24, 32, 1.5f)});
  tracker.Reset(frame, detections);
  EXPECT_EQ(Ids(&tracker), (std::vector<int32_t>{0, 1}));
  for (const auto& entry : VisualTrackerPeer::targets(&tracker)) {
    const VisualTarget& target = *entry.second;
    EXPECT_EQ(target.score, 0.9f);
    EXPECT_EQ(target.misses, 0);
    EXPECT_EQ(target.frame_width, kWidth);
    EXPECT_EQ(target.frame_height, kHeight);
    // A new tracker counts ids from 0 in list order, so the id doubles as the index of the
    // detection. The expected windows come from a target built from that same detection.
    VisualTarget fresh(detections[entry.first], kWidth, kHeight);
    fresh.SetTrackingWindow();
    EXPECT_EQ(target.tracking_window, fresh.tracking_window);
    EXPECT_EQ(target.landmark_windows.size(), fresh.landmark_windows.size());
  }
  // The previous frame is a deep copy.
  const Matrix<float>& previous = VisualTrackerPeer::previous_frame(tracker);
  // A shared buffer would let the caller's next writes to its frame change what the next step
  // registers against. Different data pointers with equal contents show that the tracker owns its
  // copy.
  EXPECT_NE(previous.data(), frame.data());
  EXPECT_EQ(previous.rect(), frame.rect());
  EXPECT_EQ(previous(7, 9), frame(7, 9));

  // A second Reset replaces every target and goes on counting.
  tracker.Reset(frame, List({Face(150, 100, 24, 32, 2.0f)}));
  // The old ids 0 and 1 are gone and the new target gets 2. An id therefore does not return after
  // a Reset, until the counter has come to the end of its range.
  EXPECT_EQ(Ids(&tracker), (std::vector<int32_t>{2}));
}

TEST(VisualTrackerTest, ResetRestartsTheIdsOnlyAtTheEndOfTheRange) {
  struct Case {
    uint32_t next_id;
    std::vector<int32_t> ids;  // ascending
  };
  // From 2147483647 the first target gets INT32_MAX and the second INT32_MIN, because the counter
  // steps on as unsigned. The list is sorted, so INT32_MIN stands first. From 4294967294 upward
  // Reset begins again at 0.
  const Case kCases[] = {
      {4294967295u, {0, 1}},
      {4294967294u, {0, 1}},
      // Read as int32 these are -3 and -2; the counter goes on through
      // 4294967295 without wrapping here.
      {4294967293u, {-3, -2}},
      {2147483647u, {INT32_MIN, INT32_MAX}},
      {5u, {5, 6}},
  };
  const Matrix<float> frame = TexturedFrame(64, 64, 3);
  for (const Case& c : kCases) {
    VisualTracker tracker;
    VisualTrackerPeer::next_id(&tracker) = static_cast<int32_t>(c.next_id);
    tracker.Reset(frame, List({Face(30, 30, 24, 32, 1.0f),
                               Face(40, 30, 24, 32, 1.0f)}));
    EXPECT_EQ(Ids(&tracker), c.ids) << c.next_id;
  }
}

TEST(VisualTrackerTest, InsertingAtTheLastIdWrapsTheCounter) {
  VisualTracker tracker;
  VisualTrackerPeer::next_id(&tracker) = -1;  // 4294967295 as unsigned
  PlaceTarget(&tracker, {0, 0, 10, 10}, 0.9f);
  PlaceTarget(&tracker, {0, 0, 10, 10}, 0.9f);
  // Only Reset restarts the counter. An insertion uses 4294967295 as id -1, and the unsigned step
  // then brings the counter to 0 for the next target. The map sorts -1 first, which is also the
  // insertion order here.
  EXPECT_EQ(Ids(&tracker), (std::vector<int32_t>{-1, 0}));
  EXPECT_EQ(VisualTrackerPeer::next_id(&tracker), 1);
}

TEST(VisualTrackerTest, InsertReplacesATargetOfTheSameId) {
  VisualTracker tracker;
  PlaceTarget(&tracker, {0, 0, 10, 10}, 0.9f);
  VisualTrackerPeer::next_id(&tracker) = 0;
  const SharedPtr<VisualTarget> second =
      PlaceTarget(&tracker, {5, 5, 10, 10}, 0.8f);
  second->misses = 4;
  // Placing the second target moved the counter on to 1. Rewound again, the insertion stores the
  // very same target over itself, and the four misses set above must be cleared by it.
  VisualTrackerPeer::next_id(&tracker) = 0;
  VisualTrackerPeer::InsertTarget(&tracker, second);
  EXPECT_EQ(Ids(&tracker), (std::vector<int32_t>{0}));
  EXPECT_EQ(VisualTrackerPeer::targets(&tracker).at(0).get(), second.get());
  EXPECT_EQ(second->misses, 0);
}

TEST(VisualTrackerTest, TrackWithoutTargetsTouchesNothing) {
  struct Case {
    const char* name;
    std::vector<Object> detections;  // given to Reset, or no Reset
    bool reset;
  };
  const Case kCases[] = {
      {"before any Reset", {}, false},
      {"after a Reset with no detections", {}, true},
  };
  const Matrix<float> frame = TexturedFrame(kWidth, kHeight, 3);
  for (const Case& c : kCases) {
    VisualTracker tracker;
    if (c.reset) tracker.Reset(frame, List(c.detections));
    // Marker values that no step would produce together: if Track wrote to any output before it
    // returned false, one of them would change. The list likewise starts with one object.
    float min_score = 12.0f;
    float max_score = 13.0f;
    ArrayList<Object> out = List({Face(1, 2, 24, 32, 1.0f)});
    EXPECT_FALSE(tracker.Track(frame, 4, &min_score, &max_score, &out))
        << c.name;
    EXPECT_EQ(min_score, 12.0f) << c.name;
    EXPECT_EQ(max_score, 13.0f) << c.name;
    EXPECT_EQ(out.size(), 1) << c.name;
  }
  // The frame a Reset kept stays the previous frame.
  VisualTracker tracker;
  tracker.Reset(frame, ArrayList<Object>());
  float min_score, max_score;
  ArrayList<Object> out;
  // Without targets Track returns before it stores the image. The pixel read below must still be
  // the one from Reset's frame and not one from this different frame.
  tracker.Track(TexturedFrame(kWidth, kHeight, 4), 1, &min_score, &max_score,
                &out);
  EXPECT_EQ(VisualTrackerPeer::previous_frame(tracker)(5, 5), frame(5, 5));
}

TEST(VisualTrackerTest, TrackWithAnInvalidImageLogsAndChangesNothing) {
  VisualTracker tracker;
  const Matrix<float> frame = TexturedFrame(kWidth, kHeight, 3);
  tracker.Reset(frame, List({Face(160, 120, 24, 32, 2.0f, {Landmark(150, 110)})}));
  // A copy by value, not a reference: the map's target is the one that Track would change, so
  // comparing through a reference would compare it with itself.
  const VisualTarget before = *VisualTrackerPeer::targets(&tracker).at(0);
  float min_score = 12.0f;
  float max_score = 13.0f;
  ArrayList<Object> out = List({Face(1, 2, 24, 32, 1.0f)});
  // Capturing starts after Reset, so the single record expected below can only come from Track.
  LogCapture capture;
  EXPECT_FALSE(tracker.Track(Matrix<float>(), 1, &min_score, &max_score, &out));
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].priority, 6);
  EXPECT_EQ(capture.records()[0].tag, "velmorra");
  EXPECT_THAT(capture.records()[0].text,
              MatchesRegex(LogLinePattern("visual_tracker.cc",
                                          "Invalid image.")));
  EXPECT_EQ(min_score, 12.0f);
  EXPECT_EQ(max_score, 13.0f);
  EXPECT_EQ(out.size(), 1);
  const VisualTarget& after = *VisualTrackerPeer::targets(&tracker).at(0);
  EXPECT_EQ(after.score, before.score);
  EXPECT_EQ(after.tracking_window, before.tracking_window);
  EXPECT_EQ(VisualTrackerPeer::previous_frame(tracker).rect(), frame.rect());
}


// A textured square block over a static textured background: frame (dx,
// dy) has the block, texture and all, moved by (dx, dy) from its first place.
class MovingBlock {
 public:
  // The block is centred, with 80 columns free on either side and 40 rows above and below. Offsets
  // up to those amounts keep it whole inside the frame; the tests stay within 20 columns and 16
  // rows.
  static constexpr int32_t kFrameWidth = 400;
  static constexpr int32_t kFrameHeight = 320;
  static constexpr int32_t kBlockX = 80;
  static constexpr int32_t kBlockY = 40;
  static constexpr int32_t kBlockSide = 240;

  MovingBlock()
      : background_(TexturedFrame(kFrameWidth, kFrameHeight, 11)),
        block_(TexturedFrame(kBlockSide, kBlockSide, 7,
                             Offset(-kBlockX, -kBlockY))) {}

  Matrix<float> Frame(int32_t dx, int32_t dy) const {
    // The block is pasted into a clone, so background_ stays unchanged and every call starts from
    // the same picture. Two frames can then be built in any order and held at the same time.
    Matrix<float> frame = Matrix<float>::Clone(background_);
    paste_region(block_, kBlockX + dx, kBlockY + dy, frame);
    return frame;
  }

 private:
  static PatternMotion Offset(float dx, float dy) {
    PatternMotion motion;
    motion.dx = dx;
    motion.dy = dy;
    return motion;
  }

  Matrix<float> background_;
  Matrix<float> block_;
};

TEST(VisualTrackerTest, TargetsFollowAMovingBlock) {
  // Two faces in the middle of the block. The first has a 64 x 64 tracking
  // window, registered at its own resolution, so the target keeps to the
  // block over all steps. The second's 105 x 132 window is registered at 64
  // pixels, where the shift is found to 1.6 pixels, so each step is within
  // 1 pixel and the error may add up; its landmark windows are 32 pixels
  // wide and follow the block while the landmarks stay inside them (the
  // windows stay put, the landmarks move right and down).
  const Object native = Face(200.5f, 160, 34, 36, 3.0f);
  // The smaller face side is 24 x 6.7 = 160.8; a fifth of it is 32.16, truncated to the landmark
  // window side of 32 that is checked at the end of each step.
  const Object large =
      Face(200, 160, 24, 32, 6.7f,
           {Landmark(150, 110), Landmark(210, 110), Landmark(180, 190)});
  struct Case {
    const char* name;
    const Object* face;
    int32_t step_x, step_y;
  };
  const Case kCases[] = {
      {"native window, right and down", &native, 4, 3},
      {"native window, left and down", &native, -3, 2},
      {"native window, right and up", &native, 5, -4},
      {"native window, one column", &native, 1, 0},
      {"landmarks, right and down", &large, 2, 1},
      {"landmarks, far right and down", &large, 4, 3},
      {"landmarks, one column", &large, 1, 0},
  };
  const MovingBlock scene;
  constexpr int32_t kSteps = 4;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Only the native face is held to the total motion since the start; the other is checked from
    // step to step. Comparing the addresses tells the two cases apart.
    const bool cumulative = c.face == &native;
    const ArrayList<DetectedObject>& start = c.face->primary_landmarks();
    VisualTracker tracker;
    tracker.Reset(scene.Frame(0, 0), List({*c.face}));
    // Kept as a copy, because the target's window moves with each Track and the next step needs
    // the place it had before.
    Rect window = VisualTrackerPeer::targets(&tracker).at(0)->tracking_window;
    if (cumulative) {
      ASSERT_EQ(window, (Rect{169, 133, 64, 64}));
    }
    float x = c.face->detection.x;
    float y = c.face->detection.y;
    for (int32_t k = 1; k <= kSteps; ++k) {
      SCOPED_TRACE(::testing::Message() << "step " << k);
      // Each frame is drawn from the block's first place with the total offset, not from the frame
      // before. The tracker still sees one step of motion at a time, since it registers against
      // the frame it stored last.
      const int32_t dx = k * c.step_x;
      const int32_t dy = k * c.step_y;
      float min_score = 0.0f;
      float max_score = 0.0f;
      ArrayList<Object> out;
      ASSERT_TRUE(tracker.Track(scene.Frame(dx, dy), k, &min_score,
                                &max_score, &out));
      ASSERT_EQ(out.size(), 1);
      const VisualTarget& target = *VisualTrackerPeer::targets(&tracker).at(0);
      EXPECT_GE(target.score, 0.75f);
      EXPECT_EQ(min_score, target.score);
      EXPECT_EQ(max_score, target.score);
      const DetectedObject& box = out[0].detection;
      // Measured from the tracker's own previous box, so the error allowed is that of one
      // registration. The check on the total motion below would otherwise hide which step went
      // wrong.
      EXPECT_NEAR(box.x - x, c.step_x, 1.0f);
      EXPECT_NEAR(box.y - y, c.step_y, 1.0f);
      EXPECT_NEAR(target.tracking_window.x - window.x, c.step_x, 1);
      EXPECT_NEAR(target.tracking_window.y - window.y, c.step_y, 1);
      if (cumulative) {
        EXPECT_NEAR(box.x, c.face->detection.x + dx, 1.0f);
        EXPECT_NEAR(box.y, c.face->detection.y + dy, 1.0f);
        EXPECT_EQ(box.scale_factor, c.face->detection.scale_factor);
      }
      x = box.x;
      y = box.y;
      window = target.tracking_window;

      const ArrayList<DetectedObject>& landmarks = out[0].primary_landmarks();
      // Track reports only landmarks whose window registered well enough and drops the windows of
      // the others for good. Equal sizes mean that none was lost, which also keeps list position
      // and window key the same in the loop below.
      ASSERT_EQ(landmarks.size(), start.size());
      for (int32_t i = 0; i < landmarks.size(); ++i) {
        EXPECT_NEAR(landmarks[i].x, start[i].x + dx, 1.0f) << "landmark " << i;
        EXPECT_NEAR(landmarks[i].y, start[i].y + dy, 1.0f) << "landmark " << i;
        const Rect& landmark_window = target.landmark_windows.at(i).window;
        // The window stays at the landmark's first place, truncated to whole pixels, while the
        // landmark moves away from its corner. The largest total here is (16, 12), so the landmark
        // is still inside the 32-pixel window after the last step.
        EXPECT_EQ(landmark_window.x, static_cast<int32_t>(start[i].x));
        EXPECT_EQ(landmark_window.width, 32);
      }
    }
  }
}

TEST(VisualTrackerTest, TargetsThatFailToRegister) {
  // A frame of one grey level registers every window with score 0.
  struct Case {
    const char* name;
    bool associate;
    std::vector<int32_t> ids_after;
  };
  const Case kCases[] = {
      {"kept for association", true, {0, 1}},
      {"removed without association", false, {}},
  };
  const Matrix<float> frame = TexturedFrame(kWidth, kHeight, 3);
  for (const Case& c : kCases) {
    VisualTrackerParameters parameters;
    parameters.associate = c.associate;
    VisualTracker tracker(parameters);
    // The first face has a landmark and the second has none, so the checks below cover both a
    // landmark that is lost and an empty list that stays empty.
    tracker.Reset(frame, List({Face(100, 100, 24, 32, 2.0f, {Landmark(90, 90)}),
                               Face(220, 120, 24, 32, 2.0f)}));
    float min_score = 0.0f;
    float max_score = 0.0f;
    ArrayList<Object> out = List({Face(1, 2, 24, 32, 1.0f)});
    // Track still returns true: targets existed and the image was valid, so the step was made even
    // though nothing could be followed. The result has to be read from the list and the scores,
    // not from the return value.
    ASSERT_TRUE(tracker.Track(ConstantFrame(kWidth, kHeight, 90.0f), 1,
                              &min_score, &max_score, &out))
        << c.name;
    EXPECT_EQ(out.size(), 0) << c.name;
    // No target was reported, so the limits keep their starting values and the lowest lies above
    // the highest. A caller has to check the list before it uses them as a range.
    EXPECT_EQ(min_score, FLT_MAX) << c.name;
    EXPECT_EQ(max_score, -FLT_MAX) << c.name;
    EXPECT_EQ(Ids(&tracker), c.ids_after) << c.name;
    for (const auto& entry : VisualTrackerPeer::targets(&tracker)) {
      EXPECT_EQ(entry.second->score, 0.0f) << c.name;
      // The landmark failed too and is no longer tracked.
      EXPECT_TRUE(entry.second->landmark_windows.empty()) << c.name;
      EXPECT_EQ(entry.second->object.primary_landmarks().size(), 0) << c.name;
    }
    // The list again starts with an object in it, because GetObjects must clear what the caller
    // passes in instead of appending to it.
    ArrayList<Object> objects = List({Face(1, 2, 24, 32, 1.0f)});
    tracker.GetObjects(&objects);
    EXPECT_EQ(objects.size(), 0) << c.name;
    // The failed step still becomes the previous frame.
    EXPECT_EQ(VisualTrackerPeer::previous_frame(tracker)(3, 3), 90.0f);
  }
}

TEST(VisualTrackerTest, ScoresEqualToTheThresholdsAreKept) {
  // Identical frames register with score exactly 1.
  VisualTrackerParameters parameters;
  // With both thresholds at 1, the score of an exact match equals them. The face and its two
  // landmarks survive only if the comparisons accept equality.
  parameters.keep_score = 1.0f;
  parameters.landmark_score = 1.0f;
  VisualTracker tracker(parameters);
  const Matrix<float> frame = TexturedFrame(kWidth, kHeight, 3);
  const Object face =
      Face(160, 120, 24, 32, 3.0f, {Landmark(140, 100), Landmark(170, 100)});
  tracker.Reset(frame, List({face}));
  float min_score = 0.0f;
  float max_score = 0.0f;
  ArrayList<Object> out;
  ASSERT_TRUE(tracker.Track(frame, 1, &min_score, &max_score, &out));
  ASSERT_EQ(out.size(), 1);
  EXPECT_EQ(min_score, 1.0f);
  EXPECT_EQ(max_score, 1.0f);
  EXPECT_EQ(out[0].detection.x, face.detection.x);
  EXPECT_EQ(out[0].detection.scale_factor, face.detection.scale_factor);
  ASSERT_EQ(out[0].primary_landmarks().size(), 2);
  EXPECT_EQ(out[0].primary_landmarks()[1].x, 170);
  ArrayList<Object> objects;
  tracker.GetObjects(&objects);
  EXPECT_EQ(objects.size(), 1);
}

TEST(VisualTrackerTest, GetObjectsReportsTargetsAtLeastKeepScoreInIdOrder) {
  VisualTracker tracker;
  // The x coordinates 1 to 4 identify the faces in the output. The first score equals keep_score
  // and is reported; 0.7499 lies just below and is not. The skipped targets stay in the tracker,
  // as only the report is filtered.
  PlaceTarget(&tracker, {0, 0, 10, 10}, 0.75f, Face(1, 0, 24, 32, 1.0f));
  PlaceTarget(&tracker, {0, 0, 10, 10}, 0.7499f, Face(2, 0, 24, 32, 1.0f));
  PlaceTarget(&tracker, {0, 0, 10, 10}, 0.0f, Face(3, 0, 24, 32, 1.0f));
  PlaceTarget(&tracker, {0, 0, 10, 10}, 0.99f, Face(4, 0, 24, 32, 1.0f));
  ArrayList<Object> out = List({Face(9, 9, 24, 32, 1.0f)});
  tracker.GetObjects(&out);
  ASSERT_EQ(out.size(), 2);
  EXPECT_EQ(out[0].detection.x, 1);
  EXPECT_EQ(out[1].detection.x, 4);
}

TEST(VisualTrackerTest, EmptyFramesRegisterNothing) {
  // Frames without a row or a column are valid; nothing is read from them.
  struct Case {
    const char* name;
    int32_t reset_width, reset_height;
    int32_t track_width, track_height;
  };
  const Case kCases[] = {
      {"reset on 0 x 0", 0, 0, kWidth, kHeight},
      {"reset on 0 x n", 0, kHeight, kWidth, kHeight},
      {"track to 0 x 0", kWidth, kHeight, 0, 0},
      {"track to n x 0", kWidth, kHeight, kWidth, 0},
  };
  for (const Case& c : kCases) {
    VisualTracker tracker;
    // A textured frame is generated only when both sides are positive. Otherwise the matrix is
    // built from an empty rectangle, which counts as a valid image and so is not fatal in Reset
    // and not refused by Track.
    const Matrix<float> first =
        c.reset_width > 0 && c.reset_height > 0
            ? TexturedFrame(c.reset_width, c.reset_height, 3)
            : Matrix<float>(Rect{0, 0, c.reset_width, c.reset_height});
    const Matrix<float> second =
        c.track_width > 0 && c.track_height > 0
            ? TexturedFrame(c.track_width, c.track_height, 3)
            : Matrix<float>(Rect{0, 0, c.track_width, c.track_height});
    const Object face = Face(100, 100, 24, 32, 2.0f, {Landmark(90, 90)});
    tracker.Reset(first, List({face}));
    // Recorded after Reset, since clipping to an empty frame gives a different window from
    // clipping to the full one. The test only demands that the step leaves it as it was.
    const Rect window =
        VisualTrackerPeer::targets(&tracker).at(0)->tracking_window;
    float min_score = 0.0f;
    float max_score = 0.0f;
    ArrayList<Object> out;
    ASSERT_TRUE(tracker.Track(second, 1, &min_score, &max_score, &out))
        << c.name;
    EXPECT_EQ(out.size(), 0) << c.name;
    const VisualTarget& target = *VisualTrackerPeer::targets(&tracker).at(0);
    // The score drops to 0 but the target stays, because association is on by default and Track
    // leaves weak targets to it. Its box and window keep their place, while the landmark's window
    // is dropped at once.
    EXPECT_EQ(target.score, 0.0f) << c.name;
    EXPECT_EQ(target.tracking_window, window) << c.name;
    EXPECT_EQ(target.object.detection.x, face.detection.x) << c.name;
    EXPECT_TRUE(target.landmark_windows.empty()) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Association

TEST(VisualTrackerAssociateTest, OffChangesNothing) {
  VisualTrackerParameters parameters;
  parameters.associate = false;
  VisualTracker tracker(parameters);
  const Matrix<float> frame = TexturedFrame(kWidth, kHeight, 3);
  tracker.Reset(frame, List({Face(100, 100, 24, 32, 2.0f)}));
  const Rect window =
      VisualTrackerPeer::targets(&tracker).at(0)->tracking_window;
  // Both values of the flag are tried with a detection and with an empty list. An empty list would
  // otherwise count a miss for a target of 0.9, so the zero misses checked below show that the
  // setting is tested before the list.
  for (const bool earlier : {false, true}) {
    EXPECT_FALSE(tracker.Associate(
        frame, earlier, List({Face(250, 150, 24, 32, 2.0f)})));
    EXPECT_FALSE(tracker.Associate(frame, earlier, ArrayList<Object>()));
  }
  EXPECT_EQ(Ids(&tracker), (std::vector<int32_t>{0}));
  EXPECT_EQ(VisualTrackerPeer::targets(&tracker).at(0)->tracking_window,
            window);
  EXPECT_EQ(VisualTrackerPeer::targets(&tracker).at(0)->misses, 0);
}

TEST(VisualTrackerAssociateTest, NoDetectionsCountMissesBelowDropScore) {
  VisualTracker tracker;
  const Matrix<float> frame = TexturedFrame(64, 64, 3);
  const float kScores[] = {0.99f, 0.98f, 0.9f, 0.75f, 0.7f};
  // The ids follow the order of the scores, 0 for 0.99 up to 4 for 0.7, so the id lists below read
  // as positions in that array.
  for (const float score : kScores) {
    PlaceTarget(&tracker, {0, 0, 10, 10}, score);
  }
  EXPECT_FALSE(tracker.Associate(frame, false, ArrayList<Object>()));
  // 0.99 and 0.98 untouched; 0.9 and 0.75 count a first miss; 0.7 is below
  // keep_score and goes at once.
  EXPECT_EQ(Ids(&tracker), (std::vector<int32_t>{0, 1, 2, 3}));
  Targets& targets = VisualTrackerPeer::targets(&tracker);
  EXPECT_EQ(targets.at(0)->misses, 0);
  EXPECT_EQ(targets.at(1)->misses, 0);
  EXPECT_EQ(targets.at(2)->misses, 1);
  EXPECT_EQ(targets.at(3)->misses, 1);
  EXPECT_FALSE(tracker.Associate(frame, true, ArrayList<Object>()));
  // The second call brings the targets of 0.9 and 0.75 to two misses, which is max_misses, and
  // removes them. The two at or above drop_score can go without detections for any number of calls
  // while they hold that score.
  EXPECT_EQ(Ids(&tracker), (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(targets.at(0)->misses, 0);
}

TEST(VisualTrackerAssociateTest, WithoutTargetsDetectionsBecomeTargets) {
  struct Case {
    const char* name;
    float initial_score;
    std::vector<int32_t> ids;
  };
  const Case kCases[] = {
      {"the default initial score", 0.9f, {5, 6}},
      // Candidates must score above keep_score.
      {"initial score equal to keep_score", 0.75f, {}},
  };
  const Matrix<float> frame = TexturedFrame(kWidth, kHeight, 3);
  for (const Case& c : kCases) {
    VisualTrackerParameters parameters;
    parameters.initial_score = c.initial_score;
    VisualTracker tracker(parameters);
    // Starting at 5 shows that the new targets take their ids from the counter. The loop below
    // subtracts the 5 again to find the detection each one was made from.
    VisualTrackerPeer::next_id(&tracker) = 5;
    const ArrayList<Object> detections =
        List({Face(100, 100, 24, 32, 2.0f, {Landmark(90, 90)}),
              Face(250, 150, 24, 32, 2.0f)});
    // True says only that the list was not empty. The second case adds no target and still returns
    // true, so the return value does not tell whether a detection was accepted.
    EXPECT_TRUE(tracker.Associate(frame, false, detections)) << c.name;
    EXPECT_EQ(Ids(&tracker), c.ids) << c.name;
    for (const auto& entry : VisualTrackerPeer::targets(&tracker)) {
      const VisualTarget& target = *entry.second;
      EXPECT_EQ(target.score, c.initial_score) << c.name;
      EXPECT_EQ(target.misses, 0) << c.name;
      VisualTarget fresh(detections[entry.first - 5], kWidth, kHeight);
      fresh.SetTrackingWindow();
      EXPECT_EQ(target.tracking_window, fresh.tracking_window) << c.name;
      EXPECT_EQ(target.landmark_windows.size(), fresh.landmark_windows.size());
    }
  }
}

TEST(VisualTrackerAssociateTest, MatchCostIsTheRootOfTheOverlap) {
  struct Case {
    const char* name;
    Rect target, candidate;
    float cost;
  };
  // Sides are measured between corner pixels, so a width of 11 counts as 10 and a width of 1 as 0.
  // Windows that share a single column therefore have no common area, and a one-pixel-wide window
  // costs 1.0 even against itself. The limit of 0.5 applies to the root, so an intersection over
  // union of 0.25 is enough to match.
  const Case kCases[] = {
      {"identical", {10, 10, 21, 31}, {10, 10, 21, 31}, -1.0f},
      // Corner-pixel areas 100 and 25, nested: overlap sqrt(0.25).
      {"overlap exactly 0.5", {0, 0, 11, 11}, {0, 0, 6, 6}, -0.5f},
      {"overlap exactly 0.5, the other way", {0, 0, 6, 6}, {0, 0, 11, 11},
       -0.5f},
      // 30 / 100: sqrt(0.3).
      {"overlap above 0.5", {0, 0, 11, 11}, {0, 0, 6, 7},
       -std::sqrt(30.0f / 100.0f)},
      // 20 / 100: sqrt(0.2) = 0.447.
      {"overlap below 0.5", {0, 0, 11, 11}, {0, 0, 5, 6}, 1.0f},
      // Areas of 400 each: 300 in common of a union of 500.
      {"a shift by a quarter", {0, 0, 21, 21}, {0, 5, 21, 21},
       -std::sqrt(300.0f / 500.0f)},
      {"a shift by half", {0, 0, 21, 21}, {10, 0, 21, 21},
       -std::sqrt(200.0f / 600.0f)},
      // 100 of 700: 0.378.
      {"a shift by three quarters", {0, 0, 21, 21}, {15, 0, 21, 21}, 1.0f},
      {"disjoint", {0, 0, 10, 10}, {50, 50, 10, 10}, 1.0f},
      {"touching along one column", {0, 0, 10, 10}, {9, 0, 10, 10}, 1.0f},
      {"a window one pixel wide", {5, 5, 1, 10}, {5, 5, 1, 10}, 1.0f},
  };
  for (const Case& c : kCases) {
    // Compared exactly: a cost is negative when the overlap is accepted and 1.0 otherwise. At the
    // limit the root is 0.5 without rounding error, so the case tests the comparison itself.
    EXPECT_EQ(VisualTrackerPeer::MatchCost(c.target, c.candidate), c.cost)
        << c.name;
  }
}

// Associate's matching on targets and candidates placed by hand.
class MatchingTest : public ::testing::Test {
 protected:
  // The framework builds a new fixture for each test, so the tracker starts without targets and
  // its ids start from 0 every time.
  VisualTracker tracker_;
  Candidates candidates_;

  void Match() {
    VisualTrackerPeer::MatchCandidates(&tracker_, candidates_, kWidth,
                                       kHeight);
  }
  Targets& targets() { return VisualTrackerPeer::targets(&tracker_); }
};

TEST_F(MatchingTest, OverlapOfExactlyHalfIsAccepted) {
  const SharedPtr<VisualTarget> target =
      PlaceTarget(&tracker_, {0, 0, 11, 11}, 0.9f);
  // A miss from before, to show that a match ends the count: the candidate that takes over the id
  // starts again at 0.
  target->misses = 1;
  candidates_.PushBack(Candidate({0, 0, 6, 6}, 0.9f));
  Match();
  // Matched; a target of 0.9 is replaced by the candidate under its id.
  ASSERT_EQ(Ids(&tracker_), (std::vector<int32_t>{0}));
  EXPECT_EQ(targets().at(0).get(), candidates_[0].get());
  EXPECT_EQ(candidates_[0]->id, 0);
  EXPECT_EQ(candidates_[0]->misses, 0);
}

TEST_F(MatchingTest, APairWithoutOverlapIsRejected) {
  struct Case {
    const char* name;
    float candidate_score;
    std::vector<int32_t> ids;
  };
  const Case kCases[] = {
      {"the candidate becomes a target", 0.85f, {0, 1}},
      {"the candidate is too weak to become one", 0.8499f, {0}},
      {"a carried score of exactly 0.8", 0.8f, {0}},
  };
  for (const Case& c : kCases) {
    // Each case needs a tracker of its own, because the target's miss and any added target would
    // carry over. The fixture's tracker and candidate list are left unused here.
    VisualTracker tracker;
    PlaceTarget(&tracker, {0, 0, 11, 11}, 0.9f);
    Candidates candidates;
    // The window shares 20 of 100 with the target's, a root of 0.447, so the pair costs 1.0. The
    // face is at (200, 100), far from this window, which lets the checks below tell a window
    // computed from the face from one copied from the candidate.
    candidates.PushBack(Candidate({0, 0, 5, 6}, c.candidate_score,
                                  Face(200, 100, 24, 32, 2.0f)));
    // The only assignment pairs them, at cost 1.0.
    VisualTrackerPeer::MatchCandidates(&tracker, candidates, kWidth, kHeight);
    EXPECT_EQ(Ids(&tracker), c.ids) << c.name;
    const Targets& after = VisualTrackerPeer::targets(&tracker);
    EXPECT_EQ(after.at(0)->misses, 1) << c.name;
    if (after.size() == 2) {
      // A new target with fresh windows from the candidate's Object.
      const VisualTarget& added = *after.at(1);
      EXPECT_NE(&added, candidates[0].get());
      // The new target gets initial_score, 0.9, although its candidate scored 0.85. It is also
      // built from a copy of the candidate's face, whereas a candidate that wins a match goes into
      // the map itself.
      EXPECT_EQ(added.score, 0.9f);
      EXPECT_EQ(added.object.detection.x, 200);
      VisualTarget fresh(added.object, kWidth, kHeight);
      fresh.SetTrackingWindow();
      EXPECT_EQ(added.tracking_window, fresh.tracking_window);
    }
  }
}

TEST_F(MatchingTest, MoreCandidatesThanTargets) {
  PlaceTarget(&tracker_, {100, 100, 21, 21}, 0.99f, Face(1, 0, 24, 32, 1.0f));
  // Far away; paired with a padding row.
  candidates_.PushBack(
      Candidate({10, 10, 21, 21}, 0.9f, Face(50, 50, 24, 32, 1.0f)));
  // On the target.
  candidates_.PushBack(
      Candidate({100, 100, 21, 21}, 0.9f, Face(110, 110, 24, 32, 1.0f)));
  // Also far from the target, but its 0.5 lies below add_score, so it is left out. Only one of the
  // two unmatched candidates becomes a target.
  candidates_.PushBack(
      Candidate({200, 10, 21, 21}, 0.5f, Face(210, 20, 24, 32, 1.0f)));
  Match();
  ASSERT_EQ(Ids(&tracker_), (std::vector<int32_t>{0, 1}));
  // The target (0.99) meets a candidate of 0.9: case 3, replaced.
  EXPECT_EQ(targets().at(0).get(), candidates_[1].get());
  // The x of 50 identifies the first candidate, now stored under the next id. Matching goes by
  // overlap, so it does not matter that the candidate for target 0 was second in the list.
  EXPECT_EQ(targets().at(1)->object.detection.x, 50);
}

TEST_F(MatchingTest, MoreTargetsThanCandidates) {
  PlaceTarget(&tracker_, {10, 10, 21, 21}, 0.9f);
  PlaceTarget(&tracker_, {100, 100, 21, 21}, 0.9f);
  PlaceTarget(&tracker_, {200, 10, 21, 21}, 0.7f);
  // One candidate for three targets: the assignment can give it to one only, and the exact overlap
  // with target 1 makes that the cheapest pairing. The other two rows end without an accepted
  // match and count a miss.
  candidates_.PushBack(Candidate({100, 100, 21, 21}, 0.9f));
  Match();
  // Target 0 counts a miss, 1 is replaced, 2 (below keep_score) goes.
  ASSERT_EQ(Ids(&tracker_), (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(targets().at(0)->misses, 1);
  EXPECT_EQ(targets().at(1).get(), candidates_[0].get());
}

TEST(VisualTrackerUpdateTest, TheThreeOutcomesOfAMatch) {
  enum Outcome { kRemoved, kKeepsItsPlace, kReplaced };
  struct Case {
    const char* name;
    float candidate_score, target_score;
    Outcome outcome;
  };
  // The outcomes are decided in turn. Both scores below 0.75 removes the target. Otherwise a
  // target above 0.95 that meets a candidate below 0.9 keeps its place. Any other pair replaces
  // the target, even with a weaker candidate: 0.7 against 0.75 fails the first two conditions, so
  // the target ends up with a score of 0.7.
  const Case kCases[] = {
      {"both below keep_score", 0.7f, 0.74f, kRemoved},
      {"a carried score of 0 with a weak target", 0.0f, 0.5f, kRemoved},
      {"a weak candidate, a target at keep_score", 0.7f, 0.75f, kReplaced},
      {"a weak candidate, a confident target", 0.7f, 0.96f, kKeepsItsPlace},
      {"a score of 0 with a confident target", 0.0f, 0.99f, kKeepsItsPlace},
      {"a candidate just below initial_score", 0.8999f, 0.96f,
       kKeepsItsPlace},
      // Keeping its place needs a target score above 0.95.
      {"a target of exactly 0.95", 0.85f, 0.95f, kReplaced},
      {"a candidate at initial_score", 0.9f, 0.99f, kReplaced},
      {"a weak target, a good candidate", 0.9f, 0.5f, kReplaced},
  };
  for (const Case& c : kCases) {
    VisualTracker tracker;
    const Object tracked =
        Face(100.5f, 80.25f, 24, 32, 2.0f, {Landmark(90, 70)});
    const SharedPtr<VisualTarget> target =
        PlaceTarget(&tracker, {80, 60, 30, 40}, c.target_score, tracked);
    // Only the landmark windows are built. SetTrackingWindow would overwrite the window placed by
    // hand, which the checks below use to tell the target's place from the candidate's.
    target->SetLandmarkWindows();
    // Set to 1 so that the outcomes differ here as well: a target that keeps its place keeps its
    // miss, while a replacing candidate starts at 0.
    target->misses = 1;
    const Object detection =
        Face(103.75f, 77.5f, 24, 32, 2.5f, {Landmark(95, 66), Landmark(99, 70)});
    Candidates candidates;
    candidates.PushBack(Candidate({82, 58, 30, 40}, c.candidate_score,
                                  detection));
    VisualTrackerPeer::UpdateTarget(&tracker, candidates, 0, 0);
    const Targets& targets = VisualTrackerPeer::targets(&tracker);
    switch (c.outcome) {
      case kRemoved:
        EXPECT_TRUE(targets.empty()) << c.name;
        break;
      case kKeepsItsPlace: {
        ASSERT_EQ(targets.size(), 1u) << c.name;
        const VisualTarget& kept = *targets.at(0);
        // The target itself stays in the map and only its face data is exchanged, so whoever
        // shares the target sees the new data.
        EXPECT_EQ(&kept, target.get()) << c.name;
        EXPECT_EQ(kept.score, c.target_score) << c.name;
        EXPECT_EQ(kept.tracking_window, (Rect{80, 60, 30, 40})) << c.name;
        EXPECT_EQ(kept.misses, 1) << c.name;
        // The detection brought two landmarks, but the single landmark window of the target
        // remains. In this outcome the windows belong to the tracked place and are not rebuilt
        // from the new list.
        EXPECT_EQ(kept.landmark_windows.size(), 1u) << c.name;
        // The detection's data at the target's place: its centre, its
        // landmarks moved by the change truncated (-3.25, 2.75 -> -3, 2).
        EXPECT_EQ(kept.object.detection.x, 100.5f) << c.name;
        EXPECT_EQ(kept.object.detection.y, 80.25f) << c.name;
        // The scale comes from the detection, 2.5 instead of the target's 2.0. The target keeps
        // only the centre of its box, not its size.
        EXPECT_EQ(kept.object.detection.scale_factor, 2.5f) << c.name;
        ASSERT_EQ(kept.object.primary_landmarks().size(), 2) << c.name;
        EXPECT_EQ(kept.object.primary_landmarks()[0].x, 92) << c.name;
        EXPECT_EQ(kept.object.primary_landmarks()[0].y, 68) << c.name;
        EXPECT_EQ(kept.object.primary_landmarks()[1].x, 96) << c.name;
        // The caller's detection is not moved.
        EXPECT_EQ(detection.primary_landmarks()[0].x, 95) << c.name;
        break;
      }
      case kReplaced: {
        ASSERT_EQ(targets.size(), 1u) << c.name;
        const VisualTarget& replaced = *targets.at(0);
        // The candidate object itself moves into the map and takes over id 0, so the face is still
        // known by the same id although all its data is new.
        EXPECT_EQ(&replaced, candidates[0].get()) << c.name;
        EXPECT_EQ(replaced.id, 0) << c.name;
        EXPECT_EQ(replaced.misses, 0) << c.name;
        EXPECT_EQ(replaced.score, c.candidate_score) << c.name;
        EXPECT_EQ(replaced.tracking_window, (Rect{82, 58, 30, 40})) << c.name;
        EXPECT_EQ(replaced.object.detection.x, 103.75f) << c.name;
        break;
      }
    }
  }
}

TEST(VisualTrackerUpdateTest, MissTarget) {
  struct Case {
    const char* name;
    float score;
    int32_t misses_before;
    int32_t max_misses;
    bool stays;
  };
  // The miss is counted first and then compared with the limit. With a limit of 2, the second miss
  // makes 2 and removes the target. Limits of 1 and 0 behave alike, since the first miss already
  // reaches both.
  const Case kCases[] = {
      {"a first miss", 0.9f, 0, 2, true},
      {"the second miss", 0.9f, 1, 2, false},
      {"below keep_score", 0.7f, 0, 2, false},
      {"at keep_score", 0.75f, 0, 2, true},
      {"one miss allowed", 0.99f, 0, 1, false},
      {"no misses allowed", 0.99f, 0, 0, false},
      {"many allowed", 0.9f, 5, 7, true},
  };
  for (const Case& c : kCases) {
    VisualTrackerParameters parameters;
    parameters.max_misses = c.max_misses;
    VisualTracker tracker(parameters);
    const SharedPtr<VisualTarget> target =
        PlaceTarget(&tracker, {0, 0, 10, 10}, c.score);
    target->misses = c.misses_before;
    // True means that the target was found, also when this miss removed it. Callers learn of a
    // removal from the map and not from the return value.
    EXPECT_TRUE(VisualTrackerPeer::MissTarget(&tracker, 0)) << c.name;
    EXPECT_EQ(VisualTrackerPeer::targets(&tracker).size(), c.stays ? 1u : 0u)
        << c.name;
    if (c.stays) {
      // The test holds its own share of the target, so it can be read independently of the map.
      EXPECT_EQ(target->misses, c.misses_before + 1) << c.name;
    }
    // Id 1 was not handed out, so there is nothing to count and the result is false, whether or
    // not target 0 is still there.
    EXPECT_FALSE(VisualTrackerPeer::MissTarget(&tracker, 1)) << c.name;
  }
}

// The face with a 64 x 64 tracking window of the moving-block test, moved
// by (dx, dy), with two landmarks.
Object NativeFace(int32_t dx, int32_t dy) {
  // Box and landmarks move by the same whole pixels as the block, so a face built for a frame lies
  // on the same texture as in every other frame.
  return Face(200.5f + dx, 160 + dy, 34, 36, 3.0f,
              {Landmark(180 + dx, 140 + dy), Landmark(215 + dx, 140 + dy)});
}

TEST(VisualTrackerCarryTest, CarriesADetectionToTheLatestFrame) {
  const MovingBlock scene;
  const Matrix<float> earlier = scene.Frame(4, 3);
  VisualTracker tracker;
  // A Reset without detections only stores the latest frame. The block lies (8, 6) further here
  // than in the earlier frame, and that is the motion the carry has to find.
  tracker.Reset(scene.Frame(12, 9), ArrayList<Object>());
  const Object detection = NativeFace(4, 3);
  SharedPtr<VisualTarget> candidate;
  VisualTrackerPeer::CarryCandidate(&tracker, detection, earlier, &candidate);
  ASSERT_FALSE(candidate.is_null());
  // The same detection with windows computed but not carried: it supplies the starting place for
  // the tracking window and the expected landmark windows.
  VisualTarget unmoved(detection, MovingBlock::kFrameWidth,
                       MovingBlock::kFrameHeight);
  unmoved.SetTrackingWindow();
  // The candidate is returned without being inserted, so it has no id yet. It gets one only by
  // replacing a target.
  EXPECT_EQ(candidate->id, -1);
  EXPECT_GT(candidate->score, 0.8f);
  const DetectedObject& box = candidate->object.detection;
  EXPECT_NEAR(box.x, detection.detection.x + 8, 1.0f);
  EXPECT_NEAR(box.y, detection.detection.y + 6, 1.0f);
  EXPECT_NEAR(candidate->tracking_window.x, unmoved.tracking_window.x + 8, 1);
  EXPECT_NEAR(candidate->tracking_window.y, unmoved.tracking_window.y + 6, 1);
  // The landmarks move with the face box by whole pixels; their windows stay
  // in the detection's frame.
  const int32_t dx = static_cast<int32_t>(box.x - detection.detection.x);
  // The landmarks follow the box's own change, truncated to whole pixels, and not the block's true
  // motion. An error of the registration therefore shifts both alike, and the exact comparison
  // below holds.
  const int32_t dy = static_cast<int32_t>(box.y - detection.detection.y);
  const ArrayList<DetectedObject>& landmarks =
      candidate->object.primary_landmarks();
  ASSERT_EQ(landmarks.size(), 2);
  for (int32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(landmarks[i].x, detection.primary_landmarks()[i].x + dx);
    EXPECT_EQ(landmarks[i].y, detection.primary_landmarks()[i].y + dy);
    EXPECT_EQ(candidate->landmark_windows.at(i).window,
              unmoved.landmark_windows.at(i).window);
  }
  // 180 + 4 is the first landmark's x before the carry. The candidate began with a copy of this
  // face, so the value shows that the caller's list was not moved along with the candidate's.
  EXPECT_EQ(detection.primary_landmarks()[0].x, 184);
}

TEST(VisualTrackerCarryTest, OnlyAScoreAboveCarryScoreMoves) {
  const MovingBlock scene;
  const Matrix<float> earlier = scene.Frame(4, 3);
  const Matrix<float> latest = scene.Frame(12, 9);
  const Object detection = NativeFace(4, 3);
  VisualTarget unmoved(detection, MovingBlock::kFrameWidth,
                       MovingBlock::kFrameHeight);
  unmoved.SetTrackingWindow();
  // The score the tracker's registration gives this carry.
  FourierMellinRegistration registration(0, 64, true, 0.5f, 0.25f);
  // The registration moves this window in place, so it starts as a copy and afterwards holds the
  // place a successful carry should reach.
  Rect window = unmoved.tracking_window;
  float score, scale, angle;
  FourierMellinRegistration::Shift shift;
  ASSERT_TRUE(registration.Register(earlier, latest, true, true, true,
                                    &window, &score, &scale, &angle, &shift));
  // If the window had not moved, the two cases below would expect the same place and could not
  // tell a carried candidate from one left alone.
  ASSERT_NE(window, unmoved.tracking_window);
  struct Case {
    const char* name;
    float carry_score;
    bool moves;
  };
  // A candidate moves only when its score is strictly above the setting. The next float towards
  // zero is the highest setting that still lets this score through, so the pair pins the limit to
  // a single step.
  const Case kCases[] = {
      {"carry_score equal to the score", score, false},
      {"carry_score just below it", std::nextafter(score, 0.0f), true},
  };
  for (const Case& c : kCases) {
    VisualTrackerParameters parameters;
    parameters.carry_score = c.carry_score;
    VisualTracker tracker(parameters);
    tracker.Reset(latest, ArrayList<Object>());
    SharedPtr<VisualTarget> candidate;
    VisualTrackerPeer::CarryCandidate(&tracker, detection, earlier,
                                      &candidate);
    // The score is kept in both cases, also when the face stays where it was. Matching needs it
    // later to judge the candidate, so a refused carry is not reported as 0.
    EXPECT_EQ(candidate->score, score) << c.name;
    EXPECT_EQ(candidate->tracking_window,
              c.moves ? window : unmoved.tracking_window)
        << c.name;
    EXPECT_EQ(candidate->object.detection.x != detection.detection.x, c.moves)
        << c.name;
    EXPECT_EQ(candidate->object.primary_landmarks()[0].x !=
                  detection.primary_landmarks()[0].x,
              c.moves)
        << c.name;
  }
}

TEST(VisualTrackerCarryTest, FailedCarriesKeepTheDetectionsPlace) {
  struct Case {
    const char* name;
    Matrix<float> earlier;
    bool reset;  // else no previous frame at all
  };
  const MovingBlock scene;
  const Case kCases[] = {
      {"from an empty frame", Matrix<float>(Rect{0, 0, 0, 0}), true},
      {"from a frame without rows", Matrix<float>(Rect{0, 0, 40, 0}), true},
      {"from a constant frame",
       ConstantFrame(MovingBlock::kFrameWidth, MovingBlock::kFrameHeight, 0),
       true},
      {"before any Reset", scene.Frame(0, 0), false},
  };
  const Object detection = NativeFace(0, 0);
  for (const Case& c : kCases) {
    VisualTracker tracker;
    // Without this Reset the tracker has no frame to register into. A carry must then fail in the
    // same way as one out of an empty or constant frame.
    if (c.reset) tracker.Reset(scene.Frame(3, 2), ArrayList<Object>());
    SharedPtr<VisualTarget> candidate;
    VisualTrackerPeer::CarryCandidate(&tracker, detection, c.earlier,
                                      &candidate);
    // Sized by the earlier frame, because the candidate's windows are clipped to the frame its
    // detection was found in. For the frames without pixels this gives a different window from
    // that of the full frame.
    VisualTarget unmoved(detection, c.earlier.width(), c.earlier.height());
    unmoved.SetTrackingWindow();
    // No transform was accepted, so the score is 0. That is not above carry_score, and box and
    // window stay. The candidate is still handed back, so a failed carry does not lose the
    // detection.
    EXPECT_EQ(candidate->score, 0.0f) << c.name;
    EXPECT_EQ(candidate->tracking_window, unmoved.tracking_window) << c.name;
    EXPECT_EQ(candidate->object.detection.x, detection.detection.x) << c.name;
    EXPECT_EQ(candidate->frame_width, c.earlier.width()) << c.name;
  }
}

TEST(VisualTrackerAssociateTest, DetectionsOfAnEarlierFrameMeetTheirTarget) {
  // The tracker follows the block to (12, 9) while a detection of the frame
  // at (4, 3) is made; associated, it is carried to (12, 9) and replaces
  // the target under the target's id.
  const MovingBlock scene;
  VisualTracker tracker;
  tracker.Reset(scene.Frame(0, 0), List({NativeFace(0, 0)}));
  float min_score, max_score;
  ArrayList<Object> out;
  for (int32_t k = 1; k <= 3; ++k) {
    // Three steps of (4, 3) bring the target and the stored frame to (12, 9), so the detection
    // made at (4, 3) is two steps behind when it is associated.
    ASSERT_TRUE(tracker.Track(scene.Frame(4 * k, 3 * k), k, &min_score,
                              &max_score, &out));
  }
  ASSERT_EQ(out.size(), 1);
  Object detection = NativeFace(4, 3);
  // The confidence marks the detection's data: reading 7 from the tracker later shows that the
  // match was accepted and the target's old data replaced.
  detection.detection.confidence = 7.0f;
  EXPECT_TRUE(tracker.Associate(scene.Frame(4, 3), true, List({detection})));
  ASSERT_EQ(Ids(&tracker), (std::vector<int32_t>{0}));
  tracker.GetObjects(&out);
  ASSERT_EQ(out.size(), 1);
  EXPECT_EQ(out[0].detection.confidence, 7.0f);
  // The place expected is that of the latest frame, 12 and 9 from the start, although the
  // detection was made at 4 and 3. Without the carry the box would be 8 columns and 6 rows behind.
  EXPECT_NEAR(out[0].detection.x, 200.5f + 12, 1.0f);
  EXPECT_NEAR(out[0].detection.y, 160 + 9, 1.0f);
  const VisualTarget& target = *VisualTrackerPeer::targets(&tracker).at(0);
  EXPECT_EQ(target.misses, 0);
  EXPECT_GE(target.score, 0.9f);
}

TEST(VisualTrackerAssociateTest, DetectionsOfTheLatestFrame) {
  // A detection on the target and one elsewhere: the first refreshes the
  // target, the second becomes a new one.
  const MovingBlock scene;
  VisualTracker tracker;
  tracker.Reset(scene.Frame(0, 0), List({NativeFace(0, 0)}));
  float min_score, max_score;
  ArrayList<Object> out;
  ASSERT_TRUE(tracker.Track(scene.Frame(4, 3), 1, &min_score, &max_score,
                            &out));
  Object refreshed = NativeFace(4, 3);
  refreshed.detection.confidence = 3.0f;
  // With the flag false the detections are taken where they are and nothing is registered, so
  // their coordinates can be compared exactly below. The one elsewhere stands first in the list,
  // to show that the target keeps id 0 by overlap and not by list order.
  EXPECT_TRUE(tracker.Associate(
      scene.Frame(4, 3), false,
      List({Face(330, 250, 24, 32, 2.0f), refreshed})));
  EXPECT_EQ(Ids(&tracker), (std::vector<int32_t>{0, 1}));
  tracker.GetObjects(&out);
  ASSERT_EQ(out.size(), 2);
  EXPECT_EQ(out[0].detection.confidence, 3.0f);
  // 200.5 + 4, the detection's own centre. The box that Track had estimated for this frame is
  // gone, because a candidate at initial_score replaces the target whatever the target scores.
  EXPECT_EQ(out[0].detection.x, 204.5f);
  EXPECT_EQ(out[1].detection.x, 330);
  // The second face overlaps no target, and its candidate is strong enough for add_score, so it
  // becomes target 1 and starts at initial_score.
  EXPECT_EQ(VisualTrackerPeer::targets(&tracker).at(1)->score, 0.9f);
}

}  // namespace
}  // namespace velmorra
