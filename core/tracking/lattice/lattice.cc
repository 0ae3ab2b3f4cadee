/*
 * Keeps face tracks over a sequence of frames and matches them with new detections. The newest
 * element of frames_ is the current frame, so AddFrame has to run before a track is started,
 * extended or coasted. For matching, previous nodes become candidates predicted by their motion
 * models, detections become candidates as they are, and a cost matrix over both is solved. The
 * resulting pairs are for ExtendTrack, and CoastTrack and StartTrack serve what stays unmatched.
 * Nodes are shared by a frame and a track and hold plain pointers to both, so each removal, merge
 * or move has to keep these links in step.
 */
#include "core/tracking/lattice/lattice.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "core/detection/pose_determination.h"
#include "core/general/logging.h"
#include "core/tracking/linear_assignment.h"

namespace velmorra {

namespace {

// Pairs whose cost after solving is above this are undone.
constexpr float kMaxAcceptedCost = 0.5f;
// Shared areas below this count as no overlap, so the pair's overlap stays exactly 0.
constexpr float kMinIntersectionArea = 1e-5f;

// Undoes LogScale, where 4 units are one doubling: 4 gives 2.0, 0 gives 1.0 and -4 gives 0.5.
float ScaleOfLogScale(float s) { return std::pow(2.0f, s * 0.25f); }

struct Bounds {
  float x_min, x_max, y_min, y_max;
};

// The bounding box of an outline; false when a coordinate is not finite or
// not well inside the range where pixel distances are resolved.
bool BoundsOf(const Polygon& outline, Bounds* bounds) {
  // Below 2^20 neighbouring floats are at most 1/16 apart, so a margin of one pixel still means
  // something.
  constexpr float kLimit = 1048576.0f;  // 2^20
  // Has to come before outline[0] is read; the caller takes false as "cannot tell", not as
  // "apart".
  if (outline.empty()) return false;
  *bounds = Bounds{outline[0].x, outline[0].x, outline[0].y, outline[0].y};
  for (const FloatPoint& p : outline) {
    // The comparisons are negated so that a NaN coordinate, for which every comparison is false,
    // is turned down as well.
    if (!(std::fabs(p.x) < kLimit) || !(std::fabs(p.y) < kLimit)) return false;
    bounds->x_min = std::min(bounds->x_min, p.x);
    bounds->x_max = std::max(bounds->x_max, p.x);
    bounds->y_min = std::min(bounds->y_min, p.y);
    bounds->y_max = std::max(bounds->y_max, p.y);
  }
  return true;
}

// Whether two outlines lie so far apart that they cannot share a point,
// even within the tolerances of the polygon intersection: a cheap test that
// spares most pairs of a frame the intersection. When it cannot tell, the
// intersection decides.
bool OutlinesApart(const Polygon& a, const Polygon& b) {
  Bounds p;
  Bounds q;
  // Without usable bounds the answer must be false, since true would make AssociationCost skip the
  // intersection and take the overlap as 0.
  if (!BoundsOf(a, &p) || !BoundsOf(b, &q)) return false;
  const float extent = std::max(std::max(p.x_max - p.x_min, p.y_max - p.y_min),
                                std::max(q.x_max - q.x_min, q.y_max - q.y_min));
  // The margin grows with the larger outline. For an extent of 200 it is 1.2, so boxes 1.1 apart
  // on an axis still go to the intersection and boxes 1.3 apart do not.
  const float margin = 1.0f + 1e-3f * extent;
  return p.x_max + margin < q.x_min || q.x_max + margin < p.x_min ||
         p.y_max + margin < q.y_min || q.y_max + margin < p.y_min;
}

}  // namespace

// The tracks go first because their nodes point at frames, which therefore have to outlive them.
Lattice::~Lattice() {
  finished_.clear();
  active_.clear();
  frames_.clear();
}

void Lattice::AddFrame(int32_t frame_number) {
  frames_.emplace_back(frame_number);
}

// The node ends up last in both lists whichever way frame_first is set, as the flag changes only
// the order of the two insertions. ExtendTrack relies on that last place when it takes a node
// back. Numbers rise by one per node across all tracks.
SharedPtr<LatticeNode> Lattice::MakeNode(LatticeTrack* track,
                                         const Object& object,
                                         bool frame_first) {
  // Calling back() on an empty list is undefined, so a missing frame stops the program here.
  CHECK(!frames_.empty());
  LatticeFrame* frame = &frames_.back();
  SharedPtr<LatticeNode> node = MakeShared(
      new LatticeNode(object, next_node_number_, frame, track));
  if (frame_first) {
    frame->nodes.push_back(node);
    track->nodes.push_back(node);
  } else {
    track->nodes.push_back(node);
    frame->nodes.push_back(node);
  }
  ++next_node_number_;
  return node;
}

// The pointer stays good while other tracks are added or removed, as list elements do not move; it
// ends with the erasure of this track.
LatticeTrack* Lattice::FindActiveTrack(int32_t id) {
  for (LatticeTrack& track : active_) {
    if (track.id == id) return &track;
  }
  return nullptr;
}

void Lattice::StartTrack(const Object& object, TrackingParameters params) {
  // Ids count up from 0 and are not handed out again after a track is gone.
  active_.emplace_back(next_track_id_);
  ++next_track_id_;
  LatticeTrack* track = &active_.back();
  const SharedPtr<LatticeNode> node = MakeNode(track, object, true);
  // A reference into the node, so the fields set below are stored in the track and are seen
  // through the frame too.
  TrackedObject& face = node->object.tracked_object;
  face.track_id = track->id;
  face.frame_num = frames_.back().frame_number;
  CHECK(!params.motion.perform_orientation_tracking);
  // Scale enters the model as a logarithm, so equal ratios are equal steps: growing from 1 to 2
  // and from 2 to 4 both add 4.
  track->state.motion_model.Reset(false, face.x, face.y,
                                  LogScale(face.scale_factor), 0.0f, 0.0f,
                                  0.0f, 0.0f,
                                  face.confidence + params.motion.confidence_offset);
  // Needs the freshly reset model; the confidence and level are copied to the node only after it.
  track->state.UpdateConfidenceLevel(params.motion);
  face.track_confidence = track->state.motion_model.track_confidence();
  face.confidence_level = track->state.level;
}

void Lattice::ExtendTrack(int32_t id, const Object& object,
                          TrackingParameters params) {
  LatticeTrack* track = FindActiveTrack(id);
  if (track == nullptr) return;
  // The node is made before it is known whether the track survives this update; the branch at the
  // end takes it back if not.
  const SharedPtr<LatticeNode> node = MakeNode(track, object, false);
  TrackedObject& face = node->object.tracked_object;
  face.track_id = id;
  face.frame_num = frames_.back().frame_number;
  CHECK(!params.motion.perform_orientation_tracking);
  const TrackingParameters::Motion& motion = params.motion;
  MotionModel& model = track->state.motion_model;
  // The model takes the raw detection first. Afterwards the node's position and scale are replaced
  // by the fitted values, so the stored face follows the smoothed path and not the single
  // measurement.
  model.AddObservation(false, face.x, face.y, LogScale(face.scale_factor),
                       0.0f, 0.0f, 0.0f, 0.0f,
                       face.confidence + motion.confidence_offset,
                       motion.position_decay, motion.scale_decay,
                       motion.orientation_decay);
  face.x = model.fit(MotionModel::kX).coefficients()[0];
  face.y = model.fit(MotionModel::kY).coefficients()[0];
  face.scale_factor =
      ScaleOfLogScale(model.fit(MotionModel::kScale).coefficients()[0]);
  // A detection ends the run of missed frames, and the count is cleared before the level is worked
  // out again.
  track->state.missed_frames = 0;
  track->state.UpdateConfidenceLevel(motion);
  face.track_confidence = model.track_confidence();
  face.confidence_level = track->state.level;
  if (track->state.ended) {
    // An ended track keeps no node in this frame, so it is offered for
    // association no more; the detection is used up.
    track->nodes.pop_back();
    // Removes the right node only because MakeNode has just put it last in both lists and nothing
    // was added since.
    frames_.back().nodes.pop_back();
    // The local pointer still holds the node, so its links are cleared to leave none to a frame or
    // track that no longer lists it. The track itself stays active until FinishTracks picks it up.
    node->frame = nullptr;
    node->track = nullptr;
  }
}

void Lattice::CoastTrack(SharedPtr<LatticeNode> node,
                         TrackingParameters params) {
  LatticeTrack* track = node->track;
  // A node taken out of its track has a null link, and there is nothing to carry on.
  if (track == nullptr) return;
  const TrackingParameters::Motion& motion = params.motion;
  TrackState& state = track->state;
  // A track turned away here gets no node in this frame and so falls behind, until FinishTracks
  // closes it. With a minimum of 3, a track at 2 frames since its start is turned away and one at
  // 3 runs on.
  if (!state.started ||
      state.frames_since_start < motion.min_frames_before_coasting) {
    return;
  }
  MotionModel& model = state.motion_model;
  model.Coast(motion.perform_orientation_tracking, motion.position_decay,
              motion.scale_decay, motion.orientation_decay, 1.0f);
  ++state.missed_frames;
  state.UpdateConfidenceLevel(motion);
  // The predicted node is made last, so an ended track has nothing to undo here, unlike in
  // ExtendTrack.
  if (state.ended) return;
  // Only the detection and the track box carry over; landmarks, thumbnail
  // and templates belong to the frame they were found in.
  Object coasted;
  coasted.detection = node->object.detection;
  coasted.tracked_object = node->object.tracked_object;
  TrackedObject& face = coasted.tracked_object;
  face.x = model.fit(MotionModel::kX).coefficients()[0];
  face.y = model.fit(MotionModel::kY).coefficients()[0];
  face.scale_factor =
      ScaleOfLogScale(model.fit(MotionModel::kScale).coefficients()[0]);
  // CandidateOf adds the offset back, which leaves about 0.01: small, but positive, so confidence
  // weighting still applies. With an offset of 2 the node stores -1.99 and the candidate gets
  // 0.01.
  face.confidence = 0.01f - motion.confidence_offset;
  face.track_confidence = model.track_confidence();
  face.confidence_level = state.level;
  face.frame_num = frames_.back().frame_number;
  MakeNode(track, coasted, false);
}

void Lattice::FinishTracks(bool force, TrackingParameters params) {
  if (frames_.empty()) return;
  // Trimming walks only the active list, so it has to come before tracks are moved to the finished
  // one.
  TrimAllHistories(params.max_track_history);
  const uint32_t current = static_cast<uint32_t>(frames_.back().frame_number);
  // With a gap of 3 and current frame 10, a track last seen in frame 7 stays and one last seen in
  // frame 6 is finished. Unsigned arithmetic keeps the difference defined when frame numbers wrap,
  // and a node numbered ahead of the current frame gives a huge difference and counts as behind.
  const uint32_t max_gap =
      static_cast<uint32_t>(params.configuration.max_frame_gap);
  for (auto it = active_.begin(); it != active_.end();) {
    // Taken before the splice, after which the iterator belongs to finished_ and stepping it would
    // walk the wrong list.
    const auto next = std::next(it);
    // A track always holds a node; one without would have nothing to wait
    // for.
    const bool behind =
        it->nodes.empty() ||
        current - static_cast<uint32_t>(it->nodes.back()->frame_number()) >
            max_gap;
    if (force || behind) {
      // Moves the list element itself, so the nodes' pointers to the track remain valid.
      finished_.splice(finished_.end(), active_, it);
      // When Finish returns true the track is dropped at once and callers do not get to see it as
      // finished.
      if (finished_.back().Finish(params)) finished_.pop_back();
    }
    it = next;
  }
  CHECK(!params.configuration.on_line);
  if (params.discard_finished_tracks) ClearFinishedTracks();
}

void Lattice::TrimAllHistories(int32_t max_track_history) {
  // -1 means histories of unlimited length; 0 and other negative values stop the program at the
  // check below.
  if (max_track_history == -1) return;
  CHECK_GT(max_track_history, 0);
  for (LatticeTrack& track : active_) track.TrimHistory(max_track_history);
}

void Lattice::ClearFinishedTracks() {
  while (!finished_.empty()) {
    // The nodes have to leave their frames before the track goes, both so that no frame lists a
    // node of a destroyed track and so that the loop below can find empty frames.
    finished_.front().RemoveAllNodes();
    finished_.pop_front();
  }
  // Stops at the first frame that still has a node. Node counts of 0, 0, 2, 0 lose the first two
  // frames, and the last empty one waits behind the third. If all frames go, AddFrame must run
  // before the next node is made.
  while (!frames_.empty() && frames_.front().nodes.empty()) {
    frames_.pop_front();
  }
}

Status Lattice::ProcessFrameImage(SharedPtr<Image> image,
                                  TrackingParameters params,
                                  SharedPtr<TemplateExtractor> extractor) {
  if (frames_.empty()) return kNoError;
  // A copy: the nodes of the frame stay put, but the list is not walked
  // while tracks work on it.
  const std::vector<SharedPtr<LatticeNode>> nodes = frames_.back().nodes;
  for (const SharedPtr<LatticeNode>& node : nodes) {
    LatticeTrack* track = node->track;
    if (track == nullptr || !track->state.started) continue;
    // The first failure ends the walk, so tracks later in the frame's order miss this frame's
    // image step.
    const Status status = track->ProcessFrame(image, params, extractor);
    if (status != kNoError) {
      LOG(ERROR) << ErrorCodeToString(status);
      return status;
    }
  }
  return kNoError;
}

namespace {

// Copies the pointers and not the nodes: later changes to the frame's list do not show in the
// array, but changes to a node do.
SharedArray<SharedPtr<LatticeNode>> ArrayOf(
    const std::vector<SharedPtr<LatticeNode>>& nodes) {
  SharedArray<SharedPtr<LatticeNode>> array(nodes.size());
  std::copy(nodes.begin(), nodes.end(), array.begin());
  return array;
}

}  // namespace

SharedArray<SharedPtr<LatticeNode>> Lattice::GetPreviousNodes(
    bool active_only) const {
  // Stepping back two places from the end needs two frames.
  if (frames_.size() < 2) return SharedArray<SharedPtr<LatticeNode>>();
  const LatticeFrame& previous = *std::prev(frames_.end(), 2);
  // This unfiltered list can hold nodes of finished tracks, which stay in their frames until those
  // tracks are cleared.
  if (!active_only) return ArrayOf(previous.nodes);
  const ArrayList<int32_t> ids = GetActiveTrackIds();
  std::vector<SharedPtr<LatticeNode>> taken;
  for (const SharedPtr<LatticeNode>& node : previous.nodes) {
    // Tested before the id is read; it also means that each node returned with active_only has a
    // track, which MakeTrackCandidates needs.
    if (node->track == nullptr) continue;
    if (std::find(ids.begin(), ids.end(), node->track->id) != ids.end()) {
      taken.push_back(node);
    }
  }
  return ArrayOf(taken);
}

SharedArray<SharedPtr<LatticeNode>> Lattice::GetCurrentNodes() const {
  if (frames_.empty()) return SharedArray<SharedPtr<LatticeNode>>();
  return ArrayOf(frames_.back().nodes);
}

ArrayList<int32_t> Lattice::GetActiveTrackIds() const {
  ArrayList<int32_t> ids;
  for (const LatticeTrack& track : active_) ids.PushBack(track.id);
  return ids;
}

SharedArray<Object> Lattice::GetCurrentObjects() const {
  const SharedArray<SharedPtr<LatticeNode>> nodes = GetCurrentNodes();
  SharedArray<Object> objects(nodes.size());
  // Index i is the same face here and in GetCurrentNodes as long as the frame's list has not
  // changed in between.
  for (uint64_t i = 0; i < nodes.size(); ++i) objects[i] = nodes[i]->object;
  return objects;
}

bool Lattice::HasActiveTrack(int32_t id) const {
  for (const LatticeTrack& track : active_) {
    if (track.id == id) return true;
  }
  return false;
}

Status Lattice::GetTrack(int32_t id, Object* out) const {
  for (const LatticeTrack& track : active_) {
    if (track.id != id) continue;
    *out = track.GetLatestObject();
    return kNoError;
  }
  return kTrackIdNotFound;
}

// Builds one record per track in list order, with the objects of each in node order.
SharedArray<TrackRecord> Lattice::RecordsOf(
    const std::list<LatticeTrack>& tracks) {
  ArrayList<TrackRecord> records;
  for (const LatticeTrack& track : tracks) {
    TrackRecord record(track.id);
    for (const SharedPtr<LatticeNode>& node : track.nodes) {
      record.objects.PushBack(node->object);
    }
    // This list is shared with the track, which is why merging builds new lists in places; the
    // distributed objects below are copied one by one.
    record.visual_instances = track.visual_instances;
    record.distributed_objects.Clear();
    for (const DistributedObject& object : track.distributed_objects()) {
      record.distributed_objects.PushBack(object);
    }
    records.PushBack(record);
  }
  return SharedArray<TrackRecord>::FromOwner(records);
}

SharedArray<TrackRecord> Lattice::GetActiveTracks() const {
  return RecordsOf(active_);
}

SharedArray<TrackRecord> Lattice::GetFinishedTracks() const {
  return RecordsOf(finished_);
}

// --- Association ---

namespace {

// The log scale is passed in separately so that a prediction keeps the value of its fit, without a
// detour through pow and back. The candidate's object is left for the callers to fill.
AssociationCandidate CandidateOf(const TrackedObject& face, float log_scale,
                                 float offset) {
  AssociationCandidate candidate;
  // The outline does not depend on the pitch, and the outline code accepts
  // only pitch 0; the candidate's object keeps the estimated pitch.
  TrackedObject upright = face;
  upright.set_pitch(0.0f);
  candidate.outline = upright.GetWindowPolygon(-1.0f);
  candidate.log_scale = log_scale;
  candidate.confidence = offset + face.confidence;
  candidate.yaw = face.yaw();
  candidate.roll = face.roll();
  return candidate;
}

}  // namespace

AssociationCandidate Lattice::PredictTrackCandidate(const Object& node_object,
                                                    const LatticeTrack& track,
                                                    float offset) {
  TrackedObject predicted = node_object.tracked_object;
  const MotionModel& model = track.state.motion_model;
  // The argument 1.0 is one frame ahead. Only position and scale are predicted; window size,
  // confidence, yaw and roll come from the node.
  const float x = model.fit(MotionModel::kX).Evaluate(1.0f);
  const float y = model.fit(MotionModel::kY).Evaluate(1.0f);
  const float s = model.fit(MotionModel::kScale).Evaluate(1.0f);
  predicted.x = x;
  predicted.y = y;
  predicted.scale_factor = ScaleOfLogScale(s);
  return CandidateOf(predicted, s, offset);
}

AssociationCandidate Lattice::MakeDetectionCandidate(const Object& object,
                                                     float offset) {
  const TrackedObject& face = object.tracked_object;
  return CandidateOf(face, LogScale(face.scale_factor), offset);
}

SharedArray<AssociationCandidate> MakeTrackCandidates(
    const SharedArray<SharedPtr<LatticeNode>>& nodes,
    const TrackingParameters::Motion& motion_parameters) {
  CHECK_EQ(motion_parameters.match_relaxation, 0.0);
  SharedArray<AssociationCandidate> candidates(nodes.size());
  for (uint64_t i = 0; i < nodes.size(); ++i) {
    // The track is dereferenced untested, so each node passed in must have one, as the nodes from
    // GetPreviousNodes(true) do.
    candidates[i] = Lattice::PredictTrackCandidate(
        nodes[i]->object, *nodes[i]->track,
        motion_parameters.confidence_offset);
    // The object is the node's own, so the prediction shows only in the outline and log scale.
    candidates[i].object = nodes[i]->object;
  }
  return candidates;
}

SharedArray<AssociationCandidate> MakeDetectionCandidates(
    const SharedArray<Object>& detections,
    const TrackingParameters::Motion& motion_parameters) {
  CHECK_EQ(motion_parameters.match_relaxation, 0.0);
  ArrayList<AssociationCandidate> candidates;
  for (const Object& detection : detections) {
    candidates.PushBack(Lattice::MakeDetectionCandidate(
        detection, motion_parameters.confidence_offset));
    candidates[candidates.size() - 1].object = detection;
  }
  return SharedArray<AssociationCandidate>::FromOwner(candidates);
}

// Accepted pairs cost 0 or less and rejected ones exactly 1, which ComputeAssociationCosts uses to
// tell them apart. The cheap gates and tests come before the polygon work.
float AssociationCost(float min_overlap, float max_scale_difference,
                      float max_yaw_difference, float max_roll_difference,
                      const AssociationCandidate& track,
                      const AssociationCandidate& detection,
                      bool weight_costs_by_confidence) {
  // Negated so that a NaN scale is rejected. A difference equal to the limit is rejected too,
  // while the yaw and roll gates below let an equal difference pass.
  if (!(std::fabs(detection.log_scale - track.log_scale) <
        max_scale_difference)) {
    return 1.0f;
  }
  float overlap = 0.0f;
  const float shared =
      OutlinesApart(track.outline, detection.outline)
          ? 0.0f
          : polygon_area(
                intersect_convex_polygons(track.outline, detection.outline));
  // Also entered with a NaN area, which the clamp inside then turns into no overlap.
  if (!(shared < kMinIntersectionArea)) {
    // The divisor is the area of the union. Two outlines of area 100 that share 50 give 50 / (50 +
    // 100), or one third, and an overlap of about 0.58.
    float iou = shared / ((polygon_area(track.outline) - shared) +
                          polygon_area(detection.outline));
    // Clamped below at 0, and a NaN ratio counts as no overlap.
    if (!(iou > 0.0f)) iou = 0.0f;
    overlap = std::sqrt(iou);
  }
  // The limit applies to the root of the ratio: a min_overlap of 0.5 asks for a ratio of 0.25.
  // With a limit of 0, outlines that do not touch pass this test and can end with cost 0.
  if (overlap < min_overlap ||
      std::fabs(detection.yaw - track.yaw) > max_yaw_difference) {
    return 1.0f;
  }
  // Wrapped into (-180, 180] with fmod first: rolls come from model
  // regressions, and stepping by 360 would never end for an infinite or
  // huge difference. Below 2^27 every step is exact, so the result is the
  // stepped one.
  const float roll = WrapRollDegrees(detection.roll - track.roll);
  if (std::fabs(roll) > max_roll_difference) return 1.0f;
  float cost = -overlap;
  // Both must be positive, since two negative confidences would have a positive product and look
  // strong. Confidences 4 and 1 double the cost, so weighted costs can go below -1.
  if (weight_costs_by_confidence && track.confidence > 0.0f &&
      detection.confidence > 0.0f) {
    cost *= std::sqrt(detection.confidence * track.confidence);
  }
  return cost;
}

void ComputeAssociationCosts(
    float min_overlap, float max_scale_difference, float max_yaw_difference,
    float max_roll_difference,
    const SharedArray<AssociationCandidate>& track_candidates,
    const SharedArray<AssociationCandidate>& detection_candidates,
    bool weight_costs_by_confidence, SharedArray<int32_t>& track_to_detection,
    SharedArray<int32_t>& detection_to_track) {
  const int32_t tracks = static_cast<int32_t>(track_candidates.size());
  const int32_t detections = static_cast<int32_t>(detection_candidates.size());
  // Rows are tracks and columns are detections; the lookups after solving use the same order.
  DenseMatrix costs(tracks, detections);
  for (int32_t t = 0; t < tracks; ++t) {
    for (int32_t d = 0; d < detections; ++d) {
      costs.Set(t, d,
                AssociationCost(min_overlap, max_scale_difference,
                                max_yaw_difference, max_roll_difference,
                                track_candidates[t], detection_candidates[d],
                                weight_costs_by_confidence));
    }
  }
  // The solver works on the whole matrix, rejected pairs included, and may pair a track with a
  // detection at cost 1 when nothing better is left. The two loops below undo such pairs.
  SolveAssignment(costs, track_to_detection, detection_to_track, false);
  for (int32_t i = 0; i < static_cast<int32_t>(track_to_detection.size());
       ++i) {
    const int32_t j = track_to_detection[i];
    // Both loops test the same matrix entry for a pair, so it is undone in both arrays or in
    // neither. A negative index is already unassigned and must not reach the lookup.
    if (j >= 0 && CostMatrix::Get(costs, i, j, false) > kMaxAcceptedCost) {
      track_to_detection[i] = -1;
    }
  }
  for (int32_t j = 0; j < static_cast<int32_t>(detection_to_track.size());
       ++j) {
    const int32_t i = detection_to_track[j];
    if (i >= 0 && CostMatrix::Get(costs, i, j, false) > kMaxAcceptedCost) {
      detection_to_track[j] = -1;
    }
  }
}

// --- Merging ---

bool Lattice::OrderTrackPair(const LatticeTrack& a, const LatticeTrack& b,
                             bool keep_head, bool keep_tail,
                             SharedPtr<LatticeNode>* earlier_start,
                             SharedPtr<LatticeNode>* earlier_end,
                             SharedPtr<LatticeNode>* later_start,
                             SharedPtr<LatticeNode>* later_end) {
  *earlier_start = a.FirstNode(keep_head);
  *later_start = b.FirstNode(keep_head);
  *earlier_end = a.LastNode(keep_tail);
  *later_end = b.LastNode(keep_tail);
  // False also means "not swapped", so the caller has to test the nodes for null itself before
  // using them.
  if (earlier_start->is_null() || later_start->is_null()) return false;
  // Starts and ends are swapped together, so each pair still belongs to one track; with equal
  // start frames, a stays first.
  if (static_cast<uint32_t>((*earlier_start)->frame_number()) >
      static_cast<uint32_t>((*later_start)->frame_number())) {
    std::swap(*earlier_start, *later_start);
    std::swap(*earlier_end, *later_end);
    return true;
  }
  return false;
}

void Lattice::MergeTracks(TrackingParameters parameters) {
  if (parameters.merging.disabled) return;
  const TrackingParameters::Merging& merging = parameters.merging;
  const bool keep_head = parameters.motion.keep_low_confidence_head;
  const bool keep_tail = parameters.motion.keep_low_confidence_tail;
  // One merge per walk; the walk then starts over from the first pair, as
  // the lists have changed under it.
  const auto merge_one = [&]() {
    for (auto a = active_.begin(); a != active_.end(); ++a) {
      for (auto b = std::next(a); b != active_.end(); ++b) {
        if (!a->state.started || !b->state.started) continue;
        if (a->nodes.empty() || b->nodes.empty()) continue;
        if (tracks_overlap(*a, *b)) continue;
        SharedPtr<LatticeNode> earlier_start, earlier_end, later_start,
            later_end;
        const bool swapped =
            OrderTrackPair(*a, *b, keep_head, keep_tail, &earlier_start,
                           &earlier_end, &later_start, &later_end);
        if (earlier_start.is_null() || earlier_end.is_null() ||
            later_start.is_null() || later_end.is_null()) {
          continue;
        }
        // The two faces compared are those on either side of the gap: where the later track begins
        // and where the earlier one ends.
        const TrackedObject& first = later_start->object.tracked_object;
        const TrackedObject& last = earlier_end->object.tracked_object;
        // An earlier track ending in frame 10 and a later one starting in frame 13 have a gap of
        // 3, which a limit of 3 still accepts.
        const int32_t gap = static_cast<int32_t>(
            static_cast<uint32_t>(later_start->frame_number()) -
            static_cast<uint32_t>(earlier_end->frame_number()));
        if (gap > merging.max_frame_gap) continue;
        // Negated, like the distance test below, so that a NaN from a bad scale prevents the
        // merge.
        if (!(std::fabs(LogScale(first.scale_factor) -
                        LogScale(last.scale_factor)) <=
              merging.max_scale_difference)) {
          continue;
        }
        const float dx = first.x - last.x;
        const float dy = first.y - last.y;
        // Distance is judged relative to face size. Windows of 20 at scales 2 and 3 measure 40 and
        // 60, so the mean is 50, and an offset of (30, 40) gives a ratio of 1.
        const float mean_size =
            (static_cast<float>(first.classification_window_width) *
                 first.scale_factor +
             static_cast<float>(last.classification_window_width) *
                 last.scale_factor) *
            0.5f;
        if (!(std::sqrt(dx * dx + dy * dy) / mean_size <=
              merging.max_center_distance)) {
          continue;
        }
        // Erases one of the two list elements, so neither iterator may be used afterwards and the
        // walk returns at once.
        MergeTrackInto(swapped ? &*b : &*a, swapped ? &*a : &*b, parameters);
        return true;
      }
    }
    return false;
  };
  // Ends because each merge removes one active track: n tracks allow at most n - 1 merges.
  while (merge_one()) {
  }
}

void Lattice::MergeTrackInto(LatticeTrack* earlier, LatticeTrack* later,
                             const TrackingParameters& parameters) {
  // The same flags chose the end nodes that MergeTracks compared. Dropping happens before the
  // lists are joined, as these nodes would otherwise end up in the middle of the merged track.
  if (!parameters.motion.keep_low_confidence_tail) {
    earlier->DropLowConfidenceTail();
  }
  if (!parameters.motion.keep_low_confidence_head) {
    later->DropLowConfidenceHead();
  }
  // The frames go on listing these nodes, so they must point at the surviving track before the
  // later one is destroyed.
  for (const SharedPtr<LatticeNode>& node : later->nodes) {
    node->track = earlier;
    node->object.tracked_object.track_id = earlier->id;
  }
  // The later track holds the newest observations, so the model and the current state continue
  // from it.
  earlier->state.motion_model.CopyFrom(later->state.motion_model);
  TrackState& e = earlier->state;
  const TrackState& t = later->state;
  e.missed_frames = t.missed_frames;
  e.started = t.started;
  e.level = t.level;
  e.ended = t.ended;
  // Adds the two running times without the gap between them: 12 and 5 give 17.
  e.frames_since_start += t.frames_since_start;
  // These flags record something once reached, so either track having reached it is enough.
  e.start_confidence_reached =
      e.start_confidence_reached || t.start_confidence_reached;
  e.start_track_confidence_reached =
      e.start_track_confidence_reached || t.start_track_confidence_reached;
  e.high_reached = e.high_reached || t.high_reached;
  MergeVisualInstances(earlier, *later, parameters);
  MergeDistributedObjects(earlier, *later, parameters);
  // Appending keeps the nodes in time order, because the later track starts after the earlier one
  // has ended.
  earlier->nodes.insert(earlier->nodes.end(), later->nodes.begin(),
                        later->nodes.end());
  // The nodes now belong to the earlier track, so the later one is emptied before it is destroyed.
  later->nodes.clear();
  for (auto it = active_.begin(); it != active_.end(); ++it) {
    // Only the address is known here, while erase needs an iterator; the caller's pointer to the
    // later track is dead after this.
    if (&*it == later) {
      active_.erase(it);
      break;
    }
  }
}

void Lattice::MergeVisualInstances(LatticeTrack* earlier,
                                   const LatticeTrack& later,
                                   const TrackingParameters& parameters) {
  const int32_t max = parameters.visual_instances.max_instances;
  ArrayList<VisualInstance> theirs = later.visual_instances;
  // Added in 64 bits so the sum cannot overflow. A total equal to the limit takes the longer path
  // below, which then keeps all instances as well.
  if (int64_t{earlier->visual_instances.size()} + theirs.size() < max) {
    for (const VisualInstance& instance : theirs) {
      earlier->visual_instances.PushBack(instance);
    }
    earlier->SortVisualInstances();
    return;
  }
  earlier->SortVisualInstances();
  // The later track's list is sorted as a copy: records handed out earlier
  // share it.
  std::vector<VisualInstance> sorted(theirs.begin(), theirs.end());
  // Stable, so instances of equal quality keep their order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const VisualInstance& a, const VisualInstance& b) {
                     return a.quality > b.quality;
                   });
  const ArrayList<VisualInstance> mine = earlier->visual_instances;
  ArrayList<VisualInstance> combined;
  int32_t i = 0;
  size_t j = 0;
  // Takes the better head of the two sorted lists until the limit is reached. Qualities 9, 5 here
  // and 7, 6 there with a limit of 3 give 9, 7, 6. On a tie the earlier track's instance goes
  // first.
  while (combined.size() < max && (i < mine.size() || j < sorted.size())) {
    if (j >= sorted.size() ||
        (i < mine.size() && !(mine[i].quality < sorted[j].quality))) {
      combined.PushBack(mine[i++]);
    } else {
      combined.PushBack(sorted[j++]);
    }
  }
  // Puts a newly built list in place instead of editing the old one, which records may still
  // share.
  earlier->visual_instances = combined;
}

void Lattice::MergeDistributedObjects(LatticeTrack* earlier,
                                      const LatticeTrack& later,
                                      const TrackingParameters& parameters) {
  // Each of the later track's objects is offered, oldest first, under its
  // own frame number; the earlier track's rule decides what it keeps. (A
  // later track may hold several: the head that history trimming dropped
  // can make it mergeable however long it ran.)
  for (const DistributedObject& object : later.distributed_objects()) {
    earlier->AppendDistributedObject(object, object.frame_number, parameters);
  }
}

}  // namespace velmorra
