/*
 * Exercises a lattice of face tracks in three groups: the bookkeeping of frames, tracks and nodes,
 * the matching of tracks to detections, and the merging of track fragments. The tests build
 * synthetic 24 x 32 faces, feed them through AddFrame followed by StartTrack, ExtendTrack or
 * CoastTrack, and then read back nodes, states and ids. A frame has to be added before a track can
 * get a node in it, so the order of calls in each test matters. The association tests mostly skip
 * the lattice and work on hand-made candidates. The death tests expect the process to exit with
 * code 1 and a given log line.
 */
#include "core/tracking/lattice/lattice.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/tracking/lattice/lattice_track.h"
#include "core/tracking/tracked_object.pb.h"
#include "core/types/geometry/polygon.h"
#include "gtest/gtest.h"
#include "testing/log_capture.h"
#include "testing/polygon_area.h"

namespace velmorra {
namespace {

constexpr int32_t LOW = proto::TrackedObject::LOW;
constexpr int32_t HIGH = proto::TrackedObject::HIGH;

// The face-unlock blocks with the tracker's defaults: motion category 0,
// configuration 0, no thumbnails, smoothing and merging off, unlimited
// history.
TrackingParameters Parameters() {
  TrackingParameters p;
  p.max_track_history = -1;
  p.visual_instances = TrackingParameters::VisualInstanceDefaults(0);
  p.configuration = TrackingParameters::ConfigurationDefaults(0);
  p.motion = TrackingParameters::MotionDefaults(0);
  // StartTrack and ExtendTrack both check that this is off. With it on, every test that starts a
  // track would exit, as TheThreeChecks shows.
  p.motion.perform_orientation_tracking = false;
  p.smoothing = TrackingParameters::SmoothingDefaults(0);
  p.merging = TrackingParameters::MergeDefaults(0);
  return p;
}

// A detected face of window 24 x 32 at `scale` around (x, y), its tracked
// object a plain copy of the detection (as the tracker hands them on).
Object Face(float x, float y, float confidence = 6.3f, float scale = 1.0f) {
  Object object;
  object.detection.x = x;
  object.detection.y = y;
  object.detection.scale_factor = scale;
  object.detection.confidence = confidence;
  object.detection.classification_window_width = 24;
  object.detection.classification_window_height = 32;
  // Built last because it is made from the detection, so the position, scale, confidence and
  // window must already be filled in.
  object.tracked_object = TrackedObject(object.detection);
  return object;
}

std::vector<int32_t> Ids(const std::list<LatticeTrack>& tracks) {
  std::vector<int32_t> ids;
  for (const LatticeTrack& track : tracks) ids.push_back(track.id);
  return ids;
}

// --- Frames, tracks and nodes ---

// A started track of the stationary face at (40, 50) over `frames`.
void AddTrack(Lattice* lattice, const std::vector<int32_t>& frames,
              float x = 40.0f) {
  const TrackingParameters p = Parameters();
  // Holds the id of the new track once the first frame has started it; the later frames extend by
  // that id. The id cannot be assumed, as the lattice may already have handed out others.
  int32_t id = -1;
  for (size_t k = 0; k < frames.size(); ++k) {
    lattice->AddFrame(frames[k]);
    if (k == 0) {
      lattice->StartTrack(Face(x, 50.0f), p);
      // A new track goes to the end of the active list, so back() is the one just started.
      id = lattice->active_tracks().back().id;
    } else {
      lattice->ExtendTrack(id, Face(x, 50.0f), p);
    }
  }
}


// Takes one confident and one weak face through a start, then extends the first and tries to coast
// the second. Only the confident track may end up with a node in the second frame.
TEST(LatticeTest, StartExtendAndCoastMakeNodes) {
  Lattice lattice;
  const TrackingParameters p = Parameters();
  lattice.AddFrame(5);
  lattice.StartTrack(Face(40.0f, 50.0f), p);
  lattice.StartTrack(Face(100.0f, 50.0f, 0.5f), p);
  ASSERT_EQ(Ids(lattice.active_tracks()), (std::vector<int32_t>{0, 1}));
  const SharedArray<Object> current = lattice.GetCurrentObjects();
  ASSERT_EQ(current.size(), 2u);
  // 6.3 + 1.0 starts at once: L = 7.3, T = 2 L^3.
  EXPECT_EQ(current[0].tracked_object.track_id, 0);
  EXPECT_EQ(current[0].tracked_object.frame_num, 5);
  EXPECT_EQ(current[0].tracked_object.confidence_level, HIGH);
  EXPECT_NEAR(current[0].tracked_object.track_confidence,
              2.0 * 7.3 * 7.3 * 7.3, 1e-2);
  // 0.5 + 1.0 meets only the first start criterion.
  EXPECT_EQ(current[1].tracked_object.confidence_level, LOW);
  // A track that has not met both start criteria still exists and holds a node, but its state is
  // not started. That is what denies it a coasted node further down.
  EXPECT_FALSE(lattice.active_tracks().back().state.started);

  // From here the nodes of frame 5 are the previous ones. Track 0 gets a node in frame 6 by
  // extension, while track 1 gets no detection at all.
  lattice.AddFrame(6);
  lattice.ExtendTrack(0, Face(40.0f, 50.0f), p);
  lattice.ExtendTrack(7, Face(1.0f, 1.0f), p);  // no such track: nothing
  const SharedArray<SharedPtr<LatticeNode>> previous =
      lattice.GetPreviousNodes(true);
  // Extending track 0 does not change this list: it still holds the frame 5 nodes of both tracks,
  // with track 1 at index 1.
  ASSERT_EQ(previous.size(), 2u);
  // The unstarted track is not coasted.
  lattice.CoastTrack(previous[1], p);
  ASSERT_EQ(lattice.GetCurrentNodes().size(), 1u);
  const Object extended = lattice.GetCurrentObjects()[0];
  EXPECT_EQ(extended.tracked_object.track_id, 0);
  // The face has not moved, so whatever the motion model makes of the two equal positions must
  // come back as the same place, up to rounding.
  EXPECT_NEAR(extended.tracked_object.x, 40.0f, 1e-4);
  EXPECT_NEAR(extended.tracked_object.y, 50.0f, 1e-4);
  EXPECT_NEAR(extended.tracked_object.scale_factor, 1.0f, 1e-6);

  Object out = Face(0.0f, 0.0f);
  EXPECT_EQ(lattice.GetTrack(0, &out), 0u);
  EXPECT_EQ(out.tracked_object.frame_num, 6);
  // For an id without a track the passed object must stay as it was, so its x is still 3.
  Object untouched = Face(3.0f, 4.0f);
  EXPECT_EQ(lattice.GetTrack(44, &untouched), 44u);
  EXPECT_EQ(untouched.tracked_object.x, 3.0f);
  EXPECT_TRUE(lattice.HasActiveTrack(1));
  EXPECT_FALSE(lattice.HasActiveTrack(2));
}

// With a single frame there is nothing before the current one, so both forms of GetPreviousNodes
// give an empty array. The second frame turns the node of frame 0 into a previous node.
TEST(LatticeTest, PreviousNodesAfterTheFirstAndSecondFrame) {
  Lattice lattice;
  const TrackingParameters p = Parameters();
  EXPECT_EQ(lattice.GetCurrentNodes().size(), 0u);
  lattice.AddFrame(0);
  lattice.StartTrack(Face(40.0f, 50.0f), p);
  EXPECT_EQ(lattice.GetPreviousNodes(true).size(), 0u);
  EXPECT_EQ(lattice.GetPreviousNodes(false).size(), 0u);
  lattice.AddFrame(1);
  const SharedArray<SharedPtr<LatticeNode>> previous =
      lattice.GetPreviousNodes(true);
  ASSERT_EQ(previous.size(), 1u);
  EXPECT_EQ(previous[0]->frame_number(), 0);
  EXPECT_EQ(previous[0]->node_number, 0);
}

// An extension that ends the track updates its state but adds no node. The track stays in the
// active list, marked as ended, with only its starting node.
TEST(LatticeTest, EndingExtensionLeavesNoNode) {
  Lattice lattice;
  TrackingParameters p = Parameters();
  lattice.AddFrame(0);
  lattice.StartTrack(Face(40.0f, 50.0f), p);
  // Every update after the start ends the track.
  p.motion.end_confidence = 1e9f;
  // Both limits have to be raised, since a track ends on low confidence only when the latest
  // weight and the track confidence are both below their limits.
  p.motion.end_track_confidence = 1e9f;
  lattice.AddFrame(1);
  lattice.ExtendTrack(0, Face(41.0f, 50.0f), p);
  const LatticeTrack& track = lattice.active_tracks().front();
  EXPECT_TRUE(track.state.ended);
  EXPECT_EQ(track.nodes.size(), 1u);
  EXPECT_EQ(lattice.GetCurrentNodes().size(), 0u);
  // The model and state keep the update.
  EXPECT_EQ(track.state.motion_model.latest_weight(), 7.3f);
  // Frame 1 is now the previous frame and got no node, so there is nothing to extend or coast
  // from.
  lattice.AddFrame(2);
  EXPECT_EQ(lattice.GetPreviousNodes(true).size(), 0u);
}

// A missed frame is filled with the position that the motion model predicts. The face moves one
// pixel a frame, x = 40, 41, 42, so the prediction differs from a plain copy of the last node.
TEST(LatticeTest, CoastedNodeIsThePrediction) {
  Lattice lattice;
  const TrackingParameters p = Parameters();
  lattice.AddFrame(0);
  Object first = Face(40.0f, 50.0f);
  first.templates.PushBack(RecognitionTemplate());
  lattice.StartTrack(first, p);
  for (int32_t f = 1; f <= 2; ++f) {
    lattice.AddFrame(f);
    lattice.ExtendTrack(0, Face(40.0f + f, 50.0f), p);
  }
  lattice.AddFrame(3);
  const SharedArray<SharedPtr<LatticeNode>> previous =
      lattice.GetPreviousNodes(true);
  ASSERT_EQ(previous.size(), 1u);
  const LatticeTrack& track = lattice.active_tracks().front();
  // Evaluated one frame past the newest update, and read before the coast so that it comes from
  // the same fit the coast starts from.
  const float predicted_x =
      track.state.motion_model.fit(MotionModel::kX).Evaluate(1.0f);
  lattice.CoastTrack(previous[0], p);
  ASSERT_EQ(lattice.GetCurrentNodes().size(), 1u);
  const Object coasted = lattice.GetCurrentObjects()[0];
  EXPECT_EQ(coasted.tracked_object.x, predicted_x);
  // A coasted node enters with weight 0.01, and the stored confidence is that weight less the
  // offset of 1.0, here -0.99. It is the reverse of a detection, where 6.3 becomes the weight 7.3.
  EXPECT_EQ(coasted.tracked_object.confidence, 0.01f - 1.0f);
  // Any missed frame forces the level down to LOW, although the track had reached HIGH.
  EXPECT_EQ(coasted.tracked_object.confidence_level, LOW);
  EXPECT_EQ(coasted.tracked_object.frame_num, 3);
  EXPECT_EQ(coasted.tracked_object.track_id, 0);
  EXPECT_EQ(coasted.templates.size(), 0);
  EXPECT_EQ(track.state.missed_frames, 1);
}

// Pins the number of frames without a node after which a track finishes, and what is left of the
// frames once finished tracks are cleared.
TEST(LatticeTest, FinishingByUnsignedGapAndClearing) {
  Lattice lattice;
  TrackingParameters p = Parameters();
  // Nothing happens without frames, even with on_line.
  p.configuration.on_line = true;
  lattice.FinishTracks(true, p);
  p.configuration.on_line = false;

  // Three frames whose every node belongs to tracks that will finish.
  AddTrack(&lattice, {0, 1, 2});
  lattice.AddFrame(3);
  lattice.StartTrack(Face(90.0f, 50.0f), p);
  // Track 0 last has a node in frame 2 and track 1 in frame 3, so the gaps are 151 and 150. Only
  // the gap of 151 finishes a track.
  lattice.AddFrame(153);
  lattice.FinishTracks(false, p);
  EXPECT_EQ(Ids(lattice.active_tracks()), (std::vector<int32_t>{1}));
  // Now the gap of track 1 is 151 as well, and it leaves the active list too.
  lattice.AddFrame(154);
  lattice.FinishTracks(false, p);
  EXPECT_EQ(Ids(lattice.active_tracks()), std::vector<int32_t>{});
  // Track 0 is kept (confirmed, three nodes); track 1 of one node is not.
  EXPECT_EQ(Ids(lattice.finished_tracks()), std::vector<int32_t>{0});
  // Frames 0, 1, 2, 3, 153 and 154 are all still there: finishing tracks does not remove frames,
  // clearing does.
  EXPECT_EQ(lattice.frames().size(), 6u);
  lattice.ClearFinishedTracks();
  // Every frame is empty now, the current ones too.
  EXPECT_EQ(lattice.frames().size(), 0u);
  EXPECT_EQ(lattice.finished_tracks().size(), 0u);

  // A frame number below the newest node's makes the unsigned gap huge.
  lattice.AddFrame(10);
  lattice.StartTrack(Face(40.0f, 50.0f), p);
  // The gap is 9 - 10, which as an unsigned 32-bit number is 4294967295 and far beyond the limit.
  lattice.AddFrame(9);
  lattice.FinishTracks(false, p);
  EXPECT_EQ(lattice.active_tracks().size(), 0u);
}

// Trimming the history takes nodes out of their frames as well as out of their tracks. Frames
// emptied in this way at the front go on the next clear, while a frame that still holds nodes
// stops the removal.
TEST(LatticeTest, ClearingDropsOnlyLeadingEmptyFrames) {
  Lattice lattice;
  const TrackingParameters p = Parameters();
  AddTrack(&lattice, {0, 1, 2});
  lattice.AddFrame(3);
  lattice.StartTrack(Face(90.0f, 50.0f), p);
  lattice.ExtendTrack(0, Face(40.0f, 50.0f), p);
  TrackingParameters history = p;
  // Only this copy limits the history, so the frames before it were built with unlimited history.
  history.max_track_history = 1;
  lattice.FinishTracks(false, history);
  // History 1: each active track holds its newest node only.
  for (const LatticeTrack& track : lattice.active_tracks()) {
    EXPECT_EQ(track.nodes.size(), 1u);
  }
  lattice.ClearFinishedTracks();
  // The first three frames lost their nodes to the trimming.
  ASSERT_EQ(lattice.frames().size(), 1u);
  EXPECT_EQ(lattice.frames().front().frame_number, 3);
}

// Checks what a track record carries, then that finished tracks are dropped when discarding is
// switched on.
TEST(LatticeTest, DiscardFinishedTracksAndRecords) {
  Lattice lattice;
  TrackingParameters p = Parameters();
  AddTrack(&lattice, {0, 1, 2});
  // A limit of 2 is enough here: the track holds no distributed object yet, so there is room
  // without dropping one.
  lattice.FindActiveTrack(0)->AppendDistributedObject(DistributedObject(), 2,
                                                      [] {
                                                        TrackingParameters q;
                                                        q.max_distributed_objects = 2;
                                                        return q;
                                                      }());
  const SharedArray<TrackRecord> active = lattice.GetActiveTracks();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].id, 0);
  ASSERT_EQ(active[0].objects.size(), 3);
  EXPECT_EQ(active[0].objects[2].tracked_object.frame_num, 2);
  EXPECT_EQ(active[0].distributed_objects.size(), 1);
  // The record shares the track's visual-instance list.
  EXPECT_EQ(active[0].visual_instances.buffer().get(),
            lattice.active_tracks().front().visual_instances.buffer().get());

