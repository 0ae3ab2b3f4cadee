/*
 * Finds faces in an image, determines their pose and refines them with landmarks. Detect searches
 * an image pyramid with the face models, turns the hits into posed objects, keeps the largest,
 * runs the landmark stage on those and only then applies the detection threshold, because
 * landmarks can raise a face's confidence. DetectAndFilter ranks and selects from that result.
 * Both detector classes reuse one model list, pyramid and searcher from call to call, so calls on
 * one instance must not overlap. The merging functions at the top work on plain detection lists:
 * suppress overlaps, move the survivors to weighted means, then suppress again.
 */
#include "core/detection/detector.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/detection/detection_sorting.h"
#include "core/detection/models/model_categories.pb.h"
#include "core/detection/pose_determination.h"
#include "core/detection/pose_estimates.h"
#include "core/general/logging.h"
#include "core/image_transformation/filter/filter.h"

namespace velmorra {
namespace {

// The window radius: (w + h) / 4 truncated in integers, then a float. 64
// bits keep the sum of two model values from overflowing.
float WindowRadius(int32_t window_width, int32_t window_height) {
  // Widening the first operand makes the whole sum 64-bit. A window of 20 by 21 gives 41 / 4 = 10,
  // so the fraction is lost before the conversion to float.
  return static_cast<float>((int64_t{window_width} + window_height) / 4);
}

// Stays squared because the callers compare it with squared radii or with other squared distances,
// which saves a root per pair.
float SquaredDistance(float x0, float y0, float x1, float y1) {
  const float dx = x0 - x1;
  const float dy = y0 - y1;
  return dx * dx + dy * dy;
}

}  // namespace

// The second suppression is needed because refinement moves centres and changes their scales: two
// survivors that were apart may now overlap, and the list may no longer be in scale order.
ArrayList<DetectedObject> MergeAndSuppress(
    const DetectionMergeParams& params,
    const ArrayList<DetectedObject>& detections, int32_t window_width,
    int32_t window_height, float threshold) {
  return SortAndSuppress(params,
                         MergeDetections(params, detections, window_width,
                                         window_height, threshold),
                         window_width, window_height);
}

// Suppression picks the centres, and two refinement passes then move them. The input must already
// be in ascending order of scale, since it reaches SuppressNonMaxima in the order given.
ArrayList<DetectedObject> MergeDetections(
    const DetectionMergeParams& params,
    const ArrayList<DetectedObject>& detections, int32_t window_width,
    int32_t window_height, float threshold) {
  ArrayList<DetectedObject> above;
  for (const DetectedObject& detection : detections) {
    // The comparison is strict so that the weight log_likelihood - threshold in RefineCentres is
    // positive for whatever gets through. A NaN likelihood is dropped here too.
    if (detection.log_likelihood > threshold) above.PushBack(detection);
  }
  const ArrayList<DetectedObject> survivors =
      SuppressNonMaxima(params, above, window_width, window_height);
  const ArrayList<DetectedObject> refined = RefineCentres(
      params, survivors, above, window_width, window_height, threshold);
  // The second pass starts from the moved centres but assigns the full list `above` again, so a
  // detection may change its centre or join one that was out of reach before.
  return RefineCentres(params, refined, above, window_width, window_height,
                       threshold);
}

ArrayList<DetectedObject> SortAndSuppress(
    const DetectionMergeParams& params,
    const ArrayList<DetectedObject>& detections, int32_t window_width,
    int32_t window_height) {
  // Sorting comes first because SuppressionFlags relies on ascending scales to limit which pairs
  // it compares.
  return SuppressNonMaxima(params, SortDetectionsByScale(detections),
                           window_width, window_height);
}

// Survivors keep their relative order, so a list sorted by scale is still sorted afterwards.
ArrayList<DetectedObject> SuppressNonMaxima(
    const DetectionMergeParams& params,
    const ArrayList<DetectedObject>& detections, int32_t window_width,
    int32_t window_height) {
  const SharedArray<uint8_t> marks =
      SuppressionFlags(params, detections, window_width, window_height);
  ArrayList<DetectedObject> kept(detections.size());
  for (int32_t i = 0; i < detections.size(); ++i) {
    if (!marks[static_cast<uint64_t>(i)]) kept.PushBack(detections[i]);
  }
  return kept;
}

// Returns one flag per detection, 1 for suppressed. Detections must be in ascending order of
// scale: the comparison windows are built by a scan that never steps back.
SharedArray<uint8_t> SuppressionFlags(
    const DetectionMergeParams& params,
    const ArrayList<DetectedObject>& detections, int32_t window_width,
    int32_t window_height) {
  const int32_t n = detections.size();
  SharedArray<uint8_t> marks(static_cast<uint64_t>(n));
  if (n == 0) return marks;
  // The pair loop reads flags before it has written them, so they all have to start at 0.
  for (int32_t i = 0; i < n; ++i) marks[static_cast<uint64_t>(i)] = 0;

  const float r = WindowRadius(window_width, window_height);
  const float radius_factor = params.suppression_radius_factor();
  const float max_ratio = params.suppression_max_scale_ratio();
  std::vector<float> squared_radius(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    // The radius grows with the detection's own scale. With a 20 by 20 window r is 10, so a factor
    // of 0.5 and a scale of 2 give a radius of 10, stored as 100.
    const float radius = r * radius_factor * detections[i].scale_factor;
    squared_radius[static_cast<size_t>(i)] = radius * radius;
  }

  // last[i]: the last index that detection i is compared with. The scan
  // goes on where the previous detection's window ended, so the windows
  // cost one pass over the list. The ratio takes the reciprocal first.
  std::vector<int32_t> last(static_cast<size_t>(n));
  // j is deliberately not reset for the next i: a larger base scale admits at least the partners
  // the smaller one did. For scales 1, 1.2 and 2 with a maximum ratio of 1.5, j stops at 2, 2 and
  // 3, so last becomes 1, 1 and 2.
  int32_t j = 0;
  for (int32_t i = 0; i < n; ++i) {
    const float reciprocal = 1.0f / detections[i].scale_factor;
    while (j < n && !(detections[j].scale_factor * reciprocal > max_ratio)) {
      ++j;
    }
    last[static_cast<size_t>(i)] = j - 1;
  }

  for (int32_t i = 0; i + 1 < n; ++i) {
    // A suppressed detection takes no further part, so it can't suppress others that only it
    // overlaps.
    if (marks[static_cast<uint64_t>(i)]) continue;
    const DetectedObject& a = detections[i];
    for (int32_t k = i + 1; k <= last[static_cast<size_t>(i)]; ++k) {
      if (marks[static_cast<uint64_t>(k)]) continue;
      const DetectedObject& b = detections[k];
      const float squared = SquaredDistance(a.x, a.y, b.x, b.y);
      // The radius is that of k, the later detection of the pair. The negated test also leaves a
      // pair alone when its distance is NaN.
      if (!(squared < squared_radius[static_cast<size_t>(k)])) continue;
      // Equal log likelihoods: the later, larger detection survives.
      if (a.log_likelihood <= b.log_likelihood) {
        // Once i has lost, it stops suppressing, but marks it has already set remain. For three
        // overlapping detections with log likelihoods 3, 2 and 5, the first marks the second, then
        // loses to the third, which alone survives.
        marks[static_cast<uint64_t>(i)] = 1;
        break;
      }
      marks[static_cast<uint64_t>(k)] = 1;
    }
  }
  return marks;
}

// Moves centres to the weighted mean of the detections that join them. A detection is offered only
// to its nearest centre in x and y; if it fails the distance or scale test there, it is not tried
// on the next nearest. Centres that nothing joins are left out of the result.
ArrayList<DetectedObject> RefineCentres(
    const DetectionMergeParams& params,
    const ArrayList<DetectedObject>& centres,
    const ArrayList<DetectedObject>& detections, int32_t window_width,
    int32_t window_height, float threshold) {
  const int32_t m = centres.size();
  // The loop below reads centres[0] unconditionally, so an empty list has to leave here.
  if (m == 0) return ArrayList<DetectedObject>();

  const float distance_factor = params.refinement_distance_factor();
  const float max_ratio = params.refinement_max_scale_ratio();
  const float radius = WindowRadius(window_width, window_height) *
                       distance_factor;
  // Reciprocal of the squared radius at scale 1; the test in the loop divides by the squared scale
  // to bring distances to that size.
  const float q = 1.0f / (radius * radius);
  const float lower = 1.0f / max_ratio;

  struct Sums {
    float weight = 0.0f;
    float scale = 0.0f;
    float x = 0.0f;
    float y = 0.0f;
    bool joined = false;
  };
  std::vector<Sums> sums(static_cast<size_t>(m));

  for (const DetectedObject& d : detections) {
    int32_t nearest = 0;
    float nearest_squared =
        SquaredDistance(centres[0].x, centres[0].y, d.x, d.y);
    for (int32_t k = 1; k < m; ++k) {
      const float squared =
          SquaredDistance(centres[k].x, centres[k].y, d.x, d.y);
      // Strict, so of two equally distant centres the one earlier in the list gets the detection.
      if (squared < nearest_squared) {
        nearest = k;
        nearest_squared = squared;
      }
    }
    const DetectedObject& centre = centres[nearest];
    // Taking the smaller of the two scales makes the distance test the tighter one, so a large
    // centre does not pull in small detections far from it.
    const float s = centre.scale_factor > d.scale_factor ? d.scale_factor
                                                         : centre.scale_factor;
    // The factor enters both through q and as the bound. With a 20 by 20 window and a factor of
    // 0.5 the radius is 5 and q is 0.04; at s = 2 a distance of 6 gives 36 / 4 * 0.04 = 0.36 and
    // joins, while 8 gives 0.64 and does not.
    if (nearest_squared / (s * s) * q >= distance_factor) continue;
    const float ratio = d.scale_factor / centre.scale_factor;
    // The bounds are reciprocal and exclusive: with a maximum ratio of 2, a detection must be more
    // than half and less than twice the centre's scale.
    if (ratio <= lower || ratio >= max_ratio) continue;
    // Positive as long as the detections were filtered with this same threshold, as
    // MergeDetections does. One that barely passed has almost no pull on the mean.
    const float weight = d.log_likelihood - threshold;
    Sums& sum = sums[static_cast<size_t>(nearest)];
    sum.weight += weight;
    sum.scale += d.scale_factor * weight;
    sum.x += d.x * weight;
    sum.y += d.y * weight;
    sum.joined = true;
  }

  ArrayList<DetectedObject> moved(m);
  for (int32_t k = 0; k < m; ++k) {
    const Sums& sum = sums[static_cast<size_t>(k)];
    // Skipping a centre without members also avoids dividing zero by zero below.
    if (!sum.joined) continue;
    // Starts from the old centre so that its likelihood and other fields carry over; only position
    // and scale are replaced. Members at x = 10 with weight 1 and x = 14 with weight 3 give x = 52
    // / 4 = 13.
    DetectedObject centre = centres[k];
    centre.x = sum.x / sum.weight;
    centre.y = sum.y / sum.weight;
    centre.scale_factor = sum.scale / sum.weight;
    moved.PushBack(centre);
  }
  return moved;
}

// ---------------------------------------------------------------------------
// The landmark stage.
// ---------------------------------------------------------------------------

namespace {

// Bounds of cut-outs and search regions: far beyond any image, and small
// enough that a width of two of them still fits 64 bits and a sum of a
// bound and a margin fits 32 bits.
constexpr double kLandmarkBoundLimit = 1073741824.0;  // 2^30

// v rounded half away from zero, saturated at +-2^30; NaN gives 0.
int32_t RoundToBound(double v) {
  if (std::isnan(v)) return 0;
  const double rounded = std::round(v);
  // The clamp has to come before the cast, because converting a double outside the range of
  // int32_t is undefined.
  return static_cast<int32_t>(
      std::clamp(rounded, -kLandmarkBoundLimit, kLandmarkBoundLimit));
}

// floor(t + 0.5) of a level in double precision, saturated at +-2^30; NaN
// counts as -infinity, so that it ends at the lowest level allowed.
int64_t NearestLevel(float t) {
  if (std::isnan(t)) return static_cast<int64_t>(-kLandmarkBoundLimit);
  // Halves go up, unlike in RoundToBound: -1.5 becomes -1 here and -2 there. Adding 0.5 in double
  // keeps the sum from being rounded up to the next integer in single precision.
  const double q = std::floor(static_cast<double>(t) + 0.5);
  return static_cast<int64_t>(
      std::clamp(q, -kLandmarkBoundLimit, kLandmarkBoundLimit));
}

// The level of scale `product` at `n` levels per octave: n log2(product),
// the logarithm single precision, the change of base in double, rounded.
int64_t LandmarkLevel(int32_t n, float product) {
  // A product of 0 gives -infinity and a negative one NaN; NearestLevel turns both into the lowest
  // value. At 4 levels per octave a product of 2 gives 4 * 0.6931 * 1.4427, which rounds to level
  // 4.
  const float a = std::log(product);
  const float t = static_cast<float>(
      static_cast<double>(static_cast<float>(n) * a) * 1.4426950408889634);
  return NearestLevel(t);
}

// A rectangle over columns first_x .. last_x and rows first_y .. last_y;
// sides beyond 32 bits saturate.
Rect RectOverBounds(int32_t first_x, int32_t first_y, int32_t last_x,
                    int32_t last_y) {
  // Both ends are included, hence the + 1: columns -30 to 30 make a width of 61. Between bounds of
  // -2^30 and 2^30 the width exceeds 32 bits, so it is computed in 64 and cut back below.
  const int64_t width = int64_t{last_x} - first_x + 1;
  const int64_t height = int64_t{last_y} - first_y + 1;
  const int64_t most = std::numeric_limits<int32_t>::max();
  return Rect{first_x, first_y, static_cast<int32_t>(std::min(width, most)),
              static_cast<int32_t>(std::min(height, most))};
}

// The lowest level a landmark range may start or end at: one octave of
// enlargement, as far as the image pyramid builds.
constexpr int32_t kLowestLandmarkLevel = -4;

// Sum over the sectors of M x N_s: the models the group counts.
int64_t GroupModelCount(const LandmarkGroup& group) {
  // Sum and products are 64-bit so that large counts in a group cannot wrap and happen to match
  // the size of the model list.
  int64_t count = 0;
  for (int32_t s = 0; s < kNumYawSectors; ++s) {
    count += int64_t{group.num_models_per_landmark} *
             group.num_landmarks_per_yaw_sector[s];
  }
  return count;
}

// These two jobs have their own boost rules and skip the geometric test in LandmarksImplausible.
bool IsFrontalFaceTreeJob(int32_t job) { return job == 7 || job == 8; }

// Euclidean distance in single precision, the square root of one fused
// multiply-add.
float LandmarkDistance(const DetectedObject& a, const DetectedObject& b) {
  const float dx = a.x - b.x;
  const float dy = a.y - b.y;
  return std::sqrt(std::fmaf(dx, dx, dy * dy));
}

// The limits are reciprocal, so it does not matter which of two distances is the divisor. A
// nonzero distance divided by zero gives infinity and counts as outside.
bool OutsideRatioBounds(float r) { return r >= 4.0f || r <= 0.25f; }

// An invalid sector is fatal because the callers use it as an index into landmarks_by_yaw_sector
// right afterwards.
void CheckPrimarySector(const Object& object) {
  if (object.primary_landmark_yaw_sector < 0 ||
      object.primary_landmark_yaw_sector >= kNumYawSectors) {
    LOG(FATAL) << ": primary_landmark_yaw_sector is "
               << object.primary_landmark_yaw_sector;
  }
}

// A new array with the elements of `ranges`: the search gets its own.
SharedArray<PyramidSearchRange> CopyOfRanges(
    const SharedArray<PyramidSearchRange>& ranges) {
  ArrayList<PyramidSearchRange> copy(static_cast<int32_t>(ranges.size()));
  for (const PyramidSearchRange& range : ranges) copy.PushBack(range);
  return SharedArray<PyramidSearchRange>::FromOwner(copy);
}

void AppendFoundLandmarks(const SharedArray<DetectedObject>& landmarks,
                          ArrayList<DetectedObject>* list) {
  for (const DetectedObject& landmark : landmarks) {
    // Category 0 marks a landmark that was not found. Skipping it closes the gap, so a position in
    // the list does not identify a landmark; its category does.
    if (landmark.category != 0) list->PushBack(landmark);
  }
}

}  // namespace

// The largest boost LandmarkBoostRuleFor grants for the job. Detect lowers the pose threshold by
// this amount, so it must not fall below any boost in that table, or faces that landmarks could
// still rescue would be lost early.
float landmark_confidence_boost(int32_t job) {
  return IsFrontalFaceTreeJob(job) ? 1.83f : 1.21f;
}

// Sectors 0 and 4 are the side views, which get a smaller boost. For a job other than 7 or 8,
// three landmarks with a mean of 0.9 earn 1.21 in sector 2, while sector 0 asks for five with a
// mean of 1.23.
LandmarkBoostRule LandmarkBoostRuleFor(int32_t yaw_sector, int32_t job) {
  const bool side = yaw_sector == 0 || yaw_sector == 4;
  if (IsFrontalFaceTreeJob(job)) {
    return side ? LandmarkBoostRule{1.63f, 5, 1.55f}
                : LandmarkBoostRule{1.83f, 5, 1.55f};
  }
  return side ? LandmarkBoostRule{1.09f, 5, 1.23f}
              : LandmarkBoostRule{1.21f, 3, 0.88f};
}

// The pyramid and the searcher are built on the address of this object's own models_, the same
// list in which DetectLandmarks switches models on and off.
LandmarkDetector::LandmarkDetector(const DetectionModelList& models,
                                   int32_t num_threads)
    : models_(models), pyramid_(&models_), searcher_(&models_, num_threads) {}

LandmarkDetector::~LandmarkDetector() = default;

// Chooses yaw sectors, enables their models, searches an upright cut-out of the face and hands the
// merged landmarks to StoreLandmarks. The early exits leave the object unchanged. The enabled
// flags stay in models_ after the call and are rewritten by the next one that gets that far.
Status LandmarkDetector::DetectLandmarks(const SharedPtr<Image>& image,
                                         const DetectionOptions& options,
                                         int32_t job, Object* object) {
  CheckPrimarySector(*object);
  if (!object->landmarks_by_yaw_sector[object->primary_landmark_yaw_sector]
           .empty()) {
    return kAlreadyHasLandmarks;
  }
  // Written as a negated comparison so that a NaN yaw is turned away as well. The sign of the
  // limit is ignored.
  if (!options.landmarks_at_any_yaw &&
      !(std::fabs(object->detection.yaw()) <= std::fabs(options.max_abs_yaw))) {
    return kNoError;
  }
  YawSectorMask mask{};
  if (ChooseLandmarkYawSectors(*object, options, &mask) == 0) {
    return kNoError;
  }
  // Only sums extrapolated far beyond the image reach a scale whose face
  // image would not fit in memory; such a face keeps what it has.
  if (!FaceImageFits(*image, *object, mask)) return kNoError;
  // Set before the search, so it stays true even if no landmark is found or StoreLandmarks rejects
  // them.
  object->used_landmark_detection = true;

  // Exactly the chosen sectors' models run. The group counts as many
  // models as the list holds (no sector is chosen otherwise), so the mask
  // covers every flag.
  const SharedArray<bool> model_mask = LandmarkModelMask(mask);
  const uint64_t flags = models_.enabled().size();
  for (uint64_t i = 0; i < flags; ++i) {
    models_.SetEnabled(i, i < model_mask.size() && model_mask[i]);
  }

  // The cut-out is rotated by the negated roll, and its coordinates have the face centre as
  // origin.
  const SharedPtr<Image> face_image =
      MakeUprightFaceImage(-object->detection.roll(), image, *object, mask);
  const SharedArray<PyramidSearchRange> ranges =
      LandmarkSearchRanges(mask, *object);
  const SharedArray<SearchResult> results =
      SearchLandmarkModels(face_image, ranges);
  const SharedArray<SharedArray<DetectedObject>> landmarks =
      MergeLandmarkDetections(*object, mask, options.min_landmark_confidence,
                              *models_.landmark_group(), results);
  return StoreLandmarks(landmarks, mask, options, job, object);
}

// Works in a fixed order: yaw, primary sector, plausibility, confidence, roll. The plausibility
// test has to follow the storing, as it reads the primary list, and has to precede the boost, so
// that a rejected set leaves the confidence untouched.
Status LandmarkDetector::StoreLandmarks(
    const SharedArray<SharedArray<DetectedObject>>& landmarks,
    const YawSectorMask& mask, const DetectionOptions& options, int32_t job,
    Object* object) const {
  // The array is indexed by yaw sector throughout, so it needs an entry for each of them.
  CHECK_EQ(landmarks.size(), uint64_t{kNumYawSectors});
  DetectedObject& face = object->detection;
  // Kept so that the yaw can be put back if the landmarks behind the new estimate turn out
  // implausible.
  const float yaw0 = face.yaw();
  if (options.landmarks_at_any_yaw && models_.pose_model() != nullptr) {
    ArrayList<DetectedObject> lists[kNumYawSectors];
    uint8_t flags[kNumYawSectors];
    for (int32_t s = 0; s < kNumYawSectors; ++s) {
      for (const DetectedObject& landmark :
           landmarks[static_cast<uint64_t>(s)]) {
        lists[s].PushBack(landmark);
      }
      flags[s] = mask[static_cast<size_t>(s)] ? 1 : 0;
    }
    float yaw = 0.0f;
    if (EstimateLandmarkYaw(lists, *models_.pose_model(), flags, &yaw)) {
      face.set_yaw(yaw);
    }
  }

  // The limit is tested again because the estimate above may have changed the yaw. Beyond the
  // limit the previous primary sector stays in place.
  if (std::fabs(face.yaw()) <= std::fabs(options.max_abs_yaw)) {
    // Only sectors that were searched are candidates, so the primary sector can differ from the
    // one the yaw itself falls into.
    const int32_t p = NearestEnabledYawSector(mask, face.yaw());
    if (p >= 0) {
      object->primary_landmark_yaw_sector = p;
      AppendFoundLandmarks(landmarks[static_cast<uint64_t>(p)],
                           &object->landmarks_by_yaw_sector[p]);
    }
  }
  // The frontal sector's landmarks are kept for alignment even when
  // another sector is primary, and even when the yaw left the limit.
  if (object->primary_landmark_yaw_sector != kFrontalYawSector &&
      landmarks[kFrontalYawSector].size() > 0) {
    AppendFoundLandmarks(landmarks[kFrontalYawSector],
                         &object->landmarks_by_yaw_sector[kFrontalYawSector]);
  }

  if (LandmarksImplausible(*object, job)) {
    // Undoes the new yaw and empties the lists of all sectors. Confidence and roll need no
    // undoing, since they are changed only further down.
    face.set_yaw(yaw0);
    for (ArrayList<DetectedObject>& list : object->landmarks_by_yaw_sector) {
      list = ArrayList<DetectedObject>();
    }
    return kNoError;
  }

  object->used_landmark_pose_determination = options.landmarks_at_any_yaw;
  const ArrayList<DetectedObject>& primary =
      object->landmarks_by_yaw_sector[object->primary_landmark_yaw_sector];
  // Also keeps the mean below from dividing by zero.
  if (primary.empty()) return kNoError;
  float sum = 0.0f;
  for (const DetectedObject& landmark : primary) sum += landmark.confidence;
  const float mean = sum / static_cast<float>(primary.size());
  // The rule follows the sector of the final yaw, which is not necessarily the primary sector
  // whose landmarks were averaged.
  const LandmarkBoostRule rule =
      LandmarkBoostRuleFor(YawToSectorIndex(face.yaw()), job);
  if (primary.size() >= rule.min_landmarks &&
      mean >= rule.min_mean_confidence) {
    // Confidence and log likelihood rise by the same amount, so the difference between them is
    // preserved.
    face.confidence += rule.boost;
    face.log_likelihood += rule.boost;
    TrackedObject& tracked = object->tracked_object;
    // A track_id of -1 means there is no track, and the tracked copy is then left without the
    // boost.
    if (tracked.track_id != -1) {
      tracked.confidence += rule.boost;
      tracked.log_likelihood += rule.boost;
    }
  }
  SetRollFromEyes(mean, job, object);
  return kNoError;
}

// Fills the mask and returns how many sectors are set; 0 tells DetectLandmarks to skip the face.
int32_t LandmarkDetector::ChooseLandmarkYawSectors(
    const Object& object, const DetectionOptions& options,
    YawSectorMask* mask) const {
  mask->fill(false);
  const LandmarkGroup* group = models_.landmark_group();
  // The model list must hold exactly as many models as the group counts, because LandmarkModelMask
  // finds a sector's models purely by counting through the list.
  if (group == nullptr || models_.pose_model() == nullptr ||
      group->num_models_per_landmark < 1 ||
      GroupModelCount(*group) !=
          static_cast<int64_t>(models_.models().size())) {
    return 0;
  }
  int32_t count = 0;
  for (int32_t s = 0; s < kNumYawSectors; ++s) {
    // A sector qualifies only if the face was detected in it, since that detection supplies the
    // position and scale for the search, and if the group has landmarks for it.
    const bool chosen = object.detections_by_yaw_sector[s].category != 0 &&
                        group->num_landmarks_per_yaw_sector[s] > 0;
    (*mask)[static_cast<size_t>(s)] = chosen;
    count += chosen ? 1 : 0;
  }
  // Unless landmarks are wanted at any yaw, a single sector is searched: of those that qualify,
  // the one nearest to the face's yaw.
  if (count > 1 && !options.landmarks_at_any_yaw) {
    const int32_t nearest =
        NearestEnabledYawSector(*mask, object.detection.yaw());
    for (int32_t s = 0; s < kNumYawSectors; ++s) {
      (*mask)[static_cast<size_t>(s)] = s == nearest;
    }
    return 1;
  }
  return count;
}

SharedArray<bool> LandmarkDetector::LandmarkModelMask(
    const YawSectorMask& mask) const {
  const LandmarkGroup& group = *models_.landmark_group();
  const int64_t count = GroupModelCount(group);
  SharedArray<bool> models(static_cast<uint64_t>(std::max<int64_t>(count, 0)));
  std::fill(models.begin(), models.end(), false);
  // Models lie in the list sector by sector. With 2 models per landmark and 3, 0 and 5 landmarks
  // in the first three sectors, choosing sector 2 sets flags 6 to 15.
  int64_t start = 0;
  for (int32_t s = 0; s < kNumYawSectors; ++s) {
    const int64_t n = int64_t{group.num_models_per_landmark} *
                      group.num_landmarks_per_yaw_sector[s];
    if (mask[static_cast<size_t>(s)]) {
      std::fill(models.begin() + start, models.begin() + start + n, true);
    }
    // Advances over sectors that were not chosen too, otherwise later blocks would start at the
    // wrong model.
    start += n;
  }
  return models;
}

// The largest scale among the chosen sectors, so that one cut-out is big enough for all of them.
// With no sector chosen it returns -1.
float LandmarkDetector::FaceImageScale(const Object& object,
                                       const YawSectorMask& mask) {
  float scale = -1.0f;
  for (int32_t s = 0; s < kNumYawSectors; ++s) {
    if (!mask[static_cast<size_t>(s)]) continue;
    scale = std::max(scale, object.detections_by_yaw_sector[s].scale_factor);
  }
  return scale;
}

// The bounds are relative to the face centre and reach further down than up. At scale 2 the
// columns run from -60 to 60 and the rows from -26 to 70, an image of 121 by 97.
Rect LandmarkDetector::FaceImageBounds(float scale) {
  const double s = scale;
  return RectOverBounds(RoundToBound(-30.0 * s), RoundToBound(-13.0 * s),
                        RoundToBound(30.0 * s), RoundToBound(35.0 * s));
}

bool LandmarkDetector::FaceImageFits(const Image& image, const Object& object,
                                     const YawSectorMask& mask) {
  // Scales are tested one by one because the maximum in FaceImageScale would hide a NaN or a
  // negative value behind a valid scale.
  for (int32_t s = 0; s < kNumYawSectors; ++s) {
    if (!mask[static_cast<size_t>(s)]) continue;
    const float scale = object.detections_by_yaw_sector[s].scale_factor;
    if (!std::isfinite(scale) || !(scale > 0.0f)) return false;
  }
  const Rect bounds = FaceImageBounds(FaceImageScale(object, mask));
  // The limit is eight times the longer side. A 640 by 480 image allows 5120, so scale 85 passes
  // with a width of 5101 and scale 86 fails with 5161.
  const int64_t limit = 8 * int64_t{std::max(image.width(), image.height())};
  return bounds.width <= limit && bounds.height <= limit;
}

SharedPtr<Image> LandmarkDetector::MakeUprightFaceImage(
    float angle, const SharedPtr<Image>& image, const Object& object,
    const YawSectorMask& mask) {
  const Rect bounds = FaceImageBounds(FaceImageScale(object, mask));
  const LowPassFilterPair filters(proto::kVariance0_50, proto::kVariance0_25);
  const FloatPoint centre{object.detection.x, object.detection.y};
  FloatPlanes planes;
  for (const Matrix<float>& plane : image->GetFloatPlanes(Image::GRAY)) {
    // The matrix carries the bounds with their negative origin, which puts the face centre at (0,
    // 0), the system in which LandmarkSearchRanges expresses its offsets.
    Matrix<float> face(bounds);
    filters.ExtractRotatedScaledPatchFloat(
        plane, centre, FloatPoint{1.0f, 1.0f}, FloatPoint{0.0f, 0.0f},
        FloatPoint{0.0f, 0.0f}, &face, angle);
    planes.PushBack(face);
  }
  return Image::CreateFromFloatPlanes(planes, Image::GRAY);
}

// Emits one range for each enabled model, ordered by sector, landmark and model. That has to stay
// the order in which LandmarkModelMask lays out its flags, because nothing else ties a range to
// its model.
SharedArray<PyramidSearchRange> LandmarkDetector::LandmarkSearchRanges(
    const YawSectorMask& mask, const Object& object) const {
  const LandmarkGroup& group = *models_.landmark_group();
  ArrayList<PyramidSearchRange> ranges;
  for (int32_t s = 0; s < kNumYawSectors; ++s) {
    if (!mask[static_cast<size_t>(s)]) continue;
    const DetectedObject& d = object.detections_by_yaw_sector[s];
    const FloatPoint offset{d.x - object.detection.x, d.y - object.detection.y};
    for (int32_t k = 0; k < group.num_landmarks_per_yaw_sector[s]; ++k) {
      const PyramidSearchRange range = MakeLandmarkSearchRange(
          offset, group.extents[s][static_cast<size_t>(k)], d.scale_factor);
      // Models of the same landmark share its range, so it is repeated: 5 landmarks with 2 models
      // each give 10 entries.
      for (int32_t m = 0; m < group.num_models_per_landmark; ++m) {
        ranges.PushBack(range);
      }
    }
  }
  return SharedArray<PyramidSearchRange>::FromOwner(ranges);
}

// Turns an extent given relative to a face of scale 1 into a region and a span of levels, both
// with a margin of one.
PyramidSearchRange LandmarkDetector::MakeLandmarkSearchRange(
    const FloatPoint& offset, const LandmarkSearchExtent& extent, float scale) {
  PyramidSearchRange range(0, 4);
  const int32_t n = range.levels_per_octave();
  // Levels come from the face scale times the extent's scale limits. At 4 levels per octave, scale
  // 2 with limits 1 and 2 gives levels 4 and 8, widened to 3 through 9; neither end may go below
  // kLowestLandmarkLevel.
  const int64_t q = LandmarkLevel(n, scale * extent.min_scale_factor);
  const int64_t q_max = LandmarkLevel(n, scale * extent.max_scale_factor);
  range.set_min_level(
      static_cast<int32_t>(std::max<int64_t>(q - 1, kLowestLandmarkLevel)));
  range.set_max_level(
      static_cast<int32_t>(std::max<int64_t>(q_max + 1, kLowestLandmarkLevel)));
  // With scale 2, offset 10, extent x = 3 and width 5, the first column is 2 * 3 + 10 - 1 = 15 and
  // the last is 2 * 7 + 10 + 1 = 25. The - 1.0f below makes the last column inclusive.
  const int32_t x0 = RoundToBound(std::fmaf(scale, extent.x, offset.x)) - 1;
  const int32_t y0 = RoundToBound(std::fmaf(scale, extent.y, offset.y)) - 1;
  const int32_t x1 = RoundToBound(std::fmaf(
                         scale, (extent.x + extent.width) - 1.0f, offset.x)) +
                     1;
  const int32_t y1 = RoundToBound(std::fmaf(
                         scale, (extent.y + extent.height) - 1.0f, offset.y)) +
                     1;
  range.set_region(RectOverBounds(x0, y0, x1, y1));
  return range;
}

SharedArray<SearchResult> LandmarkDetector::SearchLandmarkModels(
    const SharedPtr<Image>& face_image,
    const SharedArray<PyramidSearchRange>& ranges) {
  if (ranges.size() == 0) return SharedArray<SearchResult>();
  // One pyramid serves all models, so it has to cover the union of their ranges; the individual
  // ranges go to the searcher separately.
  PyramidSearchRange all = ranges[0];
  for (const PyramidSearchRange& range : ranges) all.Union(range);

  DetectionParameters parameters;
  parameters.search_range = all;
  parameters.min_relative_face_size = 0.0f;
  parameters.max_relative_face_size = 1.0f;
  // The cascade's final threshold drops nothing: arbitration weighs every
  // detection above the landmark confidence minimum.
  parameters.search_confidence_threshold = -3.4028235e38f;
  parameters.detection_threshold = 0.0f;
  parameters.early_stop_confidence = 3.0f;
  parameters.early_stop_level_offset = 5;
  parameters.second_pass_level_spread = 1;
  parameters.second_pass_half_size = 8;
  parameters.early_stop = false;
  parameters.two_pass = false;
  parameters.merge_detections = true;
  parameters.compute_thumbnails = false;
  parameters.max_faces = 2147483647;
  // With an empty region there is nothing to build a pyramid over, so the result is an empty
  // array, as it is for no ranges.
  if (all.region().width < 1 || all.region().height < 1) {
    return SharedArray<SearchResult>();
  }

  pyramid_.Setup(face_image, &parameters.search_range);
  const PoseModel* pose_model = models_.pose_model();
  const bool use_negative_log_false_acceptance =
      pose_model != nullptr && pose_model->use_negative_log_false_acceptance;
  const SharedArray<SearchResult> results = searcher_.SearchLandmarks(
      &pyramid_, parameters, use_negative_log_false_acceptance,
      CopyOfRanges(ranges));
  // Released only after the search has finished, so the pyramid does not hold on to the cut-out
  // until the next call.
  pyramid_.image_pyramid().ReleaseImage();
  return results;
}

// Judges the triangle of eyes and nose base in the primary sector. Eyes at (-10, 0) and (10, 0)
// with the nose at (0, 12) give ratios of 1 and about 1.28 and pass; a nose at (-10, 1) is 1 from
// one eye and 20 from the other and fails.
bool LandmarkDetector::LandmarksImplausible(const Object& object, int32_t job) {
  if (IsFrontalFaceTreeJob(job)) return false;
  CheckPrimarySector(object);
  const ArrayList<DetectedObject>& list =
      object.landmarks_by_yaw_sector[object.primary_landmark_yaw_sector];
  if (list.size() < 3) return false;
  // Landmarks that were not found leave no gap in the list, so the first three entries are these
  // points only if all three were found. Otherwise the geometry can't be judged and the set is
  // accepted.
  if (list[0].category != proto::LEFT_EYE ||
      list[1].category != proto::RIGHT_EYE ||
      list[2].category != proto::NOSE_BASE) {
    return false;
  }
  const float d02 = LandmarkDistance(list[0], list[2]);
  const float d12 = LandmarkDistance(list[1], list[2]);
  // The first ratio compares the two eye-to-nose distances, the second sets the eye distance
  // against their mean.
  if (OutsideRatioBounds(d02 / d12)) return true;
  const float d01 = LandmarkDistance(list[0], list[1]);
  return OutsideRatioBounds(d01 / ((d12 + d02) * 0.5f));
}

// Replaces the roll with the angle of the line through the eyes. It does nothing unless the yaw is
// in sectors 1 to 3, the mean confidence is high enough and both eyes are in the primary list.
void LandmarkDetector::SetRollFromEyes(float mean_landmark_confidence,
                                       int32_t job, Object* object) {
  const int32_t sector = YawToSectorIndex(object->detection.yaw());
  if (sector < 1 || sector > 3) return;
  // The same minimum means that LandmarkBoostRuleFor asks for outside the side sectors; change
  // them together.
  const float minimum = IsFrontalFaceTreeJob(job) ? 1.55f : 0.88f;
  if (!(mean_landmark_confidence >= minimum)) return;
  CheckPrimarySector(*object);
  const DetectedObject* left = nullptr;
  const DetectedObject* right = nullptr;
  for (const DetectedObject& landmark :
       object->landmarks_by_yaw_sector[object->primary_landmark_yaw_sector]) {
    if (landmark.category == proto::LEFT_EYE) left = &landmark;
    if (landmark.category == proto::RIGHT_EYE) right = &landmark;
  }
  if (left == nullptr || right == nullptr) return;
  // The factor converts radians to degrees and flips the sign. A left eye at (30, 10) and a right
  // eye at (10, 10) give 0; moving the left eye to y = 30 gives -45.
  const float roll =
      std::atan2(left->y - right->y, left->x - right->x) * -57.2957763671875f;
  object->detection.set_roll(WrapRollDegrees(roll));
}

// ---------------------------------------------------------------------------
// The detector.
// ---------------------------------------------------------------------------

bool IsFaceDetectionJob(int32_t job) {
  return job == 2 || job == 3 || job == 7 || job == 8;
}

// If the limit does not bind, the objects keep their order; otherwise they come back largest
// first. A limit of 0 or less gives an empty list.
ArrayList<Object> KeepLargestObjects(const ArrayList<Object>& objects,
                                     int32_t max_faces) {
  if (max_faces >= objects.size()) return CopyObjectList(objects);
  ArrayList<Object> kept;
  if (max_faces <= 0) return kept;
  const ArrayList<Object> by_scale = SortObjectsByScale(objects);
  for (int32_t i = 0; i < max_faces; ++i) kept.PushBack(by_scale[i]);
  return kept;
}

// Faces with eyes and nose go ahead of those without, whatever their rank. With a limit of 2 and a
// ranking of A without, B with and C without, the result is B, then A; if eyes and nose are
// required, it is B alone.
void SelectDetectedObjects(const ArrayList<Object>& objects, float max_abs_yaw,
                           int32_t max_selected, bool require_eyes_and_nose,
                           ArrayList<Object>* selected) {
  const SharedArray<Object> ranked =
      RankObjectsForSelection(SharedArray<Object>::FromOwner(objects),
                              max_abs_yaw);
  // One pass over the ranking for the faces that have (or lack) eyes and
  // nose; the size test comes after each append, so a limit of 0 or less
  // never stops a pass.
  const auto pass = [&](bool with_eyes_and_nose) {
    for (const Object& object : ranked) {
      // Here the yaw limit itself is excluded, while the landmark stage includes it. NaN fails in
      // both places.
      if (!(std::fabs(object.detection.yaw()) < max_abs_yaw)) continue;
      if (object.HasEyesAndNose() != with_eyes_and_nose) continue;
      selected->PushBack(object);
      // Counts what the caller's list already held as well, so the list should be passed in empty,
      // as DetectAndFilter does.
      if (selected->size() == max_selected) return;
    }
  };
  pass(true);
  if (!require_eyes_and_nose && selected->size() != max_selected) pass(false);
}

// The landmark detector gets its own model list, so the flags it switches there do not affect the
// face search.
Detector::Detector(const DetectionModelList& face_models,
                   const DetectionModelList& landmark_models,
                   int32_t num_threads)
    : models_(face_models),
      pyramid_(&models_),
      searcher_(&models_, num_threads),
      landmark_detector_(landmark_models, num_threads) {}

// The search range in `parameters` is narrowed in place, so a caller that reuses the object for
// another image starts from the narrowed range. DetectAndFilter avoids this by taking its
// parameters by value.
Status Detector::Detect(const SharedPtr<Image>& image,
                        DetectionParameters& parameters,
                        const DetectionOptions& options,
                        ArrayList<Object>* faces) {
  CHECK(IsFaceDetectionJob(job()));
  CHECK(image);
  faces->Clear();

  const WindowSize window = models_.MinWindowSize();
  parameters.search_range.Restrict(image->Rect(), window.width, window.height,
                                   parameters.min_relative_face_size,
                                   parameters.max_relative_face_size);
  const Rect& region = parameters.search_range.region();
  // An image with no room for the search is not an error: the result is simply no faces.
  if (region.width <= 0 || region.height <= 0) {
    *faces = ArrayList<Object>();
    return kNoError;
  }

  // The pyramid is set up through a pointer into this copy, so nothing it does to the range
  // reaches the parameters given to Search.
  DetectionParameters pyramid_parameters = parameters;
  pyramid_.Setup(image, &pyramid_parameters.search_range);
  const PoseModel* pose_model = models_.pose_model();
  CHECK(pose_model != nullptr);
  const SharedArray<SearchResult> results = searcher_.Search(
      &pyramid_, DetectionParameters(parameters),
      pose_model->use_negative_log_false_acceptance);

  // Pose determination takes list k as the detections of the pose model's
  // detector k; the job's model list and its pose model are loaded so that
  // both name the same detectors in the same order.
  CHECK_EQ(results.size(), pose_model->detector_names.size());
  SharedArray<ArrayList<DetectedObject>> detections(results.size());
  for (uint64_t k = 0; k < results.size(); ++k) {
    detections[k] = results[k].detections;
  }

  // A face the landmark stage may still raise above the threshold must
  // survive pose determination.
  float pose_threshold = parameters.detection_threshold;
  if (options.detect_landmarks) {
    // With a detection threshold of 5 and a boost of 1.21, faces are kept from 3.79 upwards. One
    // at 4 can then end at 5.21 and pass the final test.
    pose_threshold = pose_threshold - landmark_confidence_boost(job());
  }
  ArrayList<SharedArray<DetectedObject>> matched;
  const ArrayList<Object> objects =
      DeterminePose(detections, *pose_model, job(), &matched, pose_threshold);
  // The face search is finished, so its image is released before the landmark detector sets up a
  // pyramid of its own.
  pyramid_.image_pyramid().ReleaseImage();

  // Cutting the list here limits the landmark stage to at most max_faces runs.
  const ArrayList<Object> kept =
      KeepLargestObjects(objects, parameters.max_faces);

  // A face whose landmark stage fails keeps what it has; the status (23 for
  // a face that already has landmarks) says nothing about the face itself.
  if (options.detect_landmarks) {
    for (Object& object : kept) {
      landmark_detector_.DetectLandmarks(image, options, job(), &object);
    }
  }

  for (const Object& object : kept) {
    // Repeats the threshold test on the confidence after any boost, which removes the faces let
    // through only by the lowered pose threshold.
    if (object.detection.confidence > parameters.detection_threshold) {
      faces->PushBack(object);
    }
  }

  if (parameters.compute_thumbnails) {
    for (Object& object : *faces) {
      // A failure ends the call with the faces still in the list, some of them possibly without a
      // thumbnail.
      const Status status = object.ComputeThumbnail(image);
      if (status != kNoError) {
        LOG(ERROR) << ErrorCodeToString(status);
        return status;
      }
    }
  }
  return kNoError;
}

// Detects into a local list, so on failure `faces` stays empty even if Detect had already filled
// its result.
Status Detector::DetectAndFilter(const SharedPtr<Image>& image,
                                 DetectionParameters parameters,
                                 const DetectionOptions& options,
                                 ArrayList<Object>* faces,
                                 int32_t max_selected,
                                 bool require_eyes_and_nose) {
  faces->Clear();
  ArrayList<Object> detected;
  const Status status = Detect(image, parameters, options, &detected);
  if (status != kNoError) {
    LOG(ERROR) << ErrorCodeToString(status);
    return status;
  }
  SelectDetectedObjects(detected, options.max_abs_yaw, max_selected,
                        require_eyes_and_nose, faces);
  return kNoError;
}

// Settings for a single face: only the largest object is kept, and landmarks are searched in one
// yaw sector. Fields not set here keep the defaults of their types.
FaceUnlockDetectionSettings MakeFaceUnlockDetectionSettings(
    int32_t min_level, float detection_threshold) {
  FaceUnlockDetectionSettings settings;
  settings.parameters.search_range.set_min_level(min_level);
  settings.parameters.detection_threshold = detection_threshold;
  settings.parameters.early_stop = true;
  settings.parameters.max_faces = 1;
  // Limits both the landmark stage and the selection in DetectAndFilter, so a face turned further
  // than this gets no landmark boost and is not selected either.
  settings.options.max_abs_yaw = 18.0f;
  settings.options.min_landmark_confidence = 0.0f;
  settings.options.detect_landmarks = true;
  settings.options.landmarks_at_any_yaw = false;
  return settings;
}

// ---------------------------------------------------------------------------
// End of the detector.
// ---------------------------------------------------------------------------

}  // namespace velmorra
