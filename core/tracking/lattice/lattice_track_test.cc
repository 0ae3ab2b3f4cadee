/*
 * Exercises the track lattice's state machine, node ownership, trimming, finish decision and
 * smoothing on inputs small enough to check by hand. TrackState is driven directly with synthetic
 * motion models, while the node tests build frames and tracks through a fixture that links each
 * node to both, numbers nodes across all tracks and owns the frames. Most cases sit in tables, and
 * expected values are written out or recomputed by a plain reference formula instead of being
 * taken from the code under test. Fatal paths run as death tests that expect exit code 1 and a
 * particular log line. Objects in the later tests are synthetic faces in a generated gray image,
 * so the tests load no data.
 */
#include "core/tracking/lattice/lattice_track.h"

#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/tracking/tracked_object.pb.h"
#include "core/types/geometry/rotation.h"
#include "gtest/gtest.h"
#include "testing/log_capture.h"
#include "testing/polygon_area.h"

namespace velmorra {
namespace {

// int32_t copies of the proto enumerators, so that the tables hold levels in the same type as
// TrackState::level and confidence_level.
constexpr int32_t ZERO = proto::TrackedObject::ZERO;
constexpr int32_t LOW = proto::TrackedObject::LOW;
constexpr int32_t MEDIUM = proto::TrackedObject::MEDIUM;
constexpr int32_t HIGH = proto::TrackedObject::HIGH;

// A motion model whose latest weight is exactly `latest` and whose track
// confidence is about `confidence`: a Reset leaves 2 latest^3, and one
// coasted frame with decay d multiplies it by d^3. A negative confidence
// keeps what the Reset leaves.
MotionModel ModelWith(float latest, float confidence) {
  // The decay may exceed 1, which lets one coasted frame raise the confidence as well as lower it.
  // For latest 2.0 and confidence 100 the Reset leaves 16, the ratio is 6.25 and the decay about
  // 1.84; for 1.5 and 800 it leaves 6.75 and the decay is about 4.91. `latest` must not be 0 when
  // a confidence is given, because the ratio divides by its cube.
  MotionModel model;
  model.Reset(false, 0.0f, 0.0f, 0.0f, 0, 0, 0, 0, latest);
  if (confidence >= 0.0f) {
    const double reset = 2.0 * latest * latest * latest;
    const float decay = static_cast<float>(std::cbrt(confidence / reset));
    model.Coast(false, decay, decay, decay, 1.0f);
  }
  return model;
}

// One update of the state table: the model's two values and the missed
// frames before the update, and what the state holds after it.
struct Step {
  // Must survive the Reset and the Coast bit for bit, since some steps sit exactly on a threshold.
  float latest;
  float confidence;  // < 0: as the Reset with `latest` leaves it
  // Written into the state before the update; the update only reads it.
  int32_t missed;
  bool started;
  // Becomes 1 at the update that starts the track and stands still at the update that ends it.
  int32_t frames_since_start;
  int32_t level;
  bool start_reached;
  bool track_reached;
  bool high_reached;
  bool ended;
};

// The steps of a scenario run in order on one TrackState, so flags reached in an early step still
// count in the later ones.
struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

// The default thresholds (motion category 0): start 1.25 and 750, end 0.7
// and 200, high 2.0, at most 3 missed frames.
TEST(TrackStateTest, StateTable) {
  // The expected flags below are worked out from the thresholds of this category, so a change to
  // its defaults changes the table as well.
  const TrackingParameters::Motion motion =
      TrackingParameters::MotionDefaults(0);
  // A confidence of -1 keeps what the Reset gives: 7.3 yields 2 * 7.3^3, about 778, which passes
  // 750, while 2.0 yields only 16. Flags stay set, so 800 in one step and a latest weight of 1.5
  // in the next start a track together even though the confidence has dropped to 100 by then. In
  // the last scenario 5 missed frames exceed the limit of 3, yet the track does not end because
  // that same update starts it; its level is LOW because frames were missed.
  const Scenario scenarios[] = {
      {"7.3 starts at once",
       {{7.3f, -1.0f, 0, true, 1, HIGH, true, true, true, false}}},
      {"2.0 meets only the first criterion",
       {{2.0f, -1.0f, 0, false, 0, LOW, true, false, false, false},
        {2.0f, 100.0f, 0, false, 0, LOW, true, false, false, false}}},
      {"nothing reached",
       {{1.0f, 2.0f, 0, false, 0, ZERO, false, false, false, false},
        {1.2f, 700.0f, 0, false, 0, ZERO, false, false, false, false}}},
      {"criteria met at different updates",
       {{1.0f, 800.0f, 0, false, 0, LOW, false, true, false, false},
        {1.5f, 100.0f, 0, true, 1, MEDIUM, true, true, false, false}}},
      {"start, end and high thresholds are inclusive, end is strict",
       {{1.25f, 800.0f, 0, true, 1, MEDIUM, true, true, false, false},
        {0.7f, 100.0f, 0, true, 2, MEDIUM, true, true, false, false},
        {2.0f, 100.0f, 0, true, 3, HIGH, true, true, true, false},
        {0.6999999f, 100.0f, 0, true, 3, HIGH, true, true, true, true}}},
      {"ending needs both values low",
       {{1.5f, 800.0f, 0, true, 1, MEDIUM, true, true, false, false},
        {0.5f, 250.0f, 0, true, 2, MEDIUM, true, true, false, false},
        {1.0f, 150.0f, 0, true, 3, MEDIUM, true, true, false, false},
        {0.5f, 150.0f, 0, true, 3, MEDIUM, true, true, false, true}}},
      {"a coasting track is LOW and ends after the fourth missed frame",
       {{3.0f, 800.0f, 0, true, 1, HIGH, true, true, true, false},
        {3.0f, 700.0f, 1, true, 2, LOW, true, true, true, false},
        {3.0f, 600.0f, 2, true, 3, LOW, true, true, true, false},
        {3.0f, 500.0f, 3, true, 4, LOW, true, true, true, false},
        {3.0f, 400.0f, 4, true, 4, LOW, true, true, true, true}}},
      {"an extension after coasting is confident again, never ZERO",
       {{1.5f, 800.0f, 0, true, 1, MEDIUM, true, true, false, false},
        {1.5f, 600.0f, 1, true, 2, LOW, true, true, false, false},
        {0.8f, 300.0f, 0, true, 3, MEDIUM, true, true, false, false},
        {2.5f, 300.0f, 0, true, 4, HIGH, true, true, true, false},
        {0.8f, 300.0f, 0, true, 5, HIGH, true, true, true, false}}},
      {"the starting update skips the end tests",
       {{2.0f, 100.0f, 0, false, 0, LOW, true, false, false, false},
        {0.5f, 800.0f, 5, true, 1, LOW, true, true, false, false}}},
  };
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    // One state per scenario, not per step: the sticky flags and the frame counter are part of
    // what is tested.
    TrackState state;
    for (size_t k = 0; k < scenario.steps.size(); ++k) {
      SCOPED_TRACE(k);
      const Step& step = scenario.steps[k];
      // Only the motion model is replaced between steps; everything else in the state carries over
      // from the previous update.
      state.motion_model.CopyFrom(ModelWith(step.latest, step.confidence));
      // Exact equality is required because 1.25, 0.7 and 2.0 are tested as inclusive bounds. A
      // rounding error here would move a step to the other side of its threshold and make the
      // later failures misleading.
      ASSERT_EQ(state.motion_model.latest_weight(), step.latest);
      if (step.confidence >= 0.0f) {
        // The confidence is only approximate, as the cube root is rounded to float. That is
        // harmless because the confidences given in the table stay at least 50 away from the
        // thresholds 200 and 750, far more than the 0.1% allowed here.
        ASSERT_NEAR(state.motion_model.track_confidence(), step.confidence,
                    1e-3f * step.confidence);
      }
      // Must be set before the update, which expects the missed frames of the current frame to be
      // counted already.
      state.missed_frames = step.missed;
      state.UpdateConfidenceLevel(motion);
      EXPECT_EQ(state.started, step.started);
      EXPECT_EQ(state.frames_since_start, step.frames_since_start);
      EXPECT_EQ(state.level, step.level);
      EXPECT_EQ(state.start_confidence_reached, step.start_reached);
      EXPECT_EQ(state.start_track_confidence_reached, step.track_reached);
      EXPECT_EQ(state.high_reached, step.high_reached);
      EXPECT_EQ(state.ended, step.ended);
      // Counting missed frames is the caller's job; the update must leave the counter as it found
      // it.
      EXPECT_EQ(state.missed_frames, step.missed);
    }
  }
}

// Hand-built frames and tracks: nodes are numbered in creation order and
// appended to their frame and their track, as the lattice makes them.
class LatticeNodesTest : public ::testing::Test {
 protected:
  // Appends a new frame on every call, even for a number already in use, so two calls with the
  // same number give two separate frames. The returned pointer stays valid while the deque grows,
  // because each frame is allocated on its own.
  LatticeFrame* Frame(int32_t frame_number) {
    frames_.push_back(std::make_unique<LatticeFrame>(frame_number));
    return frames_.back().get();
  }

