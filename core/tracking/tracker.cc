/*
 * Runs the per-frame tracking step on top of a lattice that holds the tracks. BeginFrame checks
 * the image and scores it for a scene cut; Track then reads that score from the same TrackerFrame,
 * ends the old tracks on a cut, and passes the detections through SelectDetections and
 * UpdateLattice into the lattice. AssociateDetections is needed only when there are both earlier
 * nodes and new detections. The queries at the end forward to the lattice.
 */
#include "core/tracking/tracker.h"

#include "core/general/logging.h"

namespace velmorra {

namespace {

// Takes the parameters by value, so the change stays in the tracker's own copy.
TrackingParameters WithoutOrientationTracking(TrackingParameters parameters) {
  parameters.motion.perform_orientation_tracking = false;
  return parameters;
}

}  // namespace

HistogramShotBoundaryParameters Tracker::ShotBoundaryParameters() {
  HistogramShotBoundaryParameters p;
  p.window_size = 15;
  p.threshold_factor = 6.0f;
  p.border_to_ignore = BorderToIgnore();
  p.num_buckets = 10;
  p.num_blocks_wide = 2;
  p.num_blocks_high = 2;
  p.initial_threshold = 4500.0f;
  p.minimum_threshold = 500.0f;
  return p;
}

Tracker::Tracker(const TrackingParameters& parameters)
    : parameters_(WithoutOrientationTracking(parameters)) {
  shot_boundary_detector_ = SharedPtr<ShotBoundaryDetector>(
      MakeShared(new HistogramShotBoundaryDetector(
          Image::YUV, ShotBoundaryParameters())));
}

// The resets spell out the order that the member declarations would give as well; lattice_ is
// destroyed after this body.
Tracker::~Tracker() {
  extractor_.Reset();
  shot_boundary_detector_.Reset();
}

float Tracker::AdjustedConfidenceThreshold() const {
  return parameters_.motion.min_detection_confidence -
         parameters_.motion.confidence_offset;
}

// Runs in both BeginFrame and Track, and whichever first sees an image fixes the size. A null
// image passes only while no enabled feature needs one, and leaves the size as it is.
Status Tracker::CheckImage(const TrackerFrame& frame) {
  if (frame.image.is_null()) {
    if (parameters_.detect_shot_boundaries ||
        parameters_.visual_instances.max_instances > 0 ||
        parameters_.max_distributed_objects > 0) {
      return kTrackerFrameNeedsImage;
    }
    return kNoError;
  }
  if (frame_width_ == -1 || frame_height_ == -1) {
    frame_width_ = frame.image->width();
    frame_height_ = frame.image->height();
    return kNoError;
  }
  if (frame.image->width() != frame_width_ ||
      frame.image->height() != frame_height_) {
    // The stored size is kept. After a first frame of 640 x 480, one of 480 x 640 is refused, and
    // the next of 640 x 480 passes again.
    return kInconsistentImageDimensions;
  }
  return kNoError;
}

Status Tracker::BeginFrame(TrackerFrame& frame) {
  const Status status = CheckImage(frame);
  if (status != kNoError) return status;
  if (!frame.image.is_null() && parameters_.detect_shot_boundaries) {
    // This advances the detector's window, so a second BeginFrame for the same frame would count
    // its difference twice. A frame refused above never reaches the window.
    const float score = shot_boundary_detector_->ComputeScore(frame.image);
    frame.shot_boundary_score = shot_boundary_detector_->NormalizeScore(score);
  }
  return kNoError;
}

Status Tracker::Track(TrackerFrame& frame) {
  const Status checked = CheckImage(frame);
  if (checked != kNoError) return checked;
  // The cut is handled before the new frame is added, so faces of the new scene are not matched to
  // tracks of the old one. A score equal to the threshold is no cut.
  if (parameters_.detect_shot_boundaries &&
      parameters_.shot_boundary_threshold < frame.shot_boundary_score) {
    lattice_.FinishTracks(true, parameters_);
  }
  lattice_.AddFrame(frame.frame_number);
  UpdateLattice(frame.objects);
  if (parameters_.visual_instances.max_instances > 0 ||
      parameters_.max_distributed_objects > 0) {
    // The image is not null here: CheckImage has refused a null one under the same two conditions.
    const Status status =
        lattice_.ProcessFrameImage(frame.image, parameters_, extractor_);
    if (status != kNoError) {
      LOG(ERROR) << ErrorCodeToString(status);
      return status;
    }
  }
  lattice_.MergeTracks(parameters_);
  return kNoError;
}

SharedArray<Object> Tracker::SelectDetections(const SharedArray<Object>& objects,
                                              float threshold) {
  ArrayList<Object> selected;
  for (const Object& object : objects) {
    // A confidence equal to the threshold is kept: at 0.5, 0.5 stays and 0.49 goes. The order of
    // the input is preserved, which later decides the order of new tracks.
    if (object.detection.confidence < threshold) continue;
    selected.PushBack(object);
    // The reference is taken after PushBack, as growing the list may move its elements.
    Object& copy = selected[selected.size() - 1];
    copy.tracked_object = TrackedObject(copy.detection);
  }
  return SharedArray<Object>::FromOwner(selected);
}

// Brings the tracks up to date in one of three ways. With no earlier nodes every detection starts
// a track, with no detections every node coasts, and otherwise the two sides are matched. If both
// are empty, the first branch does nothing.
void Tracker::UpdateLattice(const SharedArray<Object>& objects) {
  const SharedArray<SharedPtr<LatticeNode>> nodes =
      lattice_.GetPreviousNodes(true);
  const SharedArray<Object> detections =
      SelectDetections(objects, AdjustedConfidenceThreshold());
  if (nodes.size() == 0) {
    for (const Object& detection : detections) {
      lattice_.StartTrack(detection, parameters_);
    }
  } else if (detections.size() == 0) {
    for (const SharedPtr<LatticeNode>& node : nodes) {
      lattice_.CoastTrack(node, parameters_);
    }
  } else {
    AssociateDetections(nodes, detections);
  }
  // Runs on frames without detections too, so tracks that have just coasted are also considered
  // for finishing.
  lattice_.FinishTracks(false, parameters_);
}

void Tracker::AssociateDetections(
    const SharedArray<SharedPtr<LatticeNode>>& nodes,
    const SharedArray<Object>& detections) {
  const TrackingParameters::Motion& motion = parameters_.motion;
  const SharedArray<AssociationCandidate> track_candidates =
      MakeTrackCandidates(nodes, motion);
  const SharedArray<AssociationCandidate> detection_candidates =
      MakeDetectionCandidates(detections, motion);
  // The two arrays give the match from either side, a negative entry meaning unassigned. With two
  // nodes and three detections, {2, -1} and {-1, -1, 0} extend node 0 by detection 2, coast node 1
  // and start tracks for detections 0 and 1.
  SharedArray<int32_t> track_to_detection(nodes.size());
  SharedArray<int32_t> detection_to_track(detections.size());
  ComputeAssociationCosts(motion.min_overlap, motion.max_scale_difference,
                          motion.max_yaw_difference, motion.max_roll_difference,
                          track_candidates, detection_candidates,
                          motion.weight_costs_by_confidence, track_to_detection,
                          detection_to_track);
  // Every coast and extension comes before any start, so new ids follow the
  // order of the unassigned detections.
  for (uint64_t i = 0; i < nodes.size(); ++i) {
    const int32_t j = track_to_detection[i];
    if (j < 0) {
      lattice_.CoastTrack(nodes[i], parameters_);
    } else {
      // j indexes the candidates, which have to be in the same order as the detections.
      lattice_.ExtendTrack(nodes[i]->track->id,
                           detection_candidates[static_cast<uint64_t>(j)].object,
                           parameters_);
    }
  }
  for (uint64_t j = 0; j < detections.size(); ++j) {
    if (detection_to_track[j] < 0) {
      lattice_.StartTrack(detection_candidates[j].object, parameters_);
    }
  }
}

SharedArray<Object> Tracker::GetCurrentObjects() const {
  return lattice_.GetCurrentObjects();
}

bool Tracker::HasActiveTrack(int32_t id) const {
  return lattice_.HasActiveTrack(id);
}

Status Tracker::GetTrack(int32_t id, Object* out) const {
  return lattice_.GetTrack(id, out);
}

// Ends the tracks only: the fixed frame size and the shot-boundary window stay, so later images
// still need the same dimensions.
void Tracker::FinishAllTracks() { lattice_.FinishTracks(true, parameters_); }

SharedArray<TrackRecord> Tracker::GetActiveTracks() const {
  return lattice_.GetActiveTracks();
}

SharedArray<TrackRecord> Tracker::GetFinishedTracks() const {
  return lattice_.GetFinishedTracks();
}

void Tracker::ClearFinishedTracks() { lattice_.ClearFinishedTracks(); }

}  // namespace velmorra