  // With true as the first argument a track finishes without any gap: its newest node is in the
  // current frame, 2.
  lattice.FinishTracks(true, p);
  EXPECT_EQ(lattice.GetFinishedTracks().size(), 1u);
  p.discard_finished_tracks = true;
  lattice.AddFrame(3);
  lattice.StartTrack(Face(40.0f, 50.0f), p);
  // Discarding also drops track 0, which an earlier call had finished and kept. No nodes are left
  // then, so all the frames go too.
  lattice.FinishTracks(true, p);
  EXPECT_EQ(lattice.GetFinishedTracks().size(), 0u);
  EXPECT_EQ(lattice.frames().size(), 0u);
}

using LatticeDeathTest = ::testing::Test;

// Each EXPECT_EXIT runs its statement in a child process, so the lattice here does not change.
// That is why the first real StartTrack still yields track 0 and the later calls can rely on it.
TEST(LatticeDeathTest, TheThreeChecks) {
  Lattice lattice;
  TrackingParameters p = Parameters();
  lattice.AddFrame(0);
  TrackingParameters orientation = p;
  orientation.motion.perform_orientation_tracking = true;
  EXPECT_EXIT(lattice.StartTrack(Face(40.0f, 50.0f), orientation),
              ::testing::ExitedWithCode(1),
              testing::LogLinePattern(
                  "lattice.cc",
                  "Check failed: !params.motion.perform_orientation_tracking") +
                  "\n");
  lattice.StartTrack(Face(40.0f, 50.0f), p);
  lattice.AddFrame(1);
  EXPECT_EXIT(lattice.ExtendTrack(0, Face(40.0f, 50.0f), orientation),
              ::testing::ExitedWithCode(1),
              testing::LogLinePattern(
                  "lattice.cc",
                  "Check failed: !params.motion.perform_orientation_tracking") +
                  "\n");
  // The same setting went through without a check in FinishingByUnsignedGapAndClearing, where the
  // lattice had no frames. Here it has two, so the check is reached.
  TrackingParameters on_line = p;
  on_line.configuration.on_line = true;
  EXPECT_EXIT(lattice.FinishTracks(false, on_line),
              ::testing::ExitedWithCode(1),
              testing::LogLinePattern("lattice.cc",
                                      "Check failed: !params.configuration.on_line") +
                  "\n");
  TrackingParameters history = p;
  // The value -1 stands for unlimited history and is let through, so a different negative number
  // is needed to fail the check.
  history.max_track_history = -2;
  EXPECT_EXIT(lattice.FinishTracks(false, history),
              ::testing::ExitedWithCode(1),
              testing::LogLinePattern("lattice.cc",
                                      "Check failed: max_track_history>0 -2>0") +
                  "\n");
}

