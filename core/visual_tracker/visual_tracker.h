// The visual tracker: follows detected faces from one camera frame to the
// next without the detector. Each face is a target with a tracking window
// (around the face box's centre) and a small window per landmark; every step
// registers each window from the previous frame to the current one and moves
// the face box and the landmarks with it. New detections are matched with
// the targets by the overlap of their tracking windows (a linear assignment)
// and refresh, replace or add targets; targets that find no detection count
// misses and are dropped.
//
// Frames are float grey planes (levels 0..255) indexed from 0; every window
// is clipped to its frame. The tracker keeps a deep copy of the last frame it
// was reset to or tracked. Targets are walked in ascending id order.
//
// Not locked and starts no thread: one caller at a time (the online face
// detector's frame path).
#ifndef CORE_VISUAL_TRACKER_VISUAL_TRACKER_H_
#define CORE_VISUAL_TRACKER_VISUAL_TRACKER_H_

#include <cstdint>
#include <map>

#include "core/detection/detected_object.h"
#include "core/detection/object.h"
#include "core/tracking/linear_assignment.h"
#include "core/types/array_list.h"
#include "core/types/matrix.h"
#include "core/types/shared_ptr.h"
#include "core/visual_tracker/fourier_mellin_registration.h"

namespace velmorra {

// The tracker's settings, copied when it is built; the defaults are the
// engine's.
struct VisualTrackerParameters {
  // A target scoring below it is not reported, and is dropped unless
  // association is on.
  float keep_score = 0.75f;
  // A landmark window registering below it stops being tracked.
  float landmark_score = 0.9f;
  // Re-association with detections; with it on, Track leaves low-scoring
  // targets for association to judge.
  bool associate = true;
  // Association misses after which a target is removed.
  int32_t max_misses = 2;
  // The largest patch side the registration works on.
  int32_t max_patch_size = 64;
  // Targets scoring at least this count no miss when a detection finds no
  // face at all.
  float drop_score = 0.98f;
  // An unmatched detection scoring at least this becomes a new target.
  float add_score = 0.85f;
  // The score of a target made from a detection.
  float initial_score = 0.9f;
  // A target scoring above it keeps its place when a weaker detection
  // matches it, taking only the detection's data.
  float keep_own_score = 0.95f;
  // A detection of an earlier frame is moved to the latest frame only when
  // its registration scores above this.
  float carry_score = 0.8f;
  // The registration's scale refinement.
  bool refine_scales = true;
};

// One landmark's window: `index` is the landmark's position in the face's
// landmark list, `landmark` a copy of it that tracking moves.
struct LandmarkWindow {
  int32_t index = 0;
  Rect window;
  DetectedObject landmark;
};

// One followed face. Shared (SharedPtr) between the tracker's map and, while
// associating, the candidate list.
class VisualTarget {
 public:
  // A copy of `object` for a frame of that size: id -1, score -1, misses 0,
  // tracking window (0, 0, -1, -1), no landmark windows.
  VisualTarget(const Object& object, int32_t frame_width,
               int32_t frame_height);
  virtual ~VisualTarget();

  // The tracking window around the face box (a quarter of the face height
  // above its centre, a third below, 0.30978933 of its width to either
  // side, clipped to the frame), then SetLandmarkWindows.
  void SetTrackingWindow();
  // Rebuilds the landmark windows: per landmark of the primary list, a
  // square of side max(min(face width, face height) / 5, 4) with the
  // landmark at its first corner, clipped to the frame.
  void SetLandmarkWindows();

  Object object;
  int32_t frame_width;
  int32_t frame_height;
  int32_t id = -1;
  float score = -1.0f;
  Rect tracking_window = Rect{0, 0, -1, -1};
  int32_t misses = 0;
  std::map<int32_t, LandmarkWindow> landmark_windows;
};

// Moves the face box's centre by the change of the window centre (integer
// halves truncated toward zero) and, when `scale` differs from 1 by more than
// 0.00001, multiplies its scale by the smaller of the two side ratios new /
// old when the window shrank both ways, else by the larger. Landmarks stay.
void apply_window_motion_to_object(const Rect& old_window,
                                   const Rect& new_window, Object* object,
                                   float scale);

// Adds dx and dy to every landmark of the primary landmark list. The object
// gets a moved copy of the list: other Objects that share the old list (the
// caller's detections) keep their landmarks where they were.
void shift_object_landmarks(int32_t dx, int32_t dy, Object* object);

class VisualTracker {
 public:
  explicit VisualTracker(
      const VisualTrackerParameters& parameters = VisualTrackerParameters());
  virtual ~VisualTracker();
  VisualTracker(const VisualTracker&) = delete;
  VisualTracker& operator=(const VisualTracker&) = delete;

