#include "core/detection/detector.h"

#include <cmath>
#include <vector>

#include "core/detection/detection_sorting.h"
#include "core/detection/pose_determination.h"
#include "core/general/logging.h"

namespace velmorra {
namespace {

// The window radius: (w + h) / 4 truncated in integers, then a float. 64
// bits keep the sum of two model values from overflowing.
float WindowRadius(int32_t window_width, int32_t window_height) {
  return static_cast<float>((int64_t{window_width} + window_height) / 4);
}

float SquaredDistance(float x0, float y0, float x1, float y1) {
  const float dx = x0 - x1;
  const float dy = y0 - y1;
  return dx * dx + dy * dy;
}

}  // namespace

ArrayList<DetectedObject> MergeAndSuppress(
    const DetectionMergeParams& params,
    const ArrayList<DetectedObject>& detections, int32_t window_width,
    int32_t window_height, float threshold) {
  return SortAndSuppress(params,
                         MergeDetections(params, detections, window_width,
                                         window_height, threshold),
                         window_width, window_height);
}

ArrayList<DetectedObject> MergeDetections(
    const DetectionMergeParams& params,
    const ArrayList<DetectedObject>& detections, int32_t window_width,
    int32_t window_height, float threshold) {
  ArrayList<DetectedObject> above;
  for (const DetectedObject& detection : detections) {
    if (detection.log_likelihood > threshold) above.PushBack(detection);
  }
  const ArrayList<DetectedObject> survivors =
      SuppressNonMaxima(params, above, window_width, window_height);
  const ArrayList<DetectedObject> refined = RefineCentres(
      params, survivors, above, window_width, window_height, threshold);
  return RefineCentres(params, refined, above, window_width, window_height,
                       threshold);
}

ArrayList<DetectedObject> SortAndSuppress(
    const DetectionMergeParams& params,
    const ArrayList<DetectedObject>& detections, int32_t window_width,
    int32_t window_height) {
  return SuppressNonMaxima(params, SortDetectionsByScale(detections),
                           window_width, window_height);
}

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

SharedArray<uint8_t> SuppressionFlags(
    const DetectionMergeParams& params,
    const ArrayList<DetectedObject>& detections, int32_t window_width,
    int32_t window_height) {
  const int32_t n = detections.size();
  SharedArray<uint8_t> marks(static_cast<uint64_t>(n));
  if (n == 0) return marks;
  for (int32_t i = 0; i < n; ++i) marks[static_cast<uint64_t>(i)] = 0;

  const float r = WindowRadius(window_width, window_height);
  const float radius_factor = params.suppression_radius_factor();
  const float max_ratio = params.suppression_max_scale_ratio();
  std::vector<float> squared_radius(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    const float radius = r * radius_factor * detections[i].scale_factor;
    squared_radius[static_cast<size_t>(i)] = radius * radius;
  }

  // last[i]: the last index that detection i is compared with. The scan
  // goes on where the previous detection's window ended, so the windows
  // cost one pass over the list. The ratio takes the reciprocal first.
  std::vector<int32_t> last(static_cast<size_t>(n));
  int32_t j = 0;
  for (int32_t i = 0; i < n; ++i) {
    const float reciprocal = 1.0f / detections[i].scale_factor;
    while (j < n && !(detections[j].scale_factor * reciprocal > max_ratio)) {
      ++j;
    }
    last[static_cast<size_t>(i)] = j - 1;
  }

  for (int32_t i = 0; i + 1 < n; ++i) {
    if (marks[static_cast<uint64_t>(i)]) continue;
    const DetectedObject& a = detections[i];
    for (int32_t k = i + 1; k <= last[static_cast<size_t>(i)]; ++k) {
      if (marks[static_cast<uint64_t>(k)]) continue;
      const DetectedObject& b = detections[k];
      const float squared = SquaredDistance(a.x, a.y, b.x, b.y);
      if (!(squared < squared_radius[static_cast<size_t>(k)])) continue;
      // Equal log likelihoods: the later, larger detection survives.
      if (a.log_likelihood <= b.log_likelihood) {
        marks[static_cast<uint64_t>(i)] = 1;
        break;
      }
      marks[static_cast<uint64_t>(k)] = 1;
    }
  }
  return marks;
}

ArrayList<DetectedObject> RefineCentres(
    const DetectionMergeParams& params,
    const ArrayList<DetectedObject>& centres,
    const ArrayList<DetectedObject>& detections, int32_t window_width,
    int32_t window_height, float threshold) {
  const int32_t m = centres.size();
  if (m == 0) return ArrayList<DetectedObject>();

  const float distance_factor = params.refinement_distance_factor();
  const float max_ratio = params.refinement_max_scale_ratio();
  const float radius = WindowRadius(window_width, window_height) *
                       distance_factor;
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
      if (squared < nearest_squared) {
        nearest = k;
        nearest_squared = squared;
      }
    }
    const DetectedObject& centre = centres[nearest];
    const float s = centre.scale_factor > d.scale_factor ? d.scale_factor
                                                         : centre.scale_factor;
    if (nearest_squared / (s * s) * q >= distance_factor) continue;
    const float ratio = d.scale_factor / centre.scale_factor;
    if (ratio <= lower || ratio >= max_ratio) continue;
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
    if (!sum.joined) continue;
    DetectedObject centre = centres[k];
    centre.x = sum.x / sum.weight;
    centre.y = sum.y / sum.weight;
    centre.scale_factor = sum.scale / sum.weight;
    moved.PushBack(centre);
  }
  return moved;
}