// --- Association ---

// A candidate by hand: the 24 x 32 window at (x, y), turned by `roll`.
AssociationCandidate Candidate(float x, float y, float log_scale = 0.0f,
                               float confidence = 0.0f, float yaw = 0.0f,
                               float roll = 0.0f) {
  // The outline is taken at scale 1 whatever log_scale says, and yaw does not enter it. A test can
  // therefore change log scale or yaw and still have identical outlines, which leaves the gate
  // under test as the only difference.
  DetectedObject d;
  d.x = x;
  d.y = y;
  d.scale_factor = 1.0f;
  d.set_roll(roll);
  AssociationCandidate c;
  c.outline = d.GetWindowPolygon(-1.0f);
  c.log_scale = log_scale;
  c.confidence = confidence;
  c.yaw = yaw;
  c.roll = roll;
  return c;
}

float Cost(const AssociationCandidate& t, const AssociationCandidate& d,
           bool weight = true) {
  // The last three numbers are the gates for log scale, yaw and roll. A rejected pair costs 1.0
  // and an accepted one costs less than zero, so a lower cost is a better match.
  return AssociationCost(0.3f, 4.0f, 60.0f, 90.0f, t, d, weight);
}

// The cost is minus the square root of intersection over union. When both confidences are positive
// it is multiplied by the root of their product, so 2 and 8 give a factor of 4.
TEST(AssociationTest, CostIsTheRootOfTheOverlap) {
  // Roll 0: a 24 x 32 rectangle moved by 6 shares 18 x 32.
  const float shared = 18.0f * 32.0f;
  // 576 / (192 + 768) = 0.6, so the cost is about -0.775.
  const float iou = shared / ((768.0f - shared) + 768.0f);
  EXPECT_FLOAT_EQ(Cost(Candidate(50, 50), Candidate(56, 50)), -std::sqrt(iou));
  EXPECT_FLOAT_EQ(Cost(Candidate(50, 50, 0, 2.0f), Candidate(56, 50, 0, 8.0f)),
                  -std::sqrt(iou) * 4.0f);
  // Turned windows against the plain shoelace of their intersection.
  const AssociationCandidate a = Candidate(50, 50, 0, 0, 0, 20.0f);
  // The rolls differ by 30 degrees, well within the gate of 90, so only the overlap decides the
  // cost.
  const AssociationCandidate b = Candidate(53, 52, 0, 0, 0, -10.0f);
  const float i = testing::PolygonArea(intersect_convex_polygons(a.outline, b.outline));
  const float expected = -std::sqrt(
      i / ((testing::PolygonArea(a.outline) - i) + testing::PolygonArea(b.outline)));
  EXPECT_NEAR(Cost(a, b), expected, 1e-5);
}

