#include "core/tracking/lattice/lattice_track.h"

#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/tracking/tracked_object.pb.h"
#include "gtest/gtest.h"
#include "testing/log_capture.h"

namespace velmorra {
namespace {

constexpr int32_t ZERO = proto::TrackedObject::ZERO;
constexpr int32_t LOW = proto::TrackedObject::LOW;
constexpr int32_t MEDIUM = proto::TrackedObject::MEDIUM;
constexpr int32_t HIGH = proto::TrackedObject::HIGH;

// A motion model whose latest weight is exactly `latest` and whose track
// confidence is about `confidence`: a Reset leaves 2 latest^3, and one
// coasted frame with decay d multiplies it by d^3. A negative confidence
// keeps what the Reset leaves.
MotionModel ModelWith(float latest, float confidence) {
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
  float latest;
  float confidence;  // < 0: as the Reset with `latest` leaves it
  int32_t missed;
  bool started;
  int32_t frames_since_start;
  int32_t level;
  bool start_reached;
  bool track_reached;
  bool high_reached;
  bool ended;
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

// The default thresholds (motion category 0): start 1.25 and 750, end 0.7
// and 200, high 2.0, at most 3 missed frames.
TEST(TrackStateTest, StateTable) {
  const TrackingParameters::Motion motion =
      TrackingParameters::MotionDefaults(0);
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
    TrackState state;
    for (size_t k = 0; k < scenario.steps.size(); ++k) {
      SCOPED_TRACE(k);
      const Step& step = scenario.steps[k];
      state.motion_model.CopyFrom(ModelWith(step.latest, step.confidence));
      ASSERT_EQ(state.motion_model.latest_weight(), step.latest);
      if (step.confidence >= 0.0f) {
        ASSERT_NEAR(state.motion_model.track_confidence(), step.confidence,
                    1e-3f * step.confidence);
      }
      state.missed_frames = step.missed;
      state.UpdateConfidenceLevel(motion);
      EXPECT_EQ(state.started, step.started);
      EXPECT_EQ(state.frames_since_start, step.frames_since_start);
      EXPECT_EQ(state.level, step.level);
      EXPECT_EQ(state.start_confidence_reached, step.start_reached);
      EXPECT_EQ(state.start_track_confidence_reached, step.track_reached);
      EXPECT_EQ(state.high_reached, step.high_reached);
      EXPECT_EQ(state.ended, step.ended);
      EXPECT_EQ(state.missed_frames, step.missed);
    }
  }
}

// Hand-built frames and tracks: nodes are numbered in creation order and
// appended to their frame and their track, as the lattice makes them.
class LatticeNodesTest : public ::testing::Test {
 protected:
  LatticeFrame* Frame(int32_t frame_number) {
    frames_.push_back(std::make_unique<LatticeFrame>(frame_number));
    return frames_.back().get();
  }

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
    for (size_t k = 0; k < levels.size(); ++k) {
      AddNode(track, Frame(static_cast<int32_t>(k) + 1), levels[k]);
    }
  }

  static std::vector<int32_t> Numbers(
      const std::vector<SharedPtr<LatticeNode>>& nodes) {
    std::vector<int32_t> numbers;
    for (const SharedPtr<LatticeNode>& node : nodes) {
      numbers.push_back(node->node_number);
    }
    return numbers;
  }

  std::deque<std::unique_ptr<LatticeFrame>> frames_;
  int32_t next_node_number_ = 0;
};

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
  Fill(&track, {LOW, ZERO, MEDIUM, LOW, HIGH, LOW, ZERO});
  // Nodes of another track share the first and the last frame.
  const SharedPtr<LatticeNode> first_other =
      AddNode(&other, frames_.front().get(), LOW);
  const SharedPtr<LatticeNode> last_other =
      AddNode(&other, frames_.back().get(), LOW);
  track.DropLowConfidenceHead();
  EXPECT_EQ(Numbers(track.nodes), (std::vector<int32_t>{2, 3, 4, 5, 6}));
  track.DropLowConfidenceTail();
  EXPECT_EQ(Numbers(track.nodes), (std::vector<int32_t>{2, 3, 4}));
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

TEST_F(LatticeNodesTest, OverlapOfClosedUnsignedSpans) {
  struct Case {
    const char* name;
    std::vector<int32_t> a;
    std::vector<int32_t> b;
    bool overlap;
  };
  const int32_t kMin = INT32_MIN;  // frame 2^31 read unsigned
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
  frame->RemoveNode(57);
  EXPECT_EQ(Numbers(frame->nodes), (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(first->frame, frame);
  frame->RemoveNode(1);
  EXPECT_EQ(Numbers(frame->nodes), std::vector<int32_t>{0});
  EXPECT_EQ(second->frame, nullptr);
  EXPECT_EQ(first->frame, frame);
  // Only the frame's reference went: the track still lists the node.
  EXPECT_EQ(Numbers(b.nodes), std::vector<int32_t>{1});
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
    EXPECT_EQ(dropped.use_count(), 1u);
    cleared = track->nodes[0];
    track->RemoveAllNodes();
    EXPECT_TRUE(track->nodes.empty());
    EXPECT_EQ(cleared->frame, nullptr);
    EXPECT_EQ(cleared->track, nullptr);
    for (const auto& frame : frames_) EXPECT_TRUE(frame->nodes.empty());

    // A node still listed when its track and then its frame go.
    auto other = std::make_unique<LatticeTrack>(1);
    kept = AddNode(other.get(), frames_[2].get(), HIGH);
    other.reset();
    EXPECT_EQ(kept->track, nullptr);
    EXPECT_EQ(kept->frame, frames_[2].get());
  }
  frames_.clear();
  EXPECT_EQ(kept->frame, nullptr);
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
  EXPECT_EXIT(tracks_overlap(empty, full), ::testing::ExitedWithCode(1),
              testing::LogLinePattern("lattice_track.cc",
                                      "Check failed: !a.nodes.empty()") +
                  "\n");
}

}  // namespace
}  // namespace velmorra
