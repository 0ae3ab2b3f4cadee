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
// While it runs, a track collects visual instances (its best thumbnails)
// and distributed objects (pre-extraction data thinned so that they stay
// spread over the whole track). When it is finished it decides whether it
// is kept; a kept confirmed track loses its low-confidence head and tail and
// is smoothed over time.
//
// One thread uses a lattice at a time; nothing here locks or keeps static
// state.
#ifndef CORE_TRACKING_LATTICE_LATTICE_TRACK_H_
#define CORE_TRACKING_LATTICE_LATTICE_TRACK_H_

#include <array>
#include <cstdint>
#include <vector>

#include "core/detection/object.h"
#include "core/general/status.h"
#include "core/recognition/template_extractor.h"
#include "core/tracking/lattice/motion_model.h"
#include "core/tracking/tracking_parameters.h"
#include "core/tracking/visual_instance.h"
#include "core/types/array_list.h"
#include "core/types/image.h"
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

  // The per-frame image step of a started track whose newest node is in the
  // current frame: a visual instance when visual_instances.max_instances is
  // at least 1, then a distributed object when max_distributed_objects is
  // at least 1. The first failure is logged and returned.
  Status ProcessFrame(const SharedPtr<Image>& image,
                      const TrackingParameters& parameters,
                      const SharedPtr<TemplateExtractor>& extractor);

  // The best-face score of the newest node (SelectionScore with the
  // visual-instance settings), a tenth of it when the face outline, grown to
  // 1.682 times about its centroid, is not at least 99% inside the image.
  // Read on a copy with pitch 0 (the outline does not depend on it). A
  // negative score (an ineligible face) is returned as it is.
  float VisualInstanceQuality(const SharedPtr<Image>& image,
                              const TrackingParameters& parameters) const;
  // Collects the newest node's thumbnail while there is room, or in place of
  // the worst stored one when its quality is strictly higher. Ineligible
  // faces (quality below 0) are not collected.
  Status AddVisualInstance(const SharedPtr<Image>& image,
                           const TrackingParameters& parameters);
  // The newest node's face, upright, 48 x 64, in the image's colour space.
  SharedPtr<Image> MakeThumbnailImage(const SharedPtr<Image>& image) const;

  // The newest node's pre-extraction data, when the extractor can recognise
  // the face and MakeRoomForDistributedObject allows. No extractor: nothing.
  Status AddDistributedObject(const SharedPtr<Image>& image,
                              const TrackingParameters& parameters,
                              const SharedPtr<TemplateExtractor>& extractor);
  Status MakeDistributedObject(const SharedPtr<Image>& image,
                               int32_t frame_number,
                               const TemplateExtractor& extractor);
  // Whether one more distributed object may be added: true while fewer than
  // max_distributed_objects are held; with a limit of 1 the first object is
  // kept for good; otherwise the newest held object whose number is not a
  // multiple of p (the smallest power of two at least ceil(next number /
  // (limit - 1))) is evicted to make room, and false when there is none.
  bool MakeRoomForDistributedObject(const TrackingParameters& parameters);
  // A copy of `object` numbered next_object_number and of `frame_number`,
  // when there is room.
  void AppendDistributedObject(const DistributedObject& object,
                               int32_t frame_number,
                               const TrackingParameters& parameters);

  // Drops the oldest nodes (from their frames too) until at most
  // max_track_history remain; -1 keeps every node, other values not above 0
  // are fatal.
  void TrimHistory(int32_t max_track_history);
  // The finish decision; true when the track is to be discarded (its nodes
  // have then left their frames).
  bool Finish(const TrackingParameters& parameters);
  // Highest quality first; equal qualities keep their order.
  void SortVisualInstances();
  // The three kernels over the nodes' tracked objects: orientation, scale
  // and position, each unless disabled.
  void Smooth(const TrackingParameters::Smoothing& smoothing);
  // Yaw, pitch and roll through quaternions; the pitch is 0 afterwards.
  void SmoothOrientation(const TrackingParameters::SmoothingKernel& kernel);
  // A copy of the newest node's Object.
  Object GetLatestObject() const;

  const std::vector<DistributedObject>& distributed_objects() const {
    return distributed_objects_;
  }

  int32_t id;
  // Oldest first.
  std::vector<SharedPtr<LatticeNode>> nodes;
  TrackState state;
  // An ArrayList is itself a shared buffer: TrackRecords made from the track
  // share this list, and a replacement gives the track a new one.
  ArrayList<VisualInstance> visual_instances;
  // The object number the next distributed object gets; counts every object
  // ever added, evicted ones included.
  int32_t next_object_number = 0;

 private:
  std::vector<DistributedObject> distributed_objects_;

  // Takes the node at `index` out of its frame and out of this track.
  void RemoveNodeAt(size_t index);
};

// Whether the frame spans of two tracks, from the first node's frame number
// to the last node's, bounds included and compared as unsigned 32-bit
// numbers, share a frame. Both tracks must have nodes (fatal otherwise).
bool tracks_overlap(const LatticeTrack& a, const LatticeTrack& b);

// A rotation as a unit quaternion.
class Quaternion {
 public:
  Quaternion() = default;
  Quaternion(float w, float x, float y, float z) : w(w), x(x), y(y), z(z) {}
  Quaternion(const Quaternion&) = default;
  Quaternion& operator=(const Quaternion&) = default;
  virtual ~Quaternion() = default;

  // From the rotation matrix of the three angles (degrees, in the order of
  // RotationMatrixFromAngles): the largest of the four trace terms decides
  // the branch (w, x, y, z first on ties), w is made non-negative and the
  // result normalised.
  void SetFromAngles(float a1, float a2, float a3);
  // The three angles of the rotation matrix of (w, x, y, z), used as they
  // are without normalising.
  std::array<float, 3> ToAngles() const;

  float w = 1.0f;
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
};

// The weights for offsets -radius..radius: center_weight + (edge_weight -
// center_weight) |k / radius|^(1 / shape); radius 0 gives the single weight
// 1.0. A negative radius is fatal.
std::vector<float> make_smoothing_kernel(int32_t radius, float edge_weight,
                                         float center_weight, float shape);
// Each value replaced by the weighted mean of its neighbours within the
// kernel's radius, only the weights that fall inside the sequence taken and
// renormalised; every output is computed from the unsmoothed values. The
// kernel has an odd number of weights.
void smooth_sequence(std::vector<float>* values,
                     const std::vector<float>& kernel);

}  // namespace velmorra

#endif  // CORE_TRACKING_LATTICE_LATTICE_TRACK_H_