// Each gate is tried on both sides of its limit with everything else equal. A log scale difference
// of exactly 4 is rejected, whereas a yaw of exactly 60 and a roll of exactly 90 still pass.
TEST(AssociationTest, Gates) {
  struct Case {
    const char* name;
    AssociationCandidate track;
    AssociationCandidate detection;
    float cost;
  };
  const Case cases[] = {
      {"identical outlines", Candidate(50, 50), Candidate(50, 50), -1.0f},
      {"confidences 4 and 4", Candidate(50, 50, 0, 4), Candidate(50, 50, 0, 4),
       -4.0f},
      {"a confidence of 0 is not weighted", Candidate(50, 50, 0, 4),
       Candidate(50, 50, 0, 0), -1.0f},
      {"a negative confidence is not weighted", Candidate(50, 50, 0, -2),
       Candidate(50, 50, 0, -3), -1.0f},
      {"log scales exactly 4 apart", Candidate(50, 50, 1.0f),
       Candidate(50, 50, 5.0f), 1.0f},
      {"log scales just under 4 apart", Candidate(50, 50, 1.0f),
       Candidate(50, 50, 4.9999995f), -1.0f},
      {"no overlap", Candidate(50, 50), Candidate(90, 50), 1.0f},
      {"touching edges", Candidate(50, 50), Candidate(74, 50), 1.0f},
      {"yaw 61 apart", Candidate(50, 50, 0, 0, 0), Candidate(50, 50, 0, 0, 61),
       1.0f},
      {"yaw 60 apart", Candidate(50, 50, 0, 0, -30), Candidate(50, 50, 0, 0, 30),
       -1.0f},
      // The outlines here are upright: only the roll difference is tested.
      {"roll 270 wraps to -90", Candidate(50, 50), [] {
         // The roll is set after the outline has been made, so the outline does not turn with it.
         // A rolled outline would overlap less and change the cost as well.
         AssociationCandidate c = Candidate(50, 50);
         c.roll = 270.0f;
         return c;
       }(), -1.0f},
      {"roll 180 stays", Candidate(50, 50), [] {
         AssociationCandidate c = Candidate(50, 50);
         c.roll = 180.0f;
         return c;
       }(), 1.0f},
      {"roll -180 becomes 180", Candidate(50, 50), [] {
         // The difference is wrapped into the range above -180 up to and including 180, so both
         // half turns end as 180 and exceed the gate of 90.
         AssociationCandidate c = Candidate(50, 50);
         c.roll = -180.0f;
         return c;
       }(), 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Cost(c.track, c.detection), c.cost);
  }
  // The log scale counts four steps to a doubling, so the gate of 4 rejects faces that differ in
  // size by a factor of two or more.
  EXPECT_EQ(LogScale(2.0f), 4.0f);
}