  // Restarts on `image` with one target per detection, in list order, each
  // scoring initial_score. An invalid image is fatal. The id counter starts
  // again from 0 only when it has reached 4294967294 (as unsigned).
  void Reset(const Matrix<float>& image, const ArrayList<Object>& detections);

  // One step to `image`: every target's windows are registered from the
  // previous frame; *out receives copies of the targets scoring at least
  // keep_score, *min_score and *max_score their lowest and highest score
  // (FLT_MAX and -FLT_MAX when none). False, touching nothing, without
  // targets; false with the error line "Invalid image." for an invalid
  // image. The frame number is not used.
  bool Track(const Matrix<float>& image, int32_t frame_number,
             float* min_score, float* max_score, ArrayList<Object>* out);

  // Matches `detections` with the targets. With `from_earlier_frame` false
  // they belong to the latest tracked frame (`image` gives only its size);
  // with it true `image` is the earlier frame they were found in, and each
  // is first carried to the latest frame by registration. False when
  // association is off (nothing changes) or the list is empty (targets below
  // drop_score count a miss); true otherwise.
  bool Associate(const Matrix<float>& image, bool from_earlier_frame,
                 const ArrayList<Object>& detections);

  // Copies of the targets scoring at least keep_score, in id order.
  void GetObjects(ArrayList<Object>* out) const;

  const VisualTrackerParameters& parameters() const { return parameters_; }

 private:
  using Targets = std::map<int32_t, SharedPtr<VisualTarget>>;
  using Candidates = ArrayList<SharedPtr<VisualTarget>>;

  // A target from a copy of `object` for that frame size, with fresh
  // windows and initial_score, inserted.
  void AddTarget(const Object& object, int32_t frame_width,
                 int32_t frame_height);
  // Stores the target under the next id (replacing any target of that id)
  // with no misses.
  void InsertTarget(const SharedPtr<VisualTarget>& target);
  // Registers each landmark window of `target` from the previous frame to
  // `image`: a window scoring at least landmark_score moves its landmark by
  // the change of its centre (the window stays) and the landmark is
  // appended to *out; any other window is dropped.
  void TrackLandmarks(const Matrix<float>& image, VisualTarget* target,
                      ArrayList<DetectedObject>* out);

  // One CarryCandidate per detection, appended in order.
  void MakeCandidates(const Matrix<float>& image,
                      const ArrayList<Object>& detections,
                      Candidates* candidates);
  // A candidate from `detection` found in `image`, its score the
  // registration score of its tracking window from `image` to the latest
  // frame; moved there (face box, landmarks, tracking window) only when the
  // score is above carry_score. Its landmark windows stay in `image`.
  void CarryCandidate(const Object& detection, const Matrix<float>& image,
                      SharedPtr<VisualTarget>* out);
  // Matches the candidates with the targets (at least one of each): costs
  // by MatchCost, rows the targets in id order, SolveAssignment, then
  // ApplyAssignment.
  void MatchCandidates(const Candidates& candidates, int32_t frame_width,
                       int32_t frame_height);
  // Acts on a solved assignment: rows (targets) with an accepted match are
  // updated, the others miss; unmatched candidates scoring at least
  // add_score become new targets.
  void ApplyAssignment(const Candidates& candidates,
                       const DenseMatrix& costs,
                       const SharedArray<int32_t>& row_ids,
                       int32_t frame_width, int32_t frame_height,
                       const SharedArray<int32_t>& column_of_row,
                       const SharedArray<int32_t>& row_of_column);
  // The target `id` matched with candidate `index`: both weak removes the
  // target; a confident target meeting a weaker candidate takes the
  // candidate's data but keeps its place; otherwise the candidate replaces
  // the target under its id.
  void UpdateTarget(const Candidates& candidates, int32_t id, int32_t index);
  // One more miss for target `id`, removing it at max_misses or while it
  // scores below keep_score. False when there is no such target.
  bool MissTarget(int32_t id);

  // Registers *window of `from` in `to` with scale, rotation and shift;
  // *window and *scale as the registration leaves them. The score, 0 when
  // no transform was accepted.
  float RegisterWindow(const Matrix<float>& from, const Matrix<float>& to,
                       Rect* window, float* scale);

  // The cost of pairing two tracking windows: minus the square root of
  // their intersection over union (corner pixels as polygon vertices) when
  // that is at least 0.5, else 1.0.
  static float MatchCost(const Rect& target_window,
                         const Rect& candidate_window);

  FourierMellinRegistration registration_;
  Matrix<float> previous_frame_;
  Targets targets_;
  VisualTrackerParameters parameters_;
  // Grows in unsigned arithmetic; read as unsigned by Reset.
  int32_t next_id_ = 0;

  friend class VisualTrackerPeer;
};

}  // namespace velmorra

#endif  // CORE_VISUAL_TRACKER_VISUAL_TRACKER_H_
