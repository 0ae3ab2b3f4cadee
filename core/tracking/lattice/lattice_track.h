// Tracks, nodes and frames of the track lattice, and the confidence state
// of a track.
//
// A LatticeNode is one face in one frame, held through SharedPtr by the
// LatticeFrame of that frame and by the LatticeTrack of that face; its frame
// and track pointers are not owning. Frames and tracks are neither copied
// nor moved (nodes point at them), so the lattice keeps them in containers
// whose elements keep their addresses. A node that leaves its frame or its
// track has the corresponding pointer cleared, and a frame or track that is
// destroyed clears the pointers of the nodes that still name it, so a node
// that outlives either (a caller may hold a reference) is never left
// pointing at freed memory.
//
// TrackState decides after every frame whether a track has started, has
// ended and how confident it is, from the latest offset confidence L and the
// track confidence T of its motion model and from the frames it has missed.
// A node's confidence level is the one in its tracked object.
//
// One thread uses a lattice at a time.
#ifndef CORE_TRACKING_LATTICE_LATTICE_TRACK_H_
#define CORE_TRACKING_LATTICE_LATTICE_TRACK_H_

#include <cstdint>
#include <vector>

#include "core/detection/object.h"
#include "core/tracking/lattice/motion_model.h"
#include "core/tracking/tracking_parameters.h"
#include "core/types/shared_ptr.h"

namespace velmorra {

class LatticeFrame;
class LatticeTrack;

class LatticeNode {
 public:
  LatticeNode(const Object& object, int32_t node_number, LatticeFrame* frame,
              LatticeTrack* track)
      : object(object), node_number(node_number), frame(frame), track(track) {}
  LatticeNode(const LatticeNode&) = delete;
  LatticeNode& operator=(const LatticeNode&) = delete;
  virtual ~LatticeNode();

  // The level in the node's tracked object (a TrackConfidenceLevel value).
  int32_t level() const { return object.tracked_object.confidence_level; }
  // The number of the node's frame; a node without frame is fatal.
  int32_t frame_number() const;

  Object object;
  // Unique within a lattice.
  int32_t node_number;
  LatticeFrame* frame;  // not owned; null once the node has left its frame
  LatticeTrack* track;  // not owned; null once the node has left its track
};

class LatticeFrame {
 public:
  explicit LatticeFrame(int32_t frame_number) : frame_number(frame_number) {}
  LatticeFrame(const LatticeFrame&) = delete;
  LatticeFrame& operator=(const LatticeFrame&) = delete;
  virtual ~LatticeFrame();

  // Unlinks the first node whose number is `node_number` and releases this
  // frame's reference; nothing when there is none.
  void RemoveNode(int32_t node_number);

  int32_t frame_number;
  // In creation order.
  std::vector<SharedPtr<LatticeNode>> nodes;
};

// The part of a track that follows its node list.
struct TrackState {
  // Reads L = latest_weight and T = track_confidence of the motion model and
  // M = missed_frames (already updated for this frame) and moves the state
  // on. Thresholds: L >= start_confidence and T >= start_track_confidence
  // start a track (possibly at different updates); once started, it ends
  // when L < end_confidence and T < end_track_confidence, or when M >
  // max_missed_frames, but not at the update that starts it. The level is
  // HIGH, MEDIUM, LOW or ZERO by the flags reached, and LOW whenever M > 0.
  void UpdateConfidenceLevel(const TrackingParameters::Motion& motion);

  MotionModel motion_model;
  int32_t missed_frames = 0;
  int32_t frames_since_start = 0;
  bool started = false;
  int32_t level = 0;
  // Once set, never cleared.
  bool start_confidence_reached = false;
  bool start_track_confidence_reached = false;
  bool high_reached = false;
  bool ended = false;
};

class LatticeTrack {
 public:
  explicit LatticeTrack(int32_t id) : id(id) {}
  LatticeTrack(const LatticeTrack&) = delete;
  LatticeTrack& operator=(const LatticeTrack&) = delete;
  virtual ~LatticeTrack();

  // While the first (last) node's level is below MEDIUM, it leaves its frame
  // and the track.
  void DropLowConfidenceHead();
  void DropLowConfidenceTail();
  // Every node, first to last, leaves its frame and the track.
  void RemoveAllNodes();
  // plain: the first (last) node. Otherwise the first (last) node of level
  // MEDIUM or HIGH. Empty when there is none.
  SharedPtr<LatticeNode> FirstNode(bool plain) const;
  SharedPtr<LatticeNode> LastNode(bool plain) const;

  int32_t id;
  // Oldest first.
  std::vector<SharedPtr<LatticeNode>> nodes;
  TrackState state;

 private:
  // Takes the node at `index` out of its frame and out of this track.
  void RemoveNodeAt(size_t index);
};

// Whether the frame spans of two tracks, from the first node's frame number
// to the last node's, bounds included and compared as unsigned 32-bit
// numbers, share a frame. Both tracks must have nodes (fatal otherwise).
bool tracks_overlap(const LatticeTrack& a, const LatticeTrack& b);

}  // namespace velmorra

#endif  // CORE_TRACKING_LATTICE_LATTICE_TRACK_H_