TEST(AssociationTest, UnboundedRollsEnd) {
  // Rolls come from model regressions: an infinite or huge difference must
  // neither hang nor stop the process. fmod first, as exact as the steps.
  struct Case {
    float roll;
    float cost;
  };
  const float kInf = std::numeric_limits<float>::infinity();
  // The remainder lies between 0 and 360. The expected cost takes 360 off when it is above 180 and
  // then compares the size with 90, and the same result serves -1e30 because only the size counts.
  const float wrapped = std::fmod(1e30f, 360.0f);
  const Case cases[] = {
      {kInf, -1.0f},  // NaN after the wrap: no gate rejects it
      {-kInf, -1.0f},
      {std::numeric_limits<float>::quiet_NaN(), -1.0f},
      {1e30f, std::fabs(wrapped > 180.0f ? wrapped - 360.0f : wrapped) > 90.0f
                  ? 1.0f
                  : -1.0f},
      {-1e30f, std::fabs(wrapped > 180.0f ? wrapped - 360.0f : wrapped) > 90.0f
                   ? 1.0f
                   : -1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.roll);
    AssociationCandidate d = Candidate(50, 50);
    d.roll = c.roll;
    EXPECT_EQ(Cost(Candidate(50, 50), d), c.cost);
  }
}

// Solves with the motion-0 gates and returns both arrays.
struct Matching {
  std::vector<int32_t> tracks;
  std::vector<int32_t> detections;
};

