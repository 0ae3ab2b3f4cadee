/*
 * Groups the raw detections of several pose-specific detectors into faces with a position, scale,
 * yaw and roll. Non-negative detections, taken from strong to weak, become seeds unless a stronger
 * seed already covers them. Each seed then gathers at most one detection per detector, and the
 * gathered ones are moved into common frames and averaged by confidence. Their confidences, in
 * detector order, feed the yaw and roll regressions. The resulting faces are ranked, filtered by
 * confidence and thinned by overlap, while the contributing detections are carried along in step
 * with them.
 */
#include "core/detection/pose_determination.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include "core/detection/detection_sorting.h"
#include "core/detection/models/detection_model.h"
#include "core/detection/pose_estimates.h"
#include "core/general/logging.h"
#include "core/types/geometry/polygon.h"

namespace velmorra {
namespace {

// Detections overlap in the pose frame above this to stand for one face.
constexpr float kSeedOverlap = 0.3f;
// Faces overlap above this to be one face.
constexpr float kFaceOverlap = 0.1f;
// Below this summed confidence a sector's frame is not averaged.
constexpr float kMinSectorWeight = 0.00001f;
// A smaller intersection counts as no overlap, which also keeps two squares of zero size from
// reaching 0 / 0.
constexpr float kMinIntersectionArea = 0.00001f;

// x and y are in units of the source detection's scale, and scale is a factor. With x = 2, a
// detection at 50 with scale 3 moves to 2 * 3 + 50 = 56.
struct PairOffset {
  float x;
  float y;
  float scale;
};

// The offsets that move a detection of detector `from` into the frame of
// detector `to`.
PairOffset OffsetsOfPair(const PoseModel& pose_model, int32_t from,
                         int32_t to) {
  // Both matrices are read at the same pair but carry their own index ranges, so each is checked
  // before use.
  const Matrix<PositionalOffset>& offsets = pose_model.positional_offsets;
  const Matrix<float>& scales = pose_model.scale_offsets;
  CHECK(from >= offsets.row_first() && from <= offsets.row_last() &&
        to >= offsets.col_first() && to <= offsets.col_last());
  CHECK(from >= scales.row_first() && from <= scales.row_last() &&
        to >= scales.col_first() && to <= scales.col_last());
  const PositionalOffset& offset = offsets(from, to);
  return PairOffset{offset.x, offset.y, scales(from, to)};
}

// Finds the detector by model name. An unknown name is fatal, because the result is used as an
// index into per-detector tables.
int32_t DetectorOf(const PoseModel& pose_model, const DetectedObject& d) {
  const int32_t index = pose_model.DetectorIndex(d.model_name);
  CHECK_GE(index, 0);
  return index;
}

// Corners run in order around the square, as the polygon functions need. At (50, 40) with scale 2
// the half side is 20, giving x from 30 to 70 and y from 20 to 60.
Polygon Square(const DetectedObject& d) {
  const float h = 10.0f * d.scale_factor;
  return {{d.x - h, d.y - h},
          {d.x - h, d.y + h},
          {d.x + h, d.y + h},
          {d.x + h, d.y - h}};
}

// The sums of one frame: confidence-weighted positions and log scales.
struct FrameSums {
  float x = 0.0f;
  float y = 0.0f;
  float log_scale = 0.0f;
  float weight = 0.0f;

  // Leaves weight alone, so the caller must add the confidence itself. Summing logs makes the mean
  // scale geometric: scales 1 and 4 at equal confidence give 2, not 2.5. The scale product must be
  // positive for the log to be finite.
  void Add(const DetectedObject& d, const PairOffset& offset) {
    const float c = d.confidence;
    x += (offset.x * d.scale_factor + d.x) * c;
    y += (offset.y * d.scale_factor + d.y) * c;
    log_scale += std::log(d.scale_factor * offset.scale) * c;
  }