  // Links the node both ways: it points at its frame and track, and both lists hold a reference.
  // With the returned reference a node starts with three owners, which the use_count checks rely
  // on. The track id and frame number are copied into the tracked object too.
  SharedPtr<LatticeNode> AddNode(LatticeTrack* track, LatticeFrame* frame,
                                 int32_t level) {
    Object object;
    object.tracked_object.confidence_level = level;
    object.tracked_object.frame_num = frame->frame_number;
    object.tracked_object.track_id = track->id;
    SharedPtr<LatticeNode> node =
        MakeShared(new LatticeNode(object, next_node_number_++, frame, track));
    frame->nodes.push_back(node);
    track->nodes.push_back(node);
    return node;
  }

  // One node per level, in frames 1, 2, ...
  void Fill(LatticeTrack* track, const std::vector<int32_t>& levels) {
    // Each level gets a new frame, so in a test that starts with no frames, frames_[k] holds the
    // node of levels[k] and has the number k + 1.
    for (size_t k = 0; k < levels.size(); ++k) {
      AddNode(track, Frame(static_cast<int32_t>(k) + 1), levels[k]);
    }
  }

  // Identifies nodes by number, so a comparison checks both which nodes are left and their order.
  static std::vector<int32_t> Numbers(
      const std::vector<SharedPtr<LatticeNode>>& nodes) {
    std::vector<int32_t> numbers;
    for (const SharedPtr<LatticeNode>& node : nodes) {
      numbers.push_back(node->node_number);
    }
    return numbers;
  }