Matching Match(const std::vector<AssociationCandidate>& tracks,
               const std::vector<AssociationCandidate>& detections) {
  SharedArray<AssociationCandidate> t(tracks.size());
  SharedArray<AssociationCandidate> d(detections.size());
  std::copy(tracks.begin(), tracks.end(), t.begin());
  std::copy(detections.begin(), detections.end(), d.begin());
  // Both arrays are filled by the call, so they must already have one entry for each track and
  // each detection.
  SharedArray<int32_t> t2d(tracks.size());
  SharedArray<int32_t> d2t(detections.size());
  ComputeAssociationCosts(0.3f, 4.0f, 60.0f, 90.0f, t, d, true, t2d, d2t);
  return {std::vector<int32_t>(t2d.begin(), t2d.end()),
          std::vector<int32_t>(d2t.begin(), d2t.end())};
}

// Covers a choice between two detections, pairs that are all rejected, and more tracks than
// detections. Both arrays are checked each time, since they have to describe the same pairs.
TEST(AssociationTest, SolvedPairsAndUndoneOnes) {
  // One track, two detections: the closer one is taken.
  Matching m = Match({Candidate(50, 50, 0, 7)},
                     {Candidate(58, 50, 0, 7), Candidate(52, 50, 0, 7)});
  EXPECT_EQ(m.tracks, std::vector<int32_t>{1});
  EXPECT_EQ(m.detections, (std::vector<int32_t>{-1, 0}));
  // No overlap anywhere: nothing is matched.
  m = Match({Candidate(50, 50), Candidate(150, 50)},
            {Candidate(100, 50), Candidate(200, 50)});
  EXPECT_EQ(m.tracks, (std::vector<int32_t>{-1, -1}));
  EXPECT_EQ(m.detections, (std::vector<int32_t>{-1, -1}));
  // Two tracks, one detection: the other track is left to coast.
  m = Match({Candidate(50, 50), Candidate(60, 50)}, {Candidate(59, 50)});
  EXPECT_EQ(m.tracks, (std::vector<int32_t>{-1, 0}));
  EXPECT_EQ(m.detections, std::vector<int32_t>{1});
}

// Outlines are made as if the pitch were 0, but the object carried with the candidate must keep
// its own pitch. Losing it there would lose it for the nodes made later.
TEST(AssociationTest, PitchedFacesGetUprightOutlinesAndKeepThePitch) {
  Object pitched = Face(50.0f, 60.0f);
  pitched.tracked_object.set_pitch(14.0f);
  const Object upright = Face(50.0f, 60.0f);
  const AssociationCandidate a = Lattice::MakeDetectionCandidate(pitched, 1.0f);
  const AssociationCandidate b = Lattice::MakeDetectionCandidate(upright, 1.0f);
  ASSERT_EQ(a.outline.size(), b.outline.size());
  for (size_t k = 0; k < a.outline.size(); ++k) {
    EXPECT_EQ(a.outline[k].x, b.outline[k].x);
    EXPECT_EQ(a.outline[k].y, b.outline[k].y);
  }
  // The second argument is the confidence offset: 6.3 + 1.0 = 7.3.
  EXPECT_EQ(a.confidence, 7.3f);
  EXPECT_EQ(a.log_scale, 0.0f);
  SharedArray<Object> detections(1);
  detections[0] = pitched;
  const TrackingParameters p = Parameters();
  const SharedArray<AssociationCandidate> built =
      MakeDetectionCandidates(detections, p.motion);
  EXPECT_EQ(built[0].object.tracked_object.pitch(), 14.0f);

  // A pitched track predicts an upright outline too, and keeps its pitch.
  Lattice lattice;
  lattice.AddFrame(0);
  lattice.StartTrack(pitched, p);
  lattice.AddFrame(1);
  const SharedArray<AssociationCandidate> tracks =
      MakeTrackCandidates(lattice.GetPreviousNodes(true), p.motion);
  ASSERT_EQ(tracks.size(), 1u);
  // The face stands still, so the overlap is 1 and only the confidence weight remains: 7.3 from
  // the track and 7.3 from the detection.
  EXPECT_EQ(Cost(tracks[0], b), -std::sqrt(7.3f * 7.3f));
  EXPECT_EQ(tracks[0].object.tracked_object.pitch(), 14.0f);
  EXPECT_EQ(lattice.frames().front().nodes[0]->object.tracked_object.pitch(),
            14.0f);
}

