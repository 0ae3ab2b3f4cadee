/*
 * Follows face boxes and their landmarks by registering the content of a window between the
 * previous frame and the current one, and reconciles the followed targets with new detections.
 * Reset stores a frame and builds targets; Track registers every target from the stored frame to
 * the new one, then stores the new one. Associate pairs detections with targets by window overlap
 * and updates, adds or removes targets. Detections from an earlier frame are first carried to the
 * stored frame, so that frame must already be the one the targets stand in. Scores decide which
 * targets are reported, kept or replaced.
 */
#include "core/visual_tracker/visual_tracker.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/general/logging.h"
#include "core/types/geometry/polygon.h"
#include "core/visual_tracker/registration_kernels.h"

namespace velmorra {

namespace {

// The minimum score and score tolerance of the tracker's registration; the
// patch size and scale refinement come from the parameters.
constexpr int32_t kRegistrationMargin = 0;
constexpr float kRegistrationMinScore = 0.5f;
constexpr float kRegistrationScoreTolerance = 0.25f;

// Side ratios within this of 1 leave the face box's scale alone.
constexpr float kUnitScaleTolerance = 0.00001f;

// Intersections smaller than this count as no overlap.
constexpr float kMinIntersectionArea = 0.00001f;

// Pairs overlapping less than this (square root of the intersection over
// union) are not matched.
constexpr float kMinOverlap = 0.5f;
// Must stay above kMaxAcceptedCost, so that a pair the solver assigns for want of a better one is
// still rejected. Real matches cost between -1 and -0.5.
constexpr float kNoMatchCost = 1.0f;
// Assigned pairs costing more than this are rejected; padding costs 100.
constexpr float kMaxAcceptedCost = 0.5f;

// Ids that Reset brings back to 0, read as unsigned: the last two before
// the counter would wrap.
constexpr uint32_t kLastUnwrappedId = 4294967293u;

// Truncation toward zero that is defined for every float: NaN gives 0 and
// values beyond the int32 range saturate.
int32_t TruncateToInt(double v) {
  // NaN is tested first because it fails both range checks, and casting it to an integer is
  // undefined.
  if (std::isnan(v)) return 0;
  // Both int32 limits are exact in double, which is why the argument is a double; in float the
  // upper one would round to 2147483648. So 3e9 gives INT32_MAX and -2.7 gives -2.
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// The change of a window's centre, each half truncated toward zero, in
// 64 bits so that no clipped window can overflow it.
void WindowCentreShift(const Rect& old_window, const Rect& new_window,
                       int64_t* dx, int64_t* dy) {
  *dx = (int64_t{new_window.x} + new_window.width / 2) -
        (int64_t{old_window.x} + old_window.width / 2);
  *dy = (int64_t{new_window.y} + new_window.height / 2) -
        (int64_t{old_window.y} + old_window.height / 2);
}

// The four corner pixels of a window, clockwise on screen from the first.
Polygon CornerPolygon(const Rect& window) {
  const float left = static_cast<float>(window.x);
  const float top = static_cast<float>(window.y);
  // The corners are pixel positions, so a side is one shorter than the window's: x = 0 with width
  // 100 spans 0 to 99. The sum is made in 64 bits and cannot overflow before the conversion.
  const float right = static_cast<float>(int64_t{window.x} + window.width - 1);
  const float bottom =
      static_cast<float>(int64_t{window.y} + window.height - 1);
  return {{left, top}, {right, top}, {right, bottom}, {left, bottom}};
}

}  // namespace

// Stores the object and the frame size only. SetTrackingWindow has to run before the windows are
// used, and the owner sets the score.
VisualTarget::VisualTarget(const Object& object, int32_t frame_width,
                           int32_t frame_height)
    : object(object), frame_width(frame_width), frame_height(frame_height) {}

VisualTarget::~VisualTarget() = default;

// Derives the windows from the face box. Its size is the classification window times the scale
// factor: a 64 pixel window at scale 1.5 stands for a face of 96 pixels. The landmark windows are
// rebuilt too, which discards any landmark motion accumulated in them.
void VisualTarget::SetTrackingWindow() {
  const DetectedObject& box = object.face_box();
  const float w =
      static_cast<float>(box.classification_window_width) * box.scale_factor;
  const float h =
      static_cast<float>(box.classification_window_height) * box.scale_factor;
  tracking_window = search_window_around_target(frame_width, frame_height,
                                                box.x, box.y, w, h);
  SetLandmarkWindows();
}

// Rebuilds the map from the object's current landmarks, keyed by their position in the list. Each
// entry also holds its own copy of the landmark, which TrackLandmarks advances.
void VisualTarget::SetLandmarkWindows() {
  landmark_windows.clear();
  const DetectedObject& box = object.face_box();
  const int32_t face_width = TruncateToInt(
      static_cast<float>(box.classification_window_width) * box.scale_factor);
  const int32_t face_height = TruncateToInt(
      static_cast<float>(box.classification_window_height) * box.scale_factor);
  const ArrayList<DetectedObject>& landmarks = object.primary_landmarks();
  for (int32_t i = 0; i < landmarks.size(); ++i) {
    LandmarkWindow entry;
    entry.index = i;
    entry.window = landmark_search_window(
        TruncateToInt(landmarks[i].x), TruncateToInt(landmarks[i].y),
        face_width, face_height, frame_width, frame_height);
    entry.landmark = landmarks[i];
    landmark_windows[i] = entry;
  }
}

// Moves the face box by the whole-pixel shift of the window's centre. The scale argument only
// decides whether the box is resized; the factor itself comes from the side ratios of the two
// windows.
void apply_window_motion_to_object(const Rect& old_window,
                                   const Rect& new_window, Object* object,
                                   float scale) {
  DetectedObject& box = object->face_box();
  int64_t dx = 0;
  int64_t dy = 0;
  WindowCentreShift(old_window, new_window, &dx, &dy);
  box.x += static_cast<float>(dx);
  box.y += static_cast<float>(dy);
  // The negated comparison also returns for a NaN scale, leaving the box's size alone.
  if (!(std::fabs(scale - 1.0f) > kUnitScaleTolerance)) return;
  const float rw = static_cast<float>(new_window.width) /
                   static_cast<float>(old_window.width);
  const float rh = static_cast<float>(new_window.height) /
                   static_cast<float>(old_window.height);
  // Takes the stronger change in the common direction: 100 x 100 to 90 x 80 gives 0.8, and 100 x
  // 100 to 110 x 120 gives 1.2. When the sides disagree, as in 110 x 90, the larger ratio, 1.1, is
  // used.
  const bool shrank = old_window.width > new_window.width &&
                      new_window.height < old_window.height;
  box.scale_factor *= shrank ? std::min(rw, rh) : std::max(rw, rh);
}

// Builds a shifted list and then replaces the object's list with it. The order is kept, so a
// landmark's index stays valid.
void shift_object_landmarks(int32_t dx, int32_t dy, Object* object) {
  ArrayList<DetectedObject>& landmarks = object->primary_landmarks();
  ArrayList<DetectedObject> moved(landmarks.size());
  for (const DetectedObject& landmark : landmarks) {
    moved.PushBack(landmark);
    DetectedObject& copy = moved[moved.size() - 1];
    copy.x += static_cast<float>(dx);
    copy.y += static_cast<float>(dy);
  }
  landmarks = moved;
}

// registration_ is built from the argument and not from parameters_, so it does not depend on the
// order in which the two members are declared.
VisualTracker::VisualTracker(const VisualTrackerParameters& parameters)
    : registration_(kRegistrationMargin, parameters.max_patch_size,
                    parameters.refine_scales, kRegistrationMinScore,
                    kRegistrationScoreTolerance),
      parameters_(parameters) {}

VisualTracker::~VisualTracker() = default;

void VisualTracker::Reset(const Matrix<float>& image,
                          const ArrayList<Object>& detections) {
  CHECK(image.is_valid()) << "Invalid image";
  // The new windows are placed in this image, so the next Track has to register from it.
  previous_frame_ = Matrix<float>::Clone(image);
  // A next_id_ of -2 or -1 reads as 4294967294 or 4294967295 and restarts at 0. Any other value
  // carries on, so ids normally keep rising across resets.
  if (static_cast<uint32_t>(next_id_) > kLastUnwrappedId) next_id_ = 0;
  targets_.clear();
  for (const Object& detection : detections) {
    AddTarget(detection, image.width(), image.height());
  }
}

// Returns false, with the outputs and the stored frame untouched, when there is no target or the
// image is invalid. Otherwise it returns true even if every target is lost; then out is empty and
// the scores keep their starting values, FLT_MAX and -FLT_MAX.
bool VisualTracker::Track(const Matrix<float>& image,
                          int32_t /*frame_number*/, float* min_score,
                          float* max_score, ArrayList<Object>* out) {
  if (targets_.empty()) return false;
  if (!image.is_valid()) {
    LOG(ERROR) << "Invalid image.";
    return false;
  }
  *min_score = FLT_MAX;
  *max_score = -FLT_MAX;
  out->Clear();
  for (Targets::iterator it = targets_.begin(); it != targets_.end();) {
    VisualTarget& target = *it->second;
    // Registration rewrites the window it is given, so it works on a copy; the old window is still
    // needed to measure the motion.
    Rect window = target.tracking_window;
    float scale = 1.0f;
    // A failed registration leaves score 0, scale 1 and the window (clipped
    // to the previous frame), so the face box stays and the target fails
    // keep_score below.
    const float score = RegisterWindow(previous_frame_, image, &window, &scale);
    // Has to run before tracking_window is overwritten, since the motion is the difference between
    // the two windows.
    apply_window_motion_to_object(target.tracking_window, window,
                                  &target.object, scale);
    target.tracking_window = window;
    target.score = score;

    ArrayList<DetectedObject> landmarks;
    TrackLandmarks(image, &target, &landmarks);
    // Landmarks that could not be followed are missing from this list, so the object may lose some
    // with each frame.
    target.object.primary_landmarks() = landmarks;

    if (score < parameters_.keep_score) {
      // With association on, a weak target stays in the map but is not reported, so that a later
      // detection can still revive it. Without association nothing could, and it is erased at
      // once.
      if (!parameters_.associate) {
        it = targets_.erase(it);
        continue;
      }
    } else {
      *min_score = std::min(*min_score, score);
      *max_score = std::max(*max_score, score);
      out->PushBack(target.object);
    }
    ++it;
  }
  // Replaced only after the loop, because every target and landmark window registers from the old
  // frame.
  previous_frame_ = Matrix<float>::Clone(image);
  return true;
}

// window is both the starting place and the result. Callers set *scale to 1 beforehand, and the
// score starts at 0, so a registration that writes neither reads as a failure without a scale
// change. The angle and shift are discarded.
float VisualTracker::RegisterWindow(const Matrix<float>& from,
                                    const Matrix<float>& to, Rect* window,
                                    float* scale) {
  float score = 0.0f;
  float angle = 0.0f;
  FourierMellinRegistration::Shift shift;
  registration_.Register(from, to, true, true, true, window, &score, scale,
                         &angle, &shift);
  return score;
}

void VisualTracker::GetObjects(ArrayList<Object>* out) const {
  out->Clear();
  for (const auto& entry : targets_) {
    // The same limit as in Track, so targets held back there are held back here as well.
    if (entry.second->score >= parameters_.keep_score) {
      out->PushBack(entry.second->object);
    }
  }
}

// Starts a target from an object alone: the windows are computed afresh and the score is the
// initial one.
void VisualTracker::AddTarget(const Object& object, int32_t frame_width,
                              int32_t frame_height) {
  SharedPtr<VisualTarget> target =
      MakeShared(new VisualTarget(object, frame_width, frame_height));
  target->SetTrackingWindow();
  target->score = parameters_.initial_score;
  InsertTarget(target);
}

void VisualTracker::InsertTarget(const SharedPtr<VisualTarget>& target) {
  const int32_t id = next_id_;
  // Counting in unsigned avoids signed overflow: after 2147483647 the id continues at -2147483648.
  next_id_ = static_cast<int32_t>(static_cast<uint32_t>(next_id_) + 1u);
  target->id = id;
  target->misses = 0;
  targets_[id] = target;
}

// Relies on previous_frame_ still being the old frame, so it has to be called before Track stores
// the new one.
void VisualTracker::TrackLandmarks(const Matrix<float>& image,
                                   VisualTarget* target,
                                   ArrayList<DetectedObject>* out) {
  out->Clear();
  std::map<int32_t, LandmarkWindow>& windows = target->landmark_windows;
  for (auto it = windows.begin(); it != windows.end();) {
    LandmarkWindow& entry = it->second;
    Rect window = entry.window;
    float scale = 1.0f;
    const float score = RegisterWindow(previous_frame_, image, &window, &scale);
    // Written as a negated >= so that a NaN score drops the landmark too. The entry is gone until
    // the windows are rebuilt; the others keep their keys.
    if (!(score >= parameters_.landmark_score)) {
      it = windows.erase(it);
      continue;
    }
    // The window stays where it was made: each step measures the motion
    // between two frames at that place and adds it to the landmark.
    int64_t dx = 0;
    int64_t dy = 0;
    WindowCentreShift(entry.window, window, &dx, &dy);
    // The shift is whole pixels, so the landmark keeps its fraction: 10.4 moved by 3 becomes 13.4.
    entry.landmark.x += static_cast<float>(dx);
    entry.landmark.y += static_cast<float>(dy);
    out->PushBack(entry.landmark);
    ++it;
  }
}

// Returns true once detections have been processed, and false when association is off or there are
// no detections. In the second case targets scoring below drop_score are charged with a miss.
bool VisualTracker::Associate(const Matrix<float>& image,
                              bool from_earlier_frame,
                              const ArrayList<Object>& detections) {
  if (!parameters_.associate) return false;
  if (detections.empty()) {
    // MissTarget may remove the target, so the ids are taken first.
    std::vector<int32_t> ids;
    for (const auto& entry : targets_) {
      if (entry.second->score < parameters_.drop_score) {
        ids.push_back(entry.first);
      }
    }
    for (int32_t id : ids) MissTarget(id);
    return false;
  }

  Candidates candidates(detections.size());
  if (from_earlier_frame) {
    // Carried candidates have their registration score, while those built below from current
    // detections start with initial_score.
    MakeCandidates(image, detections, &candidates);
  } else {
    for (const Object& detection : detections) {
      SharedPtr<VisualTarget> candidate =
          MakeShared(new VisualTarget(detection, image.width(),
                                      image.height()));
      candidate->SetTrackingWindow();
      candidate->score = parameters_.initial_score;
      candidates.PushBack(candidate);
    }
  }

  if (targets_.empty()) {
    for (const SharedPtr<VisualTarget>& candidate : candidates) {
      // The candidate itself is inserted, so it keeps its carried window and its score.
      if (candidate->score > parameters_.keep_score) InsertTarget(candidate);
    }
    return true;
  }

  MatchCandidates(candidates, image.width(), image.height());
  return true;
}

void VisualTracker::MatchCandidates(const Candidates& candidates,
                                    int32_t frame_width,
                                    int32_t frame_height) {
  const int32_t rows = static_cast<int32_t>(targets_.size());
  const int32_t columns = candidates.size();
  DenseMatrix costs(rows, columns);
  // Remembers which target each row stands for, because the map changes while the assignment is
  // applied and could no longer be walked in step with the rows.
  SharedArray<int32_t> row_ids(static_cast<uint64_t>(rows));
  int32_t r = 0;
  for (const auto& entry : targets_) {
    row_ids[r] = entry.first;
    for (int32_t c = 0; c < columns; ++c) {
      costs.Set(r, c,
                MatchCost(entry.second->tracking_window,
                          candidates[c]->tracking_window));
    }
    ++r;
  }
  SharedArray<int32_t> column_of_row(static_cast<uint64_t>(rows));
  SharedArray<int32_t> row_of_column(static_cast<uint64_t>(columns));
  // -1 marks a row or column without a partner, which is how ApplyAssignment reads it.
  std::fill(column_of_row.begin(), column_of_row.end(), -1);
  std::fill(row_of_column.begin(), row_of_column.end(), -1);
  SolveAssignment(costs, column_of_row, row_of_column, false);
  ApplyAssignment(candidates, costs, row_ids, frame_width, frame_height,
                  column_of_row, row_of_column);
}

// The cost is the negated square root of intersection over union, so more overlap is cheaper. Two
// 101 x 101 windows 50 pixels apart share 5000 of a union of 15000: the ratio is 0.333, its root
// 0.577 and the cost -0.577. The root turns the limit of 0.5 into a ratio of 0.25.
float VisualTracker::MatchCost(const Rect& target_window,
                               const Rect& candidate_window) {
  const Polygon target = CornerPolygon(target_window);
  const Polygon candidate = CornerPolygon(candidate_window);
  const Polygon intersection = intersect_convex_polygons(target, candidate);
  // Fewer than three corners enclose no area: the windows are apart or merely touch.
  if (intersection.size() < 3) return kNoMatchCost;
  const float common = polygon_area(intersection);
  if (common < kMinIntersectionArea) return kNoMatchCost;
  const float overlap = std::sqrt(std::max(
      0.0f,
      common / (polygon_area(target) - common + polygon_area(candidate))));
  return overlap >= kMinOverlap ? -overlap : kNoMatchCost;
}

void VisualTracker::MakeCandidates(const Matrix<float>& image,
                                   const ArrayList<Object>& detections,
                                   Candidates* candidates) {
  for (const Object& detection : detections) {
    SharedPtr<VisualTarget> candidate;
    CarryCandidate(detection, image, &candidate);
    candidates->PushBack(candidate);
  }
}

// Brings a detection made in image forward to the stored frame by registering its window from
// image to previous_frame_, the reverse of the argument order used in Track.
void VisualTracker::CarryCandidate(const Object& detection,
                                   const Matrix<float>& image,
                                   SharedPtr<VisualTarget>* out) {
  *out = MakeShared(new VisualTarget(detection, image.width(), image.height()));
  VisualTarget& candidate = **out;
  candidate.SetTrackingWindow();
  Rect window = candidate.tracking_window;
  float scale = 1.0f;
  const float score = RegisterWindow(image, previous_frame_, &window, &scale);
  // Below this score the measured motion is not used and the candidate stays where it was
  // detected. It still receives the low score at the end, which later decides whether it may
  // update or become a target.
  if (score > parameters_.carry_score) {
    DetectedObject& box = candidate.object.face_box();
    // The box's position is saved so that the landmarks can follow the movement it is about to
    // make.
    const float old_x = box.x;
    const float old_y = box.y;
    apply_window_motion_to_object(candidate.tracking_window, window,
                                  &candidate.object, scale);
    shift_object_landmarks(TruncateToInt(box.x - old_x),
                           TruncateToInt(box.y - old_y), &candidate.object);
    candidate.tracking_window = window;
  }
  candidate.score = score;
}

// Settles the targets first and adds new ones afterwards, so a target added here cannot be updated
// or charged with a miss in the same pass.
void VisualTracker::ApplyAssignment(const Candidates& candidates,
                                    const DenseMatrix& costs,
                                    const SharedArray<int32_t>& row_ids,
                                    int32_t frame_width, int32_t frame_height,
                                    const SharedArray<int32_t>& column_of_row,
                                    const SharedArray<int32_t>& row_of_column) {
  const int32_t rows = static_cast<int32_t>(row_ids.size());
  for (int32_t r = 0; r < rows; ++r) {
    int32_t c = column_of_row[r];
    // The index is checked before the cost is read, since -1 is no column. A rejected pair splits
    // up: the target is charged with a miss, and the column loop repeats the test so that the
    // candidate may become a new target.
    if (c >= 0 && CostMatrix::Get(costs, r, c, false) > kMaxAcceptedCost) {
      c = -1;
      column_of_row[r] = -1;
    }
    if (c >= 0) {
      UpdateTarget(candidates, row_ids[r], c);
    } else {
      MissTarget(row_ids[r]);
    }
  }
  const int32_t columns = static_cast<int32_t>(row_of_column.size());
  for (int32_t c = 0; c < columns; ++c) {
    const int32_t r = row_of_column[c];
    if (r >= 0 && CostMatrix::Get(costs, r, c, false) > kMaxAcceptedCost) {
      row_of_column[c] = -1;
    }
    if (row_of_column[c] < 0 &&
        candidates[c]->score >= parameters_.add_score) {
      // A new target is built from the candidate's object, including any carried motion, but it
      // starts with initial_score instead of the candidate's score.
      AddTarget(candidates[c]->object, frame_width, frame_height);
    }
  }
}

// Has three outcomes: the target is erased when both it and the candidate score below keep_score;
// a strong target keeps its place but takes over the weaker candidate's object; otherwise the
// candidate replaces the target under the same id.
void VisualTracker::UpdateTarget(const Candidates& candidates, int32_t id,
                                 int32_t index) {
  const Targets::iterator found = targets_.find(id);
  if (found == targets_.end()) return;
  VisualTarget& target = *found->second;
  const SharedPtr<VisualTarget>& candidate = candidates[index];
  if (candidate->score < parameters_.keep_score &&
      target.score < parameters_.keep_score) {
    targets_.erase(found);
  } else if (candidate->score < parameters_.initial_score &&
             target.score > parameters_.keep_own_score) {
    DetectedObject& box = candidate->object.face_box();
    const DetectedObject& kept = target.object.face_box();
    // The difference is taken before box is overwritten. With the target at x = 120 and the
    // detection at 112, the detection's landmarks move by 8 to fit the kept position.
    const float dx = kept.x - box.x;
    const float dy = kept.y - box.y;
    box.x = kept.x;
    box.y = kept.y;
    shift_object_landmarks(TruncateToInt(dx), TruncateToInt(dy),
                           &candidate->object);
    target.object = candidate->object;
  } else {
    // The id has to equal the map key, because the candidate now takes that slot.
    candidate->id = id;
    candidate->misses = 0;
    found->second = candidate;
  }
}

// Removes a target at its max_misses-th miss, or at the first one if its score is below
// keep_score. With max_misses = 3, a good target survives two. The result tells whether the id
// existed, not whether the target was removed.
bool VisualTracker::MissTarget(int32_t id) {
  const Targets::iterator found = targets_.find(id);
  if (found == targets_.end()) return false;
  VisualTarget& target = *found->second;
  const int32_t misses = target.misses + 1;
  if (misses >= parameters_.max_misses ||
      target.score < parameters_.keep_score) {
    targets_.erase(found);
  } else {
    target.misses = misses;
  }
  return true;
}

}  // namespace velmorra