  // Owned by the fixture, so frames outlive the tracks that are local to a test body. Those tracks
  // clear the track pointers of their nodes first; the frames go afterwards.
  std::deque<std::unique_ptr<LatticeFrame>> frames_;
  // Runs on across tracks and is not reset when frames_ is cleared, so numbers stay unique within
  // one test.
  int32_t next_node_number_ = 0;
};

// With no confident node to stop at, the loop has to end on the empty list.
TEST_F(LatticeNodesTest, AllLowHeadIsDroppedEntirely) {
  LatticeTrack track(4);
  Fill(&track, {LOW, ZERO, LOW});
  track.DropLowConfidenceHead();
  EXPECT_TRUE(track.nodes.empty());
  for (const auto& frame : frames_) EXPECT_TRUE(frame->nodes.empty());
}

TEST_F(LatticeNodesTest, DropHeadAndTailKeepTheConfidentMiddle) {
  LatticeTrack track(1);
  LatticeTrack other(2);
  // These nodes get the numbers 0 to 6 in frames_[0] to frames_[6]; the two nodes of the other
  // track follow as 7 and 8.
  Fill(&track, {LOW, ZERO, MEDIUM, LOW, HIGH, LOW, ZERO});
  // Nodes of another track share the first and the last frame.
  const SharedPtr<LatticeNode> first_other =
      AddNode(&other, frames_.front().get(), LOW);
  const SharedPtr<LatticeNode> last_other =
      AddNode(&other, frames_.back().get(), LOW);
  // Nodes 0 (LOW) and 1 (ZERO) go, and the walk stops at node 2, which is MEDIUM. Node 3 is LOW
  // too but lies behind a confident node, so it stays.
  track.DropLowConfidenceHead();
  EXPECT_EQ(Numbers(track.nodes), (std::vector<int32_t>{2, 3, 4, 5, 6}));
  // Works from the end: 6 (ZERO) and 5 (LOW) go, and node 4 (HIGH) stops it.
  track.DropLowConfidenceTail();
  EXPECT_EQ(Numbers(track.nodes), (std::vector<int32_t>{2, 3, 4}));
  // The shared first frame lost node 0 only. Node 7 is just as low but belongs to the other track,
  // so trimming one track must not touch it.
  EXPECT_EQ(Numbers(frames_[0]->nodes), std::vector<int32_t>{7});
  EXPECT_TRUE(frames_[1]->nodes.empty());
  EXPECT_EQ(Numbers(frames_[2]->nodes), std::vector<int32_t>{2});
  EXPECT_TRUE(frames_[5]->nodes.empty());
  EXPECT_EQ(Numbers(frames_[6]->nodes), std::vector<int32_t>{8});
  EXPECT_EQ(Numbers(other.nodes), (std::vector<int32_t>{7, 8}));
  EXPECT_EQ(first_other->track, &other);
  EXPECT_EQ(last_other->frame, frames_[6].get());
}

TEST_F(LatticeNodesTest, FirstAndLastNode) {
  struct Case {
    // The expected values are positions in this list, with -1 for an empty result. For {LOW,
    // MEDIUM, HIGH, LOW} the plain ends are 0 and 3, and the confident ones 1 and 2.
    std::vector<int32_t> levels;
    int32_t first_plain;
    int32_t first;
    int32_t last_plain;
    int32_t last;
  };
  const Case cases[] = {
      {{}, -1, -1, -1, -1},
      {{LOW, MEDIUM, HIGH, LOW}, 0, 1, 3, 2},
      {{HIGH}, 0, 0, 0, 0},
      {{ZERO, LOW}, 0, -1, 1, -1},
      {{MEDIUM, LOW, LOW, HIGH, ZERO}, 0, 0, 4, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.levels));
    LatticeTrack track(0);
    Fill(&track, c.levels);
    // Turns a node into its position by comparing pointers, since node numbers keep counting from
    // one case to the next. A null reference gives -1 and a node that is not in the track gives
    // -2, which no case expects, so the two failures can be told apart.
    const auto index = [&track](const SharedPtr<LatticeNode>& node) {
      for (size_t k = 0; k < track.nodes.size(); ++k) {
        if (track.nodes[k].get() == node.get()) return static_cast<int32_t>(k);
      }
      return node.is_null() ? -1 : -2;
    };
    EXPECT_EQ(index(track.FirstNode(true)), c.first_plain);
    EXPECT_EQ(index(track.FirstNode(false)), c.first);
    EXPECT_EQ(index(track.LastNode(true)), c.last_plain);
    EXPECT_EQ(index(track.LastNode(false)), c.last);
  }
}

