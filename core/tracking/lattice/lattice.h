// The track lattice: the tracking history as frames and tracks.
//
// Each LatticeFrame lists the nodes made in one camera frame, each
// LatticeTrack the nodes of one face over time, and each node is shared by
// its frame and its track. The tracker adds one frame per camera frame and
// then starts, extends or coasts tracks; association decides which, by
// linear assignment over the overlaps of predicted and detected face
// outlines. Finished tracks move from the active list to the finished list,
// where callers collect them as TrackRecords. After every tracked frame
// tracks that follow each other in time and meet in place and size are
// merged.
//
// Frames and tracks live in std::list and keep their addresses for their
// whole life (nodes point at them): a track moves between lists by splice,
// never by copy. Every operation that takes TrackingParameters takes its own
// copy. One thread uses a lattice at a time; nothing here locks.
#ifndef CORE_TRACKING_LATTICE_LATTICE_H_
#define CORE_TRACKING_LATTICE_LATTICE_H_

#include <cstdint>
#include <list>

#include "core/detection/object.h"
#include "core/general/status.h"
#include "core/recognition/template_extractor.h"
#include "core/tracking/lattice/lattice_track.h"
#include "core/tracking/tracking_parameters.h"
#include "core/tracking/visual_instance.h"
#include "core/types/array_list.h"
#include "core/types/geometry/polygon.h"
#include "core/types/image.h"
#include "core/types/shared_ptr.h"

namespace velmorra {

// One track or one detection as association sees it.
struct AssociationCandidate {
  // The face outline (GetWindowPolygon with blend -1.0).
  Polygon outline;
  // 4 log2 of the scale.
  float log_scale = 0.0f;
  // Detection confidence plus motion.confidence_offset.
  float confidence = 0.0f;
  float yaw = 0.0f;
  float roll = 0.0f;
  Object object;
};

class Lattice {
 public:
  Lattice() = default;
  Lattice(const Lattice&) = delete;
  Lattice& operator=(const Lattice&) = delete;
  // The finished tracks, then the active tracks, then the frames.
  virtual ~Lattice();

  // A new, empty newest frame.
  void AddFrame(int32_t frame_number);
  // A new active track whose one node is `object` in the current frame.
  void StartTrack(const Object& object, TrackingParameters params);
  // A node of `object` for the active track `id` (nothing when there is
  // none); when the update ends the track the node is removed again and the
  // detection is used up.
  void ExtendTrack(int32_t id, const Object& object, TrackingParameters params);
  // The track of `node` (a node of the previous frame) runs on without a
  // detection, when it has started and has been running long enough; a
  // predicted node is added unless that ends it.
  void CoastTrack(SharedPtr<LatticeNode> node, TrackingParameters params);
  // Trims every history, then finishes every active track (all of them with
  // `force`) whose newest node is more than configuration.max_frame_gap
  // frames behind (the difference taken unsigned). Nothing without frames.
  // configuration.on_line is fatal; discard_finished_tracks clears the
  // finished tracks.
  void FinishTracks(bool force, TrackingParameters params);
  void TrimAllHistories(int32_t max_track_history);
  // Destroys every finished track (its nodes leave their frames), then drops
  // frames from the front while they hold no node (the current frame too).
  void ClearFinishedTracks();
  // The per-frame image step of every started track with a node in the
  // current frame, in node order; the first failure is logged and returned.
  Status ProcessFrameImage(SharedPtr<Image> image, TrackingParameters params,
                           SharedPtr<TemplateExtractor> extractor);

  // The nodes of the frame before the current one (those of active tracks
  // only, with `active_only`), in that frame's order; empty with fewer than
  // two frames.
  SharedArray<SharedPtr<LatticeNode>> GetPreviousNodes(bool active_only) const;
  SharedArray<SharedPtr<LatticeNode>> GetCurrentNodes() const;
  ArrayList<int32_t> GetActiveTrackIds() const;
  // Copies of the current nodes' Objects.
  SharedArray<Object> GetCurrentObjects() const;
  bool HasActiveTrack(int32_t id) const;
  // 0 with *out the newest Object of the active track `id`; 44 without
  // touching *out when there is none.
  Status GetTrack(int32_t id, Object* out) const;
  SharedArray<TrackRecord> GetActiveTracks() const;
  SharedArray<TrackRecord> GetFinishedTracks() const;