  // Position and scale of the weighted means into *d.
  void MeanInto(float total_weight, DetectedObject* d) const {
    // The total must not be 0, so callers test it first. Positions 10 and 20 with confidences 1
    // and 3 give 70 / 4 = 17.5.
    const float r = 1.0f / total_weight;
    d->x = r * x;
    d->y = r * y;
    d->scale_factor = std::exp(r * log_scale);
  }
};

void SetMergedFields(int32_t window_width, int32_t window_height, float yaw,
                     float roll, DetectedObject* d) {
  d->classification_window_width = window_width;
  d->classification_window_height = window_height;
  d->set_model_name(MakeArbitratedFaceName());
  d->set_yaw(yaw);
  d->set_roll(roll);
}

}  // namespace

PoseDeterminationParameters ParametersFromPoseModel(
    const PoseModel& pose_model) {
  const PoseModelSectors sectors = SectorsOfPoseModel(pose_model);
  PoseDeterminationParameters parameters;
  parameters.frontal_upright_index = sectors.frontal_upright_index;
  parameters.detector_yaw_sector =
      SharedArray<int32_t>(sectors.detector_yaw_sector.size());
  std::copy(sectors.detector_yaw_sector.begin(),
            sectors.detector_yaw_sector.end(),
            parameters.detector_yaw_sector.data());
  parameters.yaw_sector_to_index = SharedArray<int32_t>(kNumYawSectors);
  std::copy(sectors.yaw_sector_to_index,
            sectors.yaw_sector_to_index + kNumYawSectors,
            parameters.yaw_sector_to_index.data());

  // Needed for both model kinds, since the merged face is averaged in this detector's frame.
  if (parameters.frontal_upright_index == -1) LOG(FATAL) << "Check failed: ";
  // A roll model may have an upright detector in sector 2 only, while a yaw model needs one in all
  // five, because each sector's average is taken in the frame of its upright detector.
  switch (PoseModelKindOf(pose_model.name)) {
    case PoseModelKind::kRoll:
      CHECK_EQ(parameters.yaw_sector_to_index[0], -1);
      CHECK_EQ(parameters.yaw_sector_to_index[1], -1);
      if (parameters.yaw_sector_to_index[2] == -1) {
        LOG(FATAL) << "Check failed: ";
      }
      CHECK_EQ(parameters.yaw_sector_to_index[3], -1);
      CHECK_EQ(parameters.yaw_sector_to_index[4], -1);
      break;
    case PoseModelKind::kYaw:
      for (int32_t s = 0; s < kNumYawSectors; ++s) {
        if (parameters.yaw_sector_to_index[s] == -1) {
          LOG(FATAL) << "Check failed: ";
        }
      }
      break;
    case PoseModelKind::kUnknown:
      LOG(FATAL) << ": pose_model.name() is " << pose_model.name;
  }
  return parameters;
}

// Intersection over union of the two squares. Two squares of scale 1 have area 400 each; shifted
// by 10 in x they share 200, so the result is 200 / (200 + 400), about 0.33.
float DetectionOverlap(const DetectedObject& a, const DetectedObject& b) {
  const Polygon square_a = Square(a);
  const Polygon square_b = Square(b);
  const Polygon intersection = intersect_convex_polygons(square_a, square_b);
  // Fewer than three corners enclose no area.
  if (intersection.size() <= 2) return 0.0f;
  const float inter = polygon_area(intersection);
  if (inter < kMinIntersectionArea) return 0.0f;
  const float overlap =
      inter / ((polygon_area(square_a) - inter) + polygon_area(square_b));
  return overlap < 0.0f ? 0.0f : overlap;
}

float PoseOverlap(const PoseModel& pose_model, const DetectedObject& a,
                  const DetectedObject& b) {
  const PairOffset offset = OffsetsOfPair(
      pose_model, DetectorOf(pose_model, a), DetectorOf(pose_model, b));
  // Only a copy is moved. The shift uses a's scale from before the scale offset is applied.
  DetectedObject moved = a;
  moved.x = offset.x * a.scale_factor + a.x;
  moved.y = offset.y * a.scale_factor + a.y;
  moved.scale_factor = a.scale_factor * offset.scale;
  return DetectionOverlap(moved, b);
}

float WrapRollDegrees(float roll) {
  if (!std::isfinite(roll)) return std::numeric_limits<float>::quiet_NaN();
  // fmod is exact, and so is the one step after it; the result is the value
  // in (-180, 180] congruent to roll modulo 360, which the float holds.
  double wrapped = std::fmod(static_cast<double>(roll), 360.0);
  // fmod keeps the sign of its input, so both sides need a step: -190 becomes 170 and 725 becomes
  // 5. 540 leaves 180, which stays, while -180 becomes 180.
  if (wrapped > 180.0) {
    wrapped -= 360.0;
  } else if (wrapped <= -180.0) {
    wrapped += 360.0;
  }
  return static_cast<float>(wrapped);
}

ArrayList<Object> DeterminePose(
    const SharedArray<ArrayList<DetectedObject>>& detections,
    const PoseModel& pose_model, int32_t job,
    ArrayList<SharedArray<DetectedObject>>* matched, float min_confidence) {
  const PoseDeterminationParameters parameters =
      ParametersFromPoseModel(pose_model);
  CHECK_EQ(detections.size(), pose_model.detector_names.size());
  const int32_t m = static_cast<int32_t>(detections.size());

  // Seeds: the strongest detections that no stronger one covers in the
  // pose frame. The sort is stable, so equal confidences seed in list
  // order.
  const ArrayList<DetectedObject> sorted =
      SortDetectionsByConfidence(ConcatenateDetectionLists(detections));
  // These pointers refer to elements of the sorted list, which must stay unchanged while they are
  // in use.
  std::vector<const DetectedObject*> candidates;
  for (const DetectedObject& d : sorted) {
    // Negative detections cannot seed a face, but the gathering below reads the original lists and
    // may still pick them up.
    if (!(d.confidence < 0.0f)) candidates.push_back(&d);
  }
  std::vector<uint8_t> suppressed(candidates.size(), 0);
  // Written as i + 1 so that an empty list does not wrap around, as size() - 1 would.
  for (size_t i = 0; i + 1 < candidates.size(); ++i) {
    if (suppressed[i]) continue;
    for (size_t j = i + 1; j < candidates.size(); ++j) {
      // The stronger detection is the one moved; the overlap is not symmetric, so the argument
      // order matters. A suppressed detection suppresses nothing itself.
      if (!suppressed[j] &&
          PoseOverlap(pose_model, *candidates[i], *candidates[j]) >
              kSeedOverlap) {
        suppressed[j] = 1;
      }
    }
  }

  // These flags last across all seeds, so a detection contributes to at most one face. Suppressed
  // detections start out available, as they are what the seeds gather.
  std::vector<std::vector<uint8_t>> available(m);
  for (int32_t k = 0; k < m; ++k) {
    available[k].assign(static_cast<size_t>(detections[k].size()), 1);
  }

  const float confidence_offset = (job == 7 || job == 8) ? 1.7505f : 1.4505f;
  std::vector<Object> faces;
  std::vector<SharedArray<DetectedObject>> faces_matched;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (suppressed[i]) continue;
    // Suppression used the same overlap and threshold as the gathering below, so a detection taken
    // by an earlier seed does not come up here as a seed.
    const DetectedObject& seed = *candidates[i];
    SharedArray<DetectedObject> slots(static_cast<uint64_t>(m));
    // One entry per detector, in detector order; a detector without a match stays at 0.
    FloatArray features(m);
    for (int32_t k = 0; k < m; ++k) features[k] = 0.0f;
    FrameSums face_sums;
    FrameSums sector_sums[kNumYawSectors];
    float max_confidence = -3.4028235e+38f;
    int32_t window_width = 0;
    int32_t window_height = 0;

    // A seed without a valid sector is fatal, whereas other detectors without one are just skipped
    // in the loop below.
    const int32_t sector_a =
        parameters.detector_yaw_sector[DetectorOf(pose_model, seed)];
    if (sector_a < 0 || sector_a >= kNumYawSectors) {
      LOG(FATAL) << ": sector_a is " << sector_a;
    }
    for (int32_t k = 0; k < m; ++k) {
      // A difference above 2 separates sector 0 from 3 and 4, and sector 1 from 4. A seed in
      // sector 2 can draw on all five.
      const int32_t sector_b = parameters.detector_yaw_sector[k];
      // A sector at +-90 never takes from the opposite +-45 and +-90 ones.
      if (sector_b < 0 || sector_b >= kNumYawSectors ||
          std::abs(sector_a - sector_b) > 2) {
        continue;
      }
      const ArrayList<DetectedObject>& list = detections[k];
      // The search starts at the threshold and compares strictly, so an overlap of exactly 0.3 is
      // no match and a tie keeps the earlier detection.
      int32_t best = -1;
      float best_overlap = kSeedOverlap;
      for (int32_t j = 0; j < list.size(); ++j) {
        if (!available[k][j]) continue;
        const float overlap = PoseOverlap(pose_model, seed, list[j]);
        if (overlap > best_overlap) {
          best = j;
          best_overlap = overlap;
        }
      }
      if (best < 0) continue;

      const DetectedObject& d = list[best];
      available[k][best] = 0;
      slots[k] = d;
      const float c = d.confidence;
      features[k] = c;
      max_confidence = std::max(max_confidence, c);
      face_sums.weight += c;
      const int32_t detector = DetectorOf(pose_model, d);
      // The same detection is averaged twice: here in the frontal upright frame for the face, and
      // below in its own sector's upright frame for that sector's view.
      face_sums.Add(d, OffsetsOfPair(pose_model, detector,
                                     parameters.frontal_upright_index));
      // Detections without a model still count in the averages but do not influence the window
      // size.
      if (d.detection_model != nullptr) {
        window_width = std::max(window_width, d.detection_model->window_width);
        window_height =
            std::max(window_height, d.detection_model->window_height);
      }
      const int32_t upright = parameters.yaw_sector_to_index[sector_b];
      CHECK_GE(upright, 0);
      FrameSums& sector = sector_sums[sector_b];
      sector.weight += c;
      sector.Add(d, OffsetsOfPair(pose_model, detector, upright));
    }
    // Nothing to average: the means would be 0 / 0. What the seed gathered
    // stays taken, as for a face dropped later.
    if (face_sums.weight == 0.0f) continue;

    Object face;
    face_sums.MeanInto(face_sums.weight, &face.detection);
    float yaw = 0.0f;
    float roll = 0.0f;
    EvaluatePoseRegression(features, pose_model.face_yaw_regression, &yaw);
    EvaluatePoseRegression(features, pose_model.face_roll_regression, &roll);
    roll = WrapRollDegrees(roll);
    SetMergedFields(window_width, window_height, yaw, roll, &face.detection);
    // The face takes its strongest contributor's confidence less the offset, not the mean: 2.0 and
    // 3.0 give 3.0 - 1.7505 = 1.2495 for job 7.
    face.detection.confidence = max_confidence - confidence_offset;
    face.detection.log_likelihood = face.detection.confidence;
    for (int32_t s = 0; s < kNumYawSectors; ++s) {
      const FrameSums& sector = sector_sums[s];
      // Sectors with too little, negative or NaN weight keep their default view, which avoids
      // dividing by a tiny or zero sum.
      if (!(sector.weight > kMinSectorWeight)) continue;
      DetectedObject& view = face.detections_by_yaw_sector[s];
      sector.MeanInto(sector.weight, &view);
      SetMergedFields(window_width, window_height, yaw, roll, &view);
      // A view carries the plain sum of its confidences, without the offset, so it is not on the
      // same scale as the face's confidence.
      view.confidence = sector.weight;
      view.log_likelihood = sector.weight;
    }
    faces.push_back(face);
    // Pushed together with the face, so both vectors share one index.
    faces_matched.push_back(slots);
  }

