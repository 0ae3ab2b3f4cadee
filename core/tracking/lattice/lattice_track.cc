#include "core/tracking/lattice/lattice_track.h"

#include "core/general/logging.h"
#include "core/tracking/tracked_object.pb.h"

namespace velmorra {

namespace {

constexpr int32_t kZero = proto::TrackedObject::ZERO;
constexpr int32_t kLow = proto::TrackedObject::LOW;
constexpr int32_t kMedium = proto::TrackedObject::MEDIUM;
constexpr int32_t kHigh = proto::TrackedObject::HIGH;

}  // namespace

LatticeNode::~LatticeNode() = default;

int32_t LatticeNode::frame_number() const {
  CHECK(frame != nullptr);
  return frame->frame_number;
}

LatticeFrame::~LatticeFrame() {
  for (const SharedPtr<LatticeNode>& node : nodes) {
    if (node->frame == this) node->frame = nullptr;
  }
}

void LatticeFrame::RemoveNode(int32_t node_number) {
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    if ((*it)->node_number != node_number) continue;
    if ((*it)->frame == this) (*it)->frame = nullptr;
    nodes.erase(it);
    return;
  }
}

void TrackState::UpdateConfidenceLevel(
    const TrackingParameters::Motion& motion) {
  const float latest = motion_model.latest_weight();
  const float confidence = motion_model.track_confidence();
  if (!started) {
    if (latest >= motion.start_confidence) start_confidence_reached = true;
    if (confidence >= motion.start_track_confidence) {
      start_track_confidence_reached = true;
    }
    if (!start_confidence_reached || !start_track_confidence_reached) {
      level = start_confidence_reached || start_track_confidence_reached
                  ? kLow
                  : kZero;
      if (missed_frames > 0) level = kLow;
      return;
    }
    // The update that starts a track does not test the end criteria.
    started = true;
    frames_since_start = 1;
  } else if (latest < motion.end_confidence &&
             confidence < motion.end_track_confidence) {
    ended = true;
  } else if (missed_frames <= motion.max_missed_frames) {
    ++frames_since_start;
  } else {
    ended = true;
  }
  if (latest >= motion.high_confidence) high_reached = true;
  if (start_confidence_reached && start_track_confidence_reached) {
    level = high_reached ? kHigh : kMedium;
  } else if (start_confidence_reached || start_track_confidence_reached) {
    level = kLow;
  } else {
    level = kZero;
  }
  if (missed_frames > 0) level = kLow;
}

LatticeTrack::~LatticeTrack() {
  for (const SharedPtr<LatticeNode>& node : nodes) {
    if (node->track == this) node->track = nullptr;
  }
}

void LatticeTrack::RemoveNodeAt(size_t index) {
  const SharedPtr<LatticeNode> node = nodes[index];
  if (node->frame != nullptr) node->frame->RemoveNode(node->node_number);
  if (node->track == this) node->track = nullptr;
  nodes.erase(nodes.begin() + index);
}

void LatticeTrack::DropLowConfidenceHead() {
  while (!nodes.empty() && nodes.front()->level() < kMedium) RemoveNodeAt(0);
}

void LatticeTrack::DropLowConfidenceTail() {
  while (!nodes.empty() && nodes.back()->level() < kMedium) {
    RemoveNodeAt(nodes.size() - 1);
  }
}

void LatticeTrack::RemoveAllNodes() {
  while (!nodes.empty()) RemoveNodeAt(0);
}

SharedPtr<LatticeNode> LatticeTrack::FirstNode(bool plain) const {
  for (const SharedPtr<LatticeNode>& node : nodes) {
    if (plain || node->level() >= kMedium) return node;
  }
  return SharedPtr<LatticeNode>();
}

SharedPtr<LatticeNode> LatticeTrack::LastNode(bool plain) const {
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    if (plain || (*it)->level() >= kMedium) return *it;
  }
  return SharedPtr<LatticeNode>();
}

bool tracks_overlap(const LatticeTrack& a, const LatticeTrack& b) {
  CHECK(!a.nodes.empty());
  CHECK(!b.nodes.empty());
  const uint32_t a1 = static_cast<uint32_t>(a.nodes.front()->frame_number());
  const uint32_t a2 = static_cast<uint32_t>(a.nodes.back()->frame_number());
  const uint32_t b1 = static_cast<uint32_t>(b.nodes.front()->frame_number());
  const uint32_t b2 = static_cast<uint32_t>(b.nodes.back()->frame_number());
  // A span whose last frame number is below its first holds no frame.
  return a1 <= a2 && b1 <= b2 && a1 <= b2 && b1 <= a2;
}

}  // namespace velmorra