  // The track's motion model one frame ahead: outline, log-scale value (the
  // fit's own), `offset` plus the confidence, yaw and roll of the node's
  // tracked object moved to the prediction.
  static AssociationCandidate PredictTrackCandidate(const Object& node_object,
                                                    const LatticeTrack& track,
                                                    float offset);
  static AssociationCandidate MakeDetectionCandidate(const Object& object,
                                                     float offset);

  // Merges pairs of started active tracks whose spans do not overlap and
  // whose ends meet within the merging limits, the later into the earlier;
  // the walk restarts after every merge. Nothing when merging is disabled.
  void MergeTracks(TrackingParameters parameters);
  // Start and end nodes of a and b, as the keep flags say; swapped (true)
  // when b starts first, so that the first pair is the earlier track's.
  static bool OrderTrackPair(const LatticeTrack& a, const LatticeTrack& b,
                             bool keep_head, bool keep_tail,
                             SharedPtr<LatticeNode>* earlier_start,
                             SharedPtr<LatticeNode>* earlier_end,
                             SharedPtr<LatticeNode>* later_start,
                             SharedPtr<LatticeNode>* later_end);
  // Moves `later`'s nodes, model, state, visual instances and distributed
  // objects into `earlier` and destroys `later`.
  void MergeTrackInto(LatticeTrack* earlier, LatticeTrack* later,
                      const TrackingParameters& parameters);
  static void MergeVisualInstances(LatticeTrack* earlier,
                                   const LatticeTrack& later,
                                   const TrackingParameters& parameters);
  static void MergeDistributedObjects(LatticeTrack* earlier,
                                      const LatticeTrack& later,
                                      const TrackingParameters& parameters);

  // The active track `id`, null when there is none.
  LatticeTrack* FindActiveTrack(int32_t id);

  const std::list<LatticeFrame>& frames() const { return frames_; }
  const std::list<LatticeTrack>& active_tracks() const { return active_; }
  const std::list<LatticeTrack>& finished_tracks() const { return finished_; }

 private:
  // A node of `object` for `track` in the current frame.
  SharedPtr<LatticeNode> MakeNode(LatticeTrack* track, const Object& object,
                                  bool frame_first);
  static SharedArray<TrackRecord> RecordsOf(
      const std::list<LatticeTrack>& tracks);

  std::list<LatticeFrame> frames_;
  std::list<LatticeTrack> active_;
  std::list<LatticeTrack> finished_;
  int32_t next_track_id_ = 0;
  int32_t next_node_number_ = 0;
};

// The candidates of the previous frame's active nodes, predicted one frame
// ahead, and of the frame's detections. A nonzero match_relaxation is fatal.
SharedArray<AssociationCandidate> MakeTrackCandidates(
    const SharedArray<SharedPtr<LatticeNode>>& nodes,
    const TrackingParameters::Motion& motion_parameters);
SharedArray<AssociationCandidate> MakeDetectionCandidates(
    const SharedArray<Object>& detections,
    const TrackingParameters::Motion& motion_parameters);

// The cheapest one-to-one matching of tracks and detections by the overlap
// of their outlines (-sqrt(iou), weighted by sqrt of the two confidences
// when asked and both are positive), gated by log-scale, yaw and roll
// differences and by min_overlap. Fills both arrays (sized by the caller to
// the two candidate counts); -1 means unassigned, and a pair any gate
// rejects is undone on both sides.
void ComputeAssociationCosts(
    float min_overlap, float max_scale_difference, float max_yaw_difference,
    float max_roll_difference,
    const SharedArray<AssociationCandidate>& track_candidates,
    const SharedArray<AssociationCandidate>& detection_candidates,
    bool weight_costs_by_confidence, SharedArray<int32_t>& track_to_detection,
    SharedArray<int32_t>& detection_to_track);

// The cost of one pair before solving (1.0 when a gate rejects it).
float AssociationCost(float min_overlap, float max_scale_difference,
                      float max_yaw_difference, float max_roll_difference,
                      const AssociationCandidate& track,
                      const AssociationCandidate& detection,
                      bool weight_costs_by_confidence);

}  // namespace velmorra

#endif  // CORE_TRACKING_LATTICE_LATTICE_H_