  SharedArray<Object> unsorted = MakeObjectArray(
      static_cast<int64_t>(faces.size()));
  std::copy(faces.begin(), faces.end(), unsorted.data());
  // Receives, for each ranked position, the index the face had before sorting, which later finds
  // its matched detections.
  SharedArray<int32_t> permutation;
  const SharedArray<Object> ranked =
      SortObjectsByConfidence(unsorted, &permutation);
  std::vector<uint8_t> dropped(ranked.size(), 0);
  for (uint64_t i = 0; i < ranked.size(); ++i) {
    if (ranked[i].detection.confidence < min_confidence) dropped[i] = 1;
  }
  // Going from strong to weak keeps the strongest of overlapping faces. Dropped ones are passed
  // over, so a face overlapped only by a dropped face survives.
  for (uint64_t i = 0; i < ranked.size(); ++i) {
    if (dropped[i]) continue;
    for (uint64_t j = i + 1; j < ranked.size(); ++j) {
      if (!dropped[j] &&
          DetectionOverlap(ranked[i].detection, ranked[j].detection) >
              kFaceOverlap) {
        dropped[j] = 1;
      }
    }
  }

  // Both lists are filled in the same pass, so entry i of one belongs to entry i of the other.
  matched->Clear();
  ArrayList<Object> result;
  for (uint64_t i = 0; i < ranked.size(); ++i) {
    if (dropped[i]) continue;
    result.PushBack(ranked[i]);
    matched->PushBack(faces_matched[static_cast<size_t>(permutation[i])]);
  }
  return result;
}

}  // namespace velmorra
