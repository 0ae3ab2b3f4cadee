// The face tracker: joins the faces the detector finds in successive camera
// frames into tracks.
//
// Per frame the caller hands a TrackerFrame to BeginFrame (image checks and
// the shot-boundary score) before detection and to Track after it: a scene
// cut ends every active track, a lattice frame is added, the frame's
// detections are associated with the predicted tracks (extended, coasted or
// started), the tracks collect thumbnails and pre-extraction data, and
// tracks that follow each other are merged. The results are read back
// through the queries.
//
// The frame size is fixed by the first frame with an image. Everything runs
// on the caller's thread; nothing locks, starts a thread or keeps static
// state.
#ifndef CORE_TRACKING_TRACKER_H_
#define CORE_TRACKING_TRACKER_H_

#include <cstdint>

#include "core/detection/object.h"
#include "core/general/status.h"
#include "core/recognition/template_extractor.h"
#include "core/tracking/histogram_shot_boundary_detector.h"
#include "core/tracking/lattice/lattice.h"
#include "core/tracking/shot_boundary_detector.h"
#include "core/tracking/tracking_parameters.h"
#include "core/tracking/visual_instance.h"
#include "core/types/image.h"
#include "core/types/shared_ptr.h"

namespace velmorra {

// A frame without an image while shot-boundary detection, visual instances
// or distributed objects need one. The code has no text of its own.
inline constexpr Status kTrackerFrameNeedsImage = 19;

struct TrackerFrame {
  int32_t frame_number = 0;
  // The faces detected in this frame; empty at BeginFrame.
  SharedArray<Object> objects;
  // May be null.
  SharedPtr<Image> image;
  // BeginFrame replaces it with the normalised score when shot-boundary
  // detection is on; Track compares whatever it holds.
  float shot_boundary_score = -99999.0f;
};

class Tracker {
 public:
  // Keeps a copy of `parameters` with motion.perform_orientation_tracking
  // cleared, and a YUV histogram shot-boundary detector (window 15, factor
  // 6.0, no border, 10 buckets, 2 x 2 blocks, thresholds 4500 and 500).
  explicit Tracker(const TrackingParameters& parameters);
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;
  // Releases the extractor, then the shot-boundary detector, then the
  // lattice.
  virtual ~Tracker();

  // The settings of the tracker's shot-boundary detector (colour space
  // YUV): window 15, factor 6.0, no border, 10 buckets, 2 x 2 blocks,
  // initial threshold 4500 and minimum threshold 500.
  static HistogramShotBoundaryParameters ShotBoundaryParameters();

  // min_detection_confidence - confidence_offset: detections below it are
  // ignored.
  float AdjustedConfidenceThreshold() const;

  // The image checks (19, 18 "inconsistent image dimensions"), then the
  // normalised shot-boundary score when detection is on and there is an
  // image.
  Status BeginFrame(TrackerFrame& frame);
  // One tracking step. A failed image check changes nothing; a failed image
  // step is logged and returned with the frame's associations kept and the
  // merging left for the next frame.
  Status Track(TrackerFrame& frame);

  SharedArray<Object> GetCurrentObjects() const;
  bool HasActiveTrack(int32_t id) const;
  // 0 with *out the track's newest Object; 44 with *out untouched.
  Status GetTrack(int32_t id, Object* out) const;
  // Finishes every active track (kept or discarded by the finish decision).
  void FinishAllTracks();
  SharedArray<TrackRecord> GetActiveTracks() const;
  SharedArray<TrackRecord> GetFinishedTracks() const;
  void ClearFinishedTracks();

  // Copies of the detections whose confidence is not below `threshold`, each
  // with a fresh tracked object made from its detection.
  static SharedArray<Object> SelectDetections(const SharedArray<Object>& objects,
                                              float threshold);

  const TrackingParameters& parameters() const { return parameters_; }
  const Lattice& lattice() const { return lattice_; }
  int32_t frame_width() const { return frame_width_; }
  int32_t frame_height() const { return frame_height_; }
  // The template extractor handed to the lattice for distributed objects;
  // null until the owner stores one.
  SharedPtr<TemplateExtractor>& extractor() { return extractor_; }

 private:
  Status CheckImage(const TrackerFrame& frame);
  void UpdateLattice(const SharedArray<Object>& objects);
  void AssociateDetections(const SharedArray<SharedPtr<LatticeNode>>& nodes,
                           const SharedArray<Object>& detections);

  // Declared so that destruction runs extractor, detector, lattice.
  Lattice lattice_;
  TrackingParameters parameters_;
  SharedPtr<ShotBoundaryDetector> shot_boundary_detector_;
  SharedPtr<TemplateExtractor> extractor_;
  int32_t frame_width_ = -1;
  int32_t frame_height_ = -1;
};

}  // namespace velmorra

#endif  // CORE_TRACKING_TRACKER_H_