// The arrays are empty, so the check must come before any work on nodes or detections, and both
// functions must make it.
TEST(AssociationDeathTest, MatchRelaxationMustBeZero) {
  TrackingParameters::Motion motion = TrackingParameters::MotionDefaults(0);
  motion.match_relaxation = 0.5f;
  const std::string line =
      testing::LogLinePattern(
          "lattice.cc",
          "Check failed: motion_parameters.match_relaxation==0.0 0.5==0") +
      "\n";
  EXPECT_EXIT(MakeTrackCandidates(SharedArray<SharedPtr<LatticeNode>>(), motion),
              ::testing::ExitedWithCode(1), line);
  EXPECT_EXIT(MakeDetectionCandidates(SharedArray<Object>(), motion),
              ::testing::ExitedWithCode(1), line);
}

// --- Merging ---

TrackingParameters MergeParameters() {
  TrackingParameters p = Parameters();
  // Set 1 of the merge defaults has merging on, unlike set 0 in Parameters.
  p.merging = TrackingParameters::MergeDefaults(1);
  p.max_distributed_objects = 5;
  return p;
}

// The gap counts from the last frame of the earlier track to the first of the later one: 200 - 100
// = 100 merges and 201 - 100 = 101 does not.
TEST(MergeTest, GapOf100MergesAndOf101DoesNot) {
  for (const int32_t start : {200, 201}) {
    SCOPED_TRACE(start);
    Lattice lattice;
    AddTrack(&lattice, {98, 99, 100});
    AddTrack(&lattice, {start, start + 1});
    lattice.MergeTracks(MergeParameters());
    if (start == 200) {
      ASSERT_EQ(Ids(lattice.active_tracks()), std::vector<int32_t>{0});
      const LatticeTrack& merged = lattice.active_tracks().front();
      ASSERT_EQ(merged.nodes.size(), 5u);
      for (const SharedPtr<LatticeNode>& node : merged.nodes) {
        // Merged nodes must point at the surviving track and carry its id. A pointer left on the
        // absorbed track would not refer to the track that now holds the node.
        EXPECT_EQ(node->track, &merged);
        EXPECT_EQ(node->object.tracked_object.track_id, 0);
      }
      EXPECT_EQ(merged.nodes[3]->frame_number(), 200);
    } else {
      EXPECT_EQ(Ids(lattice.active_tracks()), (std::vector<int32_t>{0, 1}));
    }
  }
}

// Frame 100 is in both spans, and one track cannot have two nodes in a frame. The other two pairs
// are clear of each other in time, but merging is off for one and the distance too large for the
// other.
TEST(MergeTest, OverlappingSpansNeverMergeAndDisabledDoesNothing) {
  Lattice lattice;
  AddTrack(&lattice, {98, 99, 100});
  AddTrack(&lattice, {100, 101});
  lattice.MergeTracks(MergeParameters());
  EXPECT_EQ(Ids(lattice.active_tracks()), (std::vector<int32_t>{0, 1}));

  Lattice apart;
  AddTrack(&apart, {1, 2});
  AddTrack(&apart, {5, 6});
  apart.MergeTracks(Parameters());
  EXPECT_EQ(Ids(apart.active_tracks()), (std::vector<int32_t>{0, 1}));
  // Too far apart in place: 24 pixels over a face size of 24 is 1 > 0.5.
  Lattice far;
  AddTrack(&far, {1, 2});
  AddTrack(&far, {5, 6}, 64.0f);
  far.MergeTracks(MergeParameters());
  EXPECT_EQ(Ids(far.active_tracks()), (std::vector<int32_t>{0, 1}));
}

// The track with the lower id covers the later frames here. The survivor is the one that comes
// first in time, so id 1 remains and the nodes end up in frame order.
TEST(MergeTest, SwappedPairKeepsTheEarlierTrack) {
  Lattice lattice;
  AddTrack(&lattice, {200, 201});
  AddTrack(&lattice, {98, 99, 100});
  lattice.MergeTracks(MergeParameters());
  ASSERT_EQ(Ids(lattice.active_tracks()), std::vector<int32_t>{1});
  std::vector<int32_t> frames;
  for (const SharedPtr<LatticeNode>& node :
       lattice.active_tracks().front().nodes) {
    frames.push_back(node->frame_number());
  }
  EXPECT_EQ(frames, (std::vector<int32_t>{98, 99, 100, 200, 201}));
}

