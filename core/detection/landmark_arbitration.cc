/*
 * Turns the raw results of the landmark searches into at most one landmark per kind and yaw
 * sector. Positions are first rotated back into the image of the face, then the results of the
 * models that look for the same landmark are pooled, and each pool is reduced to a
 * confidence-weighted average. The results array is flat, and its layout depends on the sector
 * mask, so the mask and group used here must be those the searches were run with.
 */
#include "core/detection/landmark_arbitration.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace velmorra {

SharedArray<SharedArray<DetectedObject>> MergeLandmarkDetections(
    const Object& object, const YawSectorMask& mask,
    float min_landmark_confidence, const LandmarkGroup& group,
    const SharedArray<SearchResult>& results) {
  // The face image was turned upright about the face centre by the roll;
  // turn back by the negated roll. The product with pi is single
  // precision, the angle and its sine and cosine double.
  const DetectedObject& face = object.detection;
  const double angle =
      static_cast<double>(-(face.roll() * 3.1415927f)) * 0.005555555555555556;
  const float c = static_cast<float>(std::cos(angle));
  const float s = static_cast<float>(std::sin(angle));
  const float cx = face.x;
  const float cy = face.y;
  // The detections are changed in place, although results is const. Gathering below reads the
  // turned positions, and a second call on the same results would turn them again.
  for (const SearchResult& result : results) {
    for (DetectedObject& d : result.detections) {
      // Both coordinates are computed before either is stored, since each needs the old pair. At
      // an angle of 90 degrees the offset (10, 0) becomes (cx, cy + 10).
      const float x = std::fmaf(-d.y, s, std::fmaf(d.x, c, cx));
      const float y = std::fmaf(d.x, s, d.y * c) + cy;
      d.x = x;
      d.y = y;
    }
  }

  SharedArray<SharedArray<DetectedObject>> landmarks(kNumYawSectors);
  for (int32_t sector = 0; sector < kNumYawSectors; ++sector) {
    if (!mask[static_cast<size_t>(sector)]) continue;
    landmarks[static_cast<uint64_t>(sector)] = ArbitrateLandmarks(
        min_landmark_confidence,
        GatherLandmarkCandidates(results, mask, sector, group));
  }
  return landmarks;
}

ArrayList<int32_t> LandmarkModelIndices(int32_t sector, int32_t landmark,
                                        const YawSectorMask& mask,
                                        const LandmarkGroup& group) {
  const int32_t m = group.num_models_per_landmark;
  // Only sectors in the mask take up places in the results. With 2 models per landmark, 3
  // landmarks per sector and sectors 0 and 2 in the mask, landmark 1 of sector 2 starts at 6 + 1 *
  // 2 and gives the indices 8 and 9.
  int64_t base = 0;
  for (int32_t t = 0; t < sector; ++t) {
    if (mask[static_cast<size_t>(t)]) {
      base += int64_t{m} * group.num_landmarks_per_yaw_sector[t];
    }
  }
  const int64_t first = base + int64_t{landmark} * m;
  ArrayList<int32_t> indices(std::max(m, 0));
  for (int32_t i = 0; i < m; ++i) {
    indices.PushBack(static_cast<int32_t>(first + i));
  }
  return indices;
}

SharedArray<ArrayList<DetectedObject>> GatherLandmarkCandidates(
    const SharedArray<SearchResult>& results, const YawSectorMask& mask,
    int32_t sector, const LandmarkGroup& group) {
  const int32_t count = group.num_landmarks_per_yaw_sector[sector];
  SharedArray<ArrayList<DetectedObject>> candidates(
      static_cast<uint64_t>(std::max(count, 0)));
  for (int32_t k = 0; k < count; ++k) {
    ArrayList<DetectedObject>& list = candidates[static_cast<uint64_t>(k)];
    for (const int32_t index : LandmarkModelIndices(sector, k, mask, group)) {
      // An index without a result is skipped, so a short results array leaves fewer candidates or
      // none.
      if (index < 0 || static_cast<uint64_t>(index) >= results.size()) {
        continue;
      }
      for (const DetectedObject& d : results[static_cast<uint64_t>(index)]
                                         .detections) {
        list.PushBack(d);
      }
    }
  }
  return candidates;
}

SharedArray<DetectedObject> ArbitrateLandmarks(
    float min_confidence,
    const SharedArray<ArrayList<DetectedObject>>& candidates) {
  SharedArray<DetectedObject> landmarks(candidates.size());
  for (uint64_t k = 0; k < candidates.size(); ++k) {
    const ArrayList<DetectedObject>& list = candidates[k];
    float w = 0.0f;
    float x = 0.0f;
    float y = 0.0f;
    float g = 0.0f;
    float best = 0.0f;
    bool taken = false;
    for (const DetectedObject& d : list) {
      // Written as a negated comparison so that a NaN confidence is rejected too.
      if (!(d.confidence > min_confidence)) continue;
      const float c = d.confidence;
      w += c;
      x = std::fmaf(c, d.x, x);
      y = std::fmaf(c, d.y, y);
      // Averaging logarithms gives a geometric mean: scales 1 and 4 with equal confidence give 2,
      // not 2.5.
      g = std::fmaf(c, std::log(d.scale_factor), g);
      // The first accepted confidence replaces the initial zero, which would otherwise win over
      // negative ones when min_confidence is negative.
      best = taken ? std::max(best, c) : c;
      taken = true;
    }
    if (!taken) continue;  // the default record, category 0
    DetectedObject& landmark = landmarks[k];
    const float q = 1.0f / w;
    landmark.x = q * x;
    landmark.y = q * y;
    landmark.scale_factor = std::exp(q * g);
    landmark.confidence = best;
    landmark.log_likelihood = best;
    // The first candidate names the landmark, taken or not.
    landmark.set_model_name(ArbitratedModelName(list[0]));
  }
  return landmarks;
}

std::string ArbitratedModelName(const DetectedObject& detection) {
  const std::string& name = detection.model_name;
  // Keeps what precedes the first hyphen, so "a-b-c" becomes "a-arbitrated". Without a hyphen,
  // find returns npos and the whole name is kept.
  return name.substr(0, name.find('-')) + "-arbitrated";
}

}  // namespace velmorra