// Spans are given as frame numbers in node order; only the first and the last number of each list
// form the span.
TEST_F(LatticeNodesTest, OverlapOfClosedUnsignedSpans) {
  struct Case {
    const char* name;
    std::vector<int32_t> a;
    std::vector<int32_t> b;
    bool overlap;
  };
  const int32_t kMin = INT32_MIN;  // frame 2^31 read unsigned
  // Negative numbers stand for large unsigned ones: -5 reads as 4294967291, so {10, -5} spans 10
  // to 4294967291 and contains 100 to 200, whereas a signed comparison would see an empty span. In
  // the case above 2^31, one span starts at 2147483649 and the other ends at 2147483648, so they
  // just miss each other. The span {9, 3} ends before it starts and overlaps nothing.
  const Case cases[] = {
      {"touching at 5", {1, 3, 5}, {5, 9}, true},
      {"adjacent", {1, 5}, {6, 9}, false},
      {"inside", {3, 4}, {1, 9}, true},
      {"one frame each, equal", {7}, {7}, true},
      {"one frame each, apart", {7}, {8}, false},
      {"past 2^31 as unsigned", {10, -5}, {100, 200}, true},
      {"sharing frame 2^31", {kMin, kMin + 2}, {INT32_MAX - 1, kMin}, true},
      {"above 2^31, after", {kMin + 1, kMin + 3}, {INT32_MAX - 4, kMin}, false},
      {"empty span", {9, 3}, {4, 6}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LatticeTrack a(0);
    LatticeTrack b(1);
    for (const int32_t frame : c.a) AddNode(&a, Frame(frame), HIGH);
    for (const int32_t frame : c.b) AddNode(&b, Frame(frame), HIGH);
    // Checked in both orders, because the result must not depend on which track comes first.
    EXPECT_EQ(tracks_overlap(a, b), c.overlap);
    EXPECT_EQ(tracks_overlap(b, a), c.overlap);
  }
}

TEST_F(LatticeNodesTest, RemoveNodeByNumber) {
  LatticeTrack a(0);
  LatticeTrack b(1);
  LatticeFrame* frame = Frame(3);
  const SharedPtr<LatticeNode> first = AddNode(&a, frame, HIGH);
  const SharedPtr<LatticeNode> second = AddNode(&b, frame, HIGH);
  // No node has this number, so the list and the nodes' frame pointers must stay as they are.
  frame->RemoveNode(57);
  EXPECT_EQ(Numbers(frame->nodes), (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(first->frame, frame);
  frame->RemoveNode(1);
  EXPECT_EQ(Numbers(frame->nodes), std::vector<int32_t>{0});
  EXPECT_EQ(second->frame, nullptr);
  EXPECT_EQ(first->frame, frame);
  // Only the frame's reference went: the track still lists the node.
  EXPECT_EQ(Numbers(b.nodes), std::vector<int32_t>{1});
  // The two owners left are the local variable and the list of track b.
  EXPECT_EQ(second.use_count(), 2u);
}

// A caller may keep a node after it left its frame and its track, and the
// frame and track may then be destroyed: the node never points at them.
TEST_F(LatticeNodesTest, NoDanglingPointersAfterRemoval) {
  SharedPtr<LatticeNode> dropped;
  SharedPtr<LatticeNode> cleared;
  SharedPtr<LatticeNode> kept;
  {
    auto track = std::make_unique<LatticeTrack>(0);
    Fill(track.get(), {LOW, HIGH, HIGH});
    dropped = track->nodes[0];
    kept = track->nodes[2];
    track->DropLowConfidenceHead();
    EXPECT_EQ(dropped->frame, nullptr);
    EXPECT_EQ(dropped->track, nullptr);
    // Frame and track have both let go, so the local variable is the only owner left.
    EXPECT_EQ(dropped.use_count(), 1u);
    cleared = track->nodes[0];
    track->RemoveAllNodes();
    EXPECT_TRUE(track->nodes.empty());
    EXPECT_EQ(cleared->frame, nullptr);
    EXPECT_EQ(cleared->track, nullptr);
    for (const auto& frame : frames_) EXPECT_TRUE(frame->nodes.empty());

    // A node still listed when its track and then its frame go.
    auto other = std::make_unique<LatticeTrack>(1);
    // Overwrites the earlier reference in `kept`; the new node is then owned by this variable, its
    // frame and its track. The track is destroyed before the frame so that each destructor can be
    // checked on its own.
    kept = AddNode(other.get(), frames_[2].get(), HIGH);
    other.reset();
    // Destroying the track clears only the track pointer; the frame still lists the node, so its
    // frame pointer has to stay.
    EXPECT_EQ(kept->track, nullptr);
    EXPECT_EQ(kept->frame, frames_[2].get());
  }
  frames_.clear();
  EXPECT_EQ(kept->frame, nullptr);
  // The track's and the frame's references went with their lists, which leaves the node to the
  // caller alone.
  EXPECT_EQ(kept.use_count(), 1u);
}

TEST_F(LatticeNodesTest, NodeKeepsItsObject) {
  LatticeTrack track(9);
  const SharedPtr<LatticeNode> node = AddNode(&track, Frame(12), MEDIUM);
  EXPECT_EQ(node->level(), MEDIUM);
  EXPECT_EQ(node->frame_number(), 12);
  EXPECT_EQ(node->object.tracked_object.track_id, 9);
  EXPECT_EQ(node->track, &track);
}

using LatticeNodesDeathTest = LatticeNodesTest;

TEST_F(LatticeNodesDeathTest, OverlapOfAnEmptyTrackIsFatal) {
  LatticeTrack empty(0);
  LatticeTrack full(1);
  AddNode(&full, Frame(1), HIGH);
  // The empty track is passed first, so the check on `a` is the one that must end the process.
  EXPECT_EXIT(tracks_overlap(empty, full), ::testing::ExitedWithCode(1),
              testing::LogLinePattern("lattice_track.cc",
                                      "Check failed: !a.nodes.empty()") +
                  "\n");
}

// --- Track contents: distributed objects, finishing, smoothing, quality ---

std::vector<int32_t> ObjectNumbers(const LatticeTrack& track) {
  std::vector<int32_t> numbers;
  for (const DistributedObject& object : track.distributed_objects()) {
    numbers.push_back(object.object_number);
  }
  return numbers;
}

TEST(DistributedObjectsTest, ThinnedByPowersOfTwo) {
  TrackingParameters parameters;
  parameters.max_distributed_objects = 3;
  LatticeTrack track(0);
  // Worked for a limit of 3, where p is the smallest power of two at least ceil(number / 2).
  // Number 3 gives p = 2 and evicts 1, the newest held number that is not a multiple of 2. Number
  // 4 also gives 2 and evicts 3. Number 5 gives ceil(2.5) = 3, so p = 4, and 2 is evicted, leaving
  // {0, 4, 5}.
  const std::vector<std::vector<int32_t>> expected = {
      {0}, {0, 1}, {0, 1, 2}, {0, 2, 3}, {0, 2, 4}, {0, 4, 5}};
  for (size_t k = 0; k < expected.size(); ++k) {
    // Frame numbers start at 100 so that they cannot be mistaken for object numbers; the sixth
    // object therefore carries 105.
    track.AppendDistributedObject(DistributedObject(),
                                  100 + static_cast<int32_t>(k), parameters);
    EXPECT_EQ(ObjectNumbers(track), expected[k]) << k;
  }
  EXPECT_EQ(track.next_object_number, 6);
  EXPECT_EQ(track.distributed_objects().back().frame_number, 105);

  // With room for one, the first object stays for the whole track and
  // nothing is numbered after it.
  parameters.max_distributed_objects = 1;
  LatticeTrack single(1);
  for (int32_t k = 0; k < 4; ++k) {
    // A limit of 1 needs its own rule, since the general one divides by limit - 1. Objects that
    // are turned away use up no number, so next_object_number stays at 1.
    single.AppendDistributedObject(DistributedObject(), k, parameters);
  }
  EXPECT_EQ(ObjectNumbers(single), std::vector<int32_t>{0});
  EXPECT_EQ(single.distributed_objects()[0].frame_number, 0);
  EXPECT_EQ(single.next_object_number, 1);
}

TEST_F(LatticeNodesTest, TrimHistoryDropsTheOldestNodes) {
  LatticeTrack track(0);
  Fill(&track, {HIGH, HIGH, HIGH, HIGH});
  // -1 means no limit, so all four nodes must still be there before the real trim.
  track.TrimHistory(-1);
  EXPECT_EQ(track.nodes.size(), 4u);
  track.TrimHistory(2);
  // Nodes 0 and 1 are the oldest and go first; they leave their frames as well, so no frame keeps
  // a node its track has dropped.
  EXPECT_EQ(Numbers(track.nodes), (std::vector<int32_t>{2, 3}));
  EXPECT_TRUE(frames_[0]->nodes.empty());
  EXPECT_TRUE(frames_[1]->nodes.empty());
  EXPECT_EQ(frames_[2]->nodes.size(), 1u);
}

TEST_F(LatticeNodesDeathTest, TrimHistoryOfZeroIsFatal) {
  LatticeTrack track(0);
  Fill(&track, {HIGH});
  // The log line carries the failed condition and then both operand values, here 0 and 0.
  EXPECT_EXIT(track.TrimHistory(0), ::testing::ExitedWithCode(1),
              testing::LogLinePattern("lattice_track.cc",
                                      "Check failed: max_track_history>0 0>0") +
                  "\n");
}

TEST_F(LatticeNodesTest, FinishDecision) {
  struct Case {
    const char* name;
    // Sets high_reached only. Both start flags are true in every case, so this flag alone decides
    // whether the track counts as confirmed.
    bool confirmed;
    std::vector<int32_t> levels;
    bool keep_unconfirmed;
    bool keep_head;
    bool keep_tail;
    // What Finish returns: true when the track is to be thrown away.
    bool discarded;
    std::vector<int32_t> kept_levels;
  };
  // Two nodes count as short here, three or four as long. Without keep_unconfirmed a track must be
  // both confirmed and long; with it, one of the two is enough, and a track that is neither is
  // discarded in spite of the flag. Only confirmed tracks are trimmed: the kept unconfirmed {LOW,
  // MEDIUM, LOW} keeps both low ends although keep_tail is false.
  const Case cases[] = {
      {"confirmed and long: tail dropped, head kept", true,
       {LOW, HIGH, MEDIUM, LOW}, false, true, false, false,
       {LOW, HIGH, MEDIUM}},
      {"confirmed and long: both ends dropped", true,
       {LOW, HIGH, MEDIUM, LOW}, false, false, false, false, {HIGH, MEDIUM}},
      {"confirmed and long: both ends kept", true, {LOW, HIGH, MEDIUM, LOW},
       false, true, true, false, {LOW, HIGH, MEDIUM, LOW}},
      {"confirmed but short", true, {HIGH, HIGH}, false, true, false, true, {}},
      {"confirmed, short, kept unconfirmed: trimmed", true, {HIGH, LOW}, true,
       true, false, false, {HIGH}},
      {"unconfirmed and long", false, {LOW, MEDIUM, LOW}, false, true, false,
       true, {}},
      {"unconfirmed, long, kept: untouched", false, {LOW, MEDIUM, LOW}, true,
       true, false, false, {LOW, MEDIUM, LOW}},
      {"unconfirmed, short, kept unconfirmed", false, {MEDIUM, MEDIUM}, true,
       true, false, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the frames of the previous case, so the count of nodes in frames below covers this
    // case only. The previous track is already gone at this point.
    frames_.clear();
    LatticeTrack track(0);
    Fill(&track, c.levels);
    track.state.start_confidence_reached = true;
    track.state.start_track_confidence_reached = true;
    track.state.high_reached = c.confirmed;
    TrackingParameters parameters;
    parameters.configuration = TrackingParameters::ConfigurationDefaults(0);
    parameters.configuration.keep_unconfirmed_tracks = c.keep_unconfirmed;
    parameters.motion.keep_low_confidence_head = c.keep_head;
    parameters.motion.keep_low_confidence_tail = c.keep_tail;
    parameters.smoothing = TrackingParameters::SmoothingDefaults(0);
    EXPECT_EQ(track.Finish(parameters), c.discarded);
    std::vector<int32_t> levels;
    for (const SharedPtr<LatticeNode>& node : track.nodes) {
      levels.push_back(node->level());
    }
    EXPECT_EQ(levels, c.kept_levels);
    size_t in_frames = 0;
    for (const auto& frame : frames_) in_frames += frame->nodes.size();
    // Trimmed and discarded nodes must have left their frames too, so the frames together hold
    // exactly as many nodes as the track kept.
    EXPECT_EQ(in_frames, c.kept_levels.size());
  }
}

TEST(VisualInstancesTest, SortIsStableHighestFirst) {
  LatticeTrack track(0);
  const float qualities[] = {0.5f, 2.0f, 0.5f, 3.0f, 2.0f};
  for (int32_t k = 0; k < 5; ++k) {
    VisualInstance instance;
    instance.quality = qualities[k];
    instance.frame_num = k;
    track.visual_instances.PushBack(instance);
  }
  // Taken before the sort and read after it: the list shares its buffer with the track's, so this
  // also shows that sorting happens in place and is seen by other holders.
  const ArrayList<VisualInstance> shared = track.visual_instances;
  track.SortVisualInstances();
  std::vector<int32_t> frames;
  for (const VisualInstance& instance : shared) {
    frames.push_back(instance.frame_num);
  }
  // Quality 3.0 comes first, then the two 2.0 entries in their old order (1, 4), then the two 0.5
  // entries (0, 2).
  EXPECT_EQ(frames, (std::vector<int32_t>{3, 1, 4, 0, 2}));
}

TEST(SmoothingTest, KernelWeights) {
  // Radius 0 ignores both given weights and yields the single weight 1.
  EXPECT_EQ(make_smoothing_kernel(0, 5.0f, 7.0f, 2.0f),
            std::vector<float>{1.0f});
  // Edge 1, centre 3, shape 1: linear in |k| / r.
  EXPECT_EQ(make_smoothing_kernel(2, 1.0f, 3.0f, 1.0f),
            (std::vector<float>{1.0f, 2.0f, 3.0f, 2.0f, 1.0f}));
  // Shape 2 gives the exponent 1/2. Index 4 is the centre, so index 3 is k = -1 with weight 1 -
  // sqrt(1/4) = 0.5, and index 6 is k = 2 with 1 - sqrt(2/4).
  const std::vector<float> square_root = make_smoothing_kernel(4, 0.0f, 1.0f,
                                                               2.0f);
  ASSERT_EQ(square_root.size(), 9u);
  EXPECT_FLOAT_EQ(square_root[3], 1.0f - std::sqrt(0.25f));
  EXPECT_FLOAT_EQ(square_root[6], 1.0f - std::sqrt(0.5f));
}

TEST(SmoothingTest, MatchesAPlainConvolution) {
  const std::vector<float> values = {3.0f, -1.0f, 4.0f, 1.0f, -5.0f,
                                     9.0f, 2.0f,  6.0f, 5.0f};
  // Radius 12 is wider than the nine values, so both ends of the kernel are cut off at once for
  // every output.
  for (int32_t radius : {0, 1, 2, 5, 12}) {
    SCOPED_TRACE(radius);
    const std::vector<float> kernel =
        make_smoothing_kernel(radius, 0.25f, 2.0f, 0.5f);
    std::vector<float> smoothed = values;
    smooth_sequence(&smoothed, kernel);
    const int n = static_cast<int>(values.size());
    for (int i = 0; i < n; ++i) {
      double sum = 0.0;
      double weights = 0.0;
      for (int k = -radius; k <= radius; ++k) {
        // Neighbours outside the sequence add neither value nor weight; dividing by the weights
        // actually used renormalises the mean at the ends.
        if (i + k < 0 || i + k >= n) continue;
        // The kernel formula written out again: shape 0.5 gives the exponent 2. Radius 0 is
        // handled apart because k / radius would be 0 / 0.
        const double w = radius == 0 ? 1.0
                                     : 2.0 + (0.25 - 2.0) *
                                                 std::pow(std::fabs(double(k) /
                                                                    radius),
                                                          2.0);
        sum += w * values[static_cast<size_t>(i + k)];
        weights += w;
      }
      EXPECT_NEAR(smoothed[static_cast<size_t>(i)], sum / weights, 1e-5) << i;
    }
  }
}

// The rotation matrix of a unit quaternion.
Matrix<float> MatrixOfQuaternion(const Quaternion& q) {
  // Uses the column-vector convention and does not normalise, so `q` must already have unit
  // length.
  Matrix<float> r(Rect{0, 0, 3, 3});
  // Works in double so that the products add almost no rounding of their own to the 2e-6 tolerance
  // used by the caller.
  const double w = q.w, x = q.x, y = q.y, z = q.z;
  r(0, 0) = float(1 - 2 * (y * y + z * z));
  r(0, 1) = float(2 * (x * y - w * z));
  r(0, 2) = float(2 * (x * z + w * y));
  r(1, 0) = float(2 * (x * y + w * z));
  r(1, 1) = float(1 - 2 * (x * x + z * z));
  r(1, 2) = float(2 * (y * z - w * x));
  r(2, 0) = float(2 * (x * z - w * y));
  r(2, 1) = float(2 * (y * z + w * x));
  r(2, 2) = float(1 - 2 * (x * x + y * y));
  return r;
}

TEST(QuaternionTest, AgreesWithTheRotationMatrix) {
  // Small turns take the w branch; half turns about each axis the others.
  const std::array<float, 3> angles[] = {
      {0.0f, 0.0f, 0.0f},     {30.0f, -10.0f, 5.0f}, {-70.0f, 40.0f, 170.0f},
      {180.0f, 0.0f, 0.0f},   {0.0f, 180.0f, 0.0f},  {0.0f, 0.0f, 180.0f},
      {179.0f, 2.0f, -178.0f}};
  for (const auto& a : angles) {
    SCOPED_TRACE(::testing::PrintToString(a));
    Quaternion q;
    q.SetFromAngles(a[0], a[1], a[2]);
    // q and -q describe the same rotation; a non-negative w picks one of them. For half turns w is
    // about 0 and the sign stays open, which is why the test compares matrices and not components.
    EXPECT_GE(q.w, 0.0f);
    EXPECT_NEAR(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z, 1.0f, 1e-6);
    const Matrix<float> expected = RotationMatrixFromAngles(a);
    const Matrix<float> got = MatrixOfQuaternion(q);
    for (int32_t r = 0; r < 3; ++r) {
      for (int32_t c = 0; c < 3; ++c) {
        EXPECT_NEAR(got(r, c), expected(r, c), 2e-6) << r << "," << c;
      }
    }
    // Back to angles through the same matrix the engine inverts.
    const std::array<float, 3> back = q.ToAngles();
    // Compared with the angles of the rebuilt matrix, not with the input, because different angle
    // triples can describe the same rotation, as with half turns.
    const std::array<float, 3> direct = RotationMatrixToAngles(got);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(back[k], direct[k], 1e-3) << k;
  }
}

TEST_F(LatticeNodesTest, SmoothingWritesBackScalePositionAndOrientation) {
  LatticeTrack track(0);
  // Unevenly spaced, so the smoothed positions differ from the inputs at every node.
  const float xs[] = {10.0f, 13.0f, 19.0f};
  const float scales[] = {1.0f, 2.0f, 4.0f};
  const float yaws[] = {10.0f, 20.0f, 30.0f};
  for (int k = 0; k < 3; ++k) {
    const SharedPtr<LatticeNode> node = AddNode(&track, Frame(k), HIGH);
    // Taken by reference, so the values land in the node the track holds.
    TrackedObject& face = node->object.tracked_object;
    face.x = xs[k];
    face.y = 2.0f * xs[k];
    face.scale_factor = scales[k];
    face.set_pose(yaws[k], 7.0f, 0.0f);
  }
  // Only the position radius is set by hand; the other kernels keep the defaults of this category.
  TrackingParameters::Smoothing smoothing =
      TrackingParameters::SmoothingDefaults(1);
  smoothing.position_kernel.radius = 1;
  track.Smooth(smoothing);
  const auto& face = [&](int k) -> const TrackedObject& {
    return track.nodes[static_cast<size_t>(k)]->object.tracked_object;
  };
  // Equal weights over the neighbours inside the track.
  EXPECT_FLOAT_EQ(face(0).x, 11.5f);
  EXPECT_FLOAT_EQ(face(1).x, 14.0f);
  EXPECT_FLOAT_EQ(face(2).x, 16.0f);
  EXPECT_FLOAT_EQ(face(1).y, 28.0f);
  // Radius 3 covers the whole track: every log scale becomes the mean 4.
  for (int k = 0; k < 3; ++k) {
    // The base-2 logs of 1, 2 and 4 are 0, 1 and 2; their mean 1 gives the scale 2.
    EXPECT_NEAR(face(k).scale_factor, 2.0f, 1e-5) << k;
    EXPECT_EQ(face(k).pitch(), 0.0f) << k;
  }
  // The yaw is averaged through quaternions and not as an angle, so it comes out only near the
  // symmetric mean of 20.
  EXPECT_NEAR(face(1).yaw(), 20.0f, 0.5f);
}

// A face of window 24 x 32 at `scale` around (x, y), confidence 6.3.
Object FaceAt(float x, float y, float scale, float yaw = 0.0f) {
  Object object;
  object.detection.x = x;
  object.detection.y = y;
  object.detection.scale_factor = scale;
  object.detection.confidence = 6.3f;
  object.detection.classification_window_width = 24;
  object.detection.classification_window_height = 32;
  object.detection.set_yaw(yaw);
  // Must come after the detection is filled in, since the tracked object is built from it.
  object.tracked_object = TrackedObject(object.detection);
  return object;
}

// A repeatable gradient instead of a flat image; the sum is reduced modulo 256 to fit a byte.
SharedPtr<Image> GrayImage(int32_t width, int32_t height) {
  Matrix<uint8_t> plane(Rect{0, 0, width, height});
  for (int32_t r = 0; r < height; ++r) {
    for (int32_t c = 0; c < width; ++c) {
      plane(r, c) = static_cast<uint8_t>((r * 3 + c * 5) % 256);
    }
  }
  BytePlanes planes;
  planes.PushBack(plane);
  return Image::CreateFromBytePlanes(planes, Image::GRAY);
}

class QualityTest : public LatticeNodesTest {
 protected:
  float Quality(const Object& object, float pitch = 0.0f) {
    LatticeTrack track(0);
    Object pitched = object;
    pitched.tracked_object.set_pitch(pitch);
    // The assignment replaces the whole object, including the level, frame number and track id
    // that AddNode filled in.
    AddNode(&track, Frame(0), HIGH)->object = pitched;
    return track.VisualInstanceQuality(GrayImage(160, 120), parameters_);
  }
  TrackingParameters parameters_ = [] {
    TrackingParameters p;
    p.visual_instances = TrackingParameters::VisualInstanceDefaults(1);
    p.motion = TrackingParameters::MotionDefaults(0);
    return p;
  }();
};

TEST_F(QualityTest, TenthOutsideTheFrameIneligibleUnscaled) {
  // The grown outline reaches about 20.2 to each side and 26.9 up and down of (80, 60), well
  // within the 160 x 120 image.
  const Object inside = FaceAt(80.0f, 60.0f, 1.0f);
  const float score = inside.tracked_object.SelectionScore(
      true, 18.0f, -4.0f, 0.5f, 0.0f, 0.5f, 1.0f);
  ASSERT_GT(score, 0.0f);
  EXPECT_EQ(Quality(inside), score);
  // Pitch plays no part (and would end the process in the outline code).
  EXPECT_EQ(Quality(inside, 12.0f), score);
  // The grown outline (24 x 32 times 1.682) reaches past the left edge.
  const Object edge = FaceAt(15.0f, 60.0f, 1.0f);
  // At x = 15 the grown half width of about 20.2 puts the left side near -5.2, so roughly an
  // eighth of the outline lies outside, far more than the 1% allowed.
  EXPECT_EQ(Quality(edge), 0.1f * edge.tracked_object.SelectionScore(
                                      true, 18.0f, -4.0f, 0.5f, 0.0f, 0.5f,
                                      1.0f));
  // Turned too far: ineligible, and -1.0 stays -1.0 at the edge too.
  EXPECT_EQ(Quality(FaceAt(15.0f, 60.0f, 1.0f, 30.0f)), -1.0f);
}

TEST_F(QualityTest, IneligibleFacesAreNotCollected) {
  // There is room for one instance, so only the face's ineligibility can keep the list empty.
  parameters_.visual_instances.max_instances = 1;
  LatticeTrack track(0);
  AddNode(&track, Frame(0), HIGH)->object = FaceAt(20.0f, 60.0f, 1.0f, 30.0f);
  // Leaving the face out is not a failure, so the status is 0. No thumbnail may be encoded on the
  // way either, as that would end the process.
  EXPECT_EQ(track.AddVisualInstance(GrayImage(160, 120), parameters_), 0u);
  EXPECT_EQ(track.visual_instances.size(), 0);
}

using QualityDeathTest = QualityTest;

// Every parameter category leaves thumbnails off: this build has no JPEG
// encoder.
TEST_F(QualityDeathTest, AThumbnailEndsTheProcess) {
  parameters_.visual_instances.max_instances = 1;
  LatticeTrack track(0);
  AddNode(&track, Frame(0), HIGH)->object = FaceAt(80.0f, 60.0f, 1.0f);
  // The visual instance comes before the distributed object, so the process ends in the encoder
  // and the empty extractor plays no part.
  EXPECT_EXIT(
      track.ProcessFrame(GrayImage(160, 120), parameters_,
                         SharedPtr<TemplateExtractor>()),
      ::testing::ExitedWithCode(1),
      testing::LogLinePattern("compressed_image.cc",
                              ": tried to use JPEG with JPEG disabled") +
          "\n");
}

TEST_F(LatticeNodesTest, ThumbnailImageIs48By64) {
  LatticeTrack track(0);
  Object face = FaceAt(80.0f, 60.0f, 1.0f);
  // A nonzero pitch, so that the thumbnail is also shown to be made from a face that is tilted.
  face.tracked_object.set_pitch(-9.0f);
  AddNode(&track, Frame(0), HIGH)->object = face;
  const SharedPtr<Image> thumbnail = track.MakeThumbnailImage(GrayImage(160, 120));
  EXPECT_EQ(thumbnail->width(), 48);
  EXPECT_EQ(thumbnail->height(), 64);
  EXPECT_EQ(thumbnail->colorspace(), Image::GRAY);
}

TEST_F(LatticeNodesTest, RecordSetIdRelabelsEveryObject) {
  TrackRecord record(3);
  record.objects.PushBack(FaceAt(1.0f, 2.0f, 1.0f));
  record.objects.PushBack(FaceAt(3.0f, 4.0f, 1.0f));
  // The id is held by the record and again in each object, so both places have to change together.
  record.SetId(8);
  EXPECT_EQ(record.id, 8);
  for (const Object& object : record.objects) {
    EXPECT_EQ(object.tracked_object.track_id, 8);
  }
}

}  // namespace
}  // namespace velmorra