// ---------------------------------------------------------------------------
// The detector.
// ---------------------------------------------------------------------------

bool IsFaceDetectionJob(int32_t job) {
  return job == 2 || job == 3 || job == 7 || job == 8;
}

ArrayList<Object> KeepLargestObjects(const ArrayList<Object>& objects,
                                     int32_t max_faces) {
  if (max_faces >= objects.size()) return CopyObjectList(objects);
  ArrayList<Object> kept;
  if (max_faces <= 0) return kept;
  const ArrayList<Object> by_scale = SortObjectsByScale(objects);
  for (int32_t i = 0; i < max_faces; ++i) kept.PushBack(by_scale[i]);
  return kept;
}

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
      if (!(std::fabs(object.detection.yaw()) < max_abs_yaw)) continue;
      if (object.HasEyesAndNose() != with_eyes_and_nose) continue;
      selected->PushBack(object);
      if (selected->size() == max_selected) return;
    }
  };
  pass(true);
  if (!require_eyes_and_nose && selected->size() != max_selected) pass(false);
}

Detector::Detector(const DetectionModelList& face_models,
                   const DetectionModelList& landmark_models,
                   int32_t num_threads)
    : models_(face_models),
      pyramid_(&models_),
      searcher_(&models_, num_threads) {
  (void)landmark_models;
}

Status Detector::Detect(const SharedPtr<Image>& image,
                        DetectionParameters& parameters,
                        const DetectionOptions& options,
                        ArrayList<Object>* faces) {
  CHECK(IsFaceDetectionJob(job()));
  faces->Clear();

  const WindowSize window = models_.MinWindowSize();
  parameters.search_range.Restrict(image->Rect(), window.width, window.height,
                                   parameters.min_relative_face_size,
                                   parameters.max_relative_face_size);
  const Rect& region = parameters.search_range.region();
  if (region.width <= 0 || region.height <= 0) {
    *faces = ArrayList<Object>();
    return kNoError;
  }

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

  const float pose_threshold = parameters.detection_threshold;
  ArrayList<SharedArray<DetectedObject>> matched;
  const ArrayList<Object> objects =
      DeterminePose(detections, *pose_model, job(), &matched, pose_threshold);
  pyramid_.image_pyramid().ReleaseImage();

  const ArrayList<Object> kept =
      KeepLargestObjects(objects, parameters.max_faces);
  (void)options;

  for (const Object& object : kept) {
    if (object.detection.confidence > parameters.detection_threshold) {
      faces->PushBack(object);
    }
  }

  if (parameters.compute_thumbnails) {
    for (Object& object : *faces) {
      const Status status = object.ComputeThumbnail(image);
      if (status != kNoError) {
        LOG(ERROR) << ErrorCodeToString(status);
        return status;
      }
    }
  }
  return kNoError;
}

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

FaceUnlockDetectionSettings MakeFaceUnlockDetectionSettings(
    int32_t min_level, float detection_threshold) {
  FaceUnlockDetectionSettings settings;
  settings.parameters.search_range.set_min_level(min_level);
  settings.parameters.detection_threshold = detection_threshold;
  settings.parameters.early_stop = true;
  settings.parameters.max_faces = 1;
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