// Gives the two tracks different states so that each merged field shows its source: missed frames,
// level and motion model come from the later track, the frame counts add up, and a flag reached by
// either track stays reached.
TEST(MergeTest, StateModelAndDistributedObjectsCombine) {
  Lattice lattice;
  const TrackingParameters p = MergeParameters();
  AddTrack(&lattice, {10, 11, 12});
  AddTrack(&lattice, {20, 21});
  LatticeTrack* earlier = lattice.FindActiveTrack(0);
  LatticeTrack* later = lattice.FindActiveTrack(1);
  earlier->AppendDistributedObject(DistributedObject(), 11, p);
  later->AppendDistributedObject(DistributedObject(), 20, p);
  later->AppendDistributedObject(DistributedObject(), 21, p);
  later->state.missed_frames = 2;
  later->state.level = LOW;
  later->state.high_reached = false;
  earlier->state.start_track_confidence_reached = false;
  // Copied before the merge because track 1 leaves the active list in it, so the pointer to it
  // must not be used afterwards.
  const int32_t earlier_frames = earlier->state.frames_since_start;
  const int32_t later_frames = later->state.frames_since_start;
  const float later_weight = later->state.motion_model.latest_weight();
  VisualInstance instance;
  instance.quality = 3.0f;
  later->visual_instances.PushBack(instance);

  TrackingParameters with_instances = p;
  // The limit leaves room for the later track's single instance.
  with_instances.visual_instances.max_instances = 4;
  lattice.MergeTracks(with_instances);
  ASSERT_EQ(Ids(lattice.active_tracks()), std::vector<int32_t>{0});
  const LatticeTrack& merged = lattice.active_tracks().front();
  EXPECT_EQ(merged.state.missed_frames, 2);
  EXPECT_EQ(merged.state.level, LOW);
  EXPECT_EQ(merged.state.frames_since_start, earlier_frames + later_frames);
  EXPECT_TRUE(merged.state.start_confidence_reached);
  EXPECT_TRUE(merged.state.start_track_confidence_reached);
  EXPECT_TRUE(merged.state.high_reached);
  EXPECT_EQ(merged.state.motion_model.latest_weight(), later_weight);
  EXPECT_EQ(merged.visual_instances.size(), 1);
  // Both of the later track's objects, under the earlier track's numbers.
  std::vector<int32_t> numbers;
  std::vector<int32_t> frames;
  for (const DistributedObject& object : merged.distributed_objects()) {
    numbers.push_back(object.object_number);
    frames.push_back(object.frame_number);
  }
  // The earlier track holds number 0. The later track's numbers 0 and 1 continue the count as 1
  // and 2, while the frame numbers stay as they were.
  EXPECT_EQ(numbers, (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(frames, (std::vector<int32_t>{11, 20, 21}));
}

// The two lists are joined, ordered from best to worst and cut at the limit. With a limit of 3,
// the qualities 1, 3 and 2, 4 leave 4, 3, 2, and a limit of 0 leaves nothing.
TEST(MergeTest, VisualInstancesKeepTheBestUpToTheLimit) {
  struct Case {
    int32_t max;
    std::vector<float> earlier;
    std::vector<float> later;
    std::vector<float> merged;
  };
  const Case cases[] = {
      {5, {1.0f, 3.0f}, {2.0f}, {3.0f, 2.0f, 1.0f}},
      {3, {1.0f, 3.0f}, {2.0f, 4.0f}, {4.0f, 3.0f, 2.0f}},
      {2, {2.0f}, {2.0f, 1.0f}, {2.0f, 2.0f}},
      {0, {1.0f}, {2.0f}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max);
    LatticeTrack earlier(0);
    LatticeTrack later(1);
    for (float q : c.earlier) {
      VisualInstance v;
      v.quality = q;
      // The frame number only marks the origin of an instance, 0 for the earlier track and 1 for
      // the later, so that equal qualities can be told apart.
      v.frame_num = 0;
      earlier.visual_instances.PushBack(v);
    }
    for (float q : c.later) {
      VisualInstance v;
      v.quality = q;
      v.frame_num = 1;
      later.visual_instances.PushBack(v);
    }
    TrackingParameters p;
    p.visual_instances.max_instances = c.max;
    Lattice::MergeVisualInstances(&earlier, later, p);
    std::vector<float> merged;
    for (const VisualInstance& v : earlier.visual_instances) {
      merged.push_back(v.quality);
    }
    EXPECT_EQ(merged, c.merged);
    if (c.max == 2) {
      // Equal qualities: the earlier track's first.
      EXPECT_EQ(earlier.visual_instances[0].frame_num, 0);
    }
  }
}

}  // namespace
}  // namespace velmorra
