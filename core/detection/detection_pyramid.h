// The scales one image is searched at.
//
// Level L of a pyramid with n levels per octave is the image scaled by
// 2^(-L / n): level n is half the size of level 0, negative levels are
// enlargements. ImagePyramid builds the level images on demand from the
// grey plane, by a Gaussian pre-filter (level 0), 2:1 filter-and-decimate
// steps (one octave) and resizing (levels in between, and enlargements).
// DetectionPyramid adds, per level, the wavelet transform and the
// normalized wavelet transform the detection features read.
//
// Every level image covers the level's search rectangle (the search region
// on that level grown by the window margin) and the part of the image that
// falls on it; outside the image it holds the nearest image value, each
// coordinate clamped on its own. Levels and transforms are computed the
// first time they are asked for after a Setup and kept until the next one;
// their storage is kept across images and only grows.
//
// One thread builds; once a level is built, any number of threads may read
// its image and transforms. Not locked.
#ifndef CORE_DETECTION_DETECTION_PYRAMID_H_
#define CORE_DETECTION_DETECTION_PYRAMID_H_

#include <cstdint>

#include "core/detection/models/detection_model_manager.h"
#include "core/detection/pyramid_search_range.h"
#include "core/image_transformation/filter/filter.h"
#include "core/image_transformation/wavelets/normalized_wavelet_transform.h"
#include "core/image_transformation/wavelets/wavelet_transform.h"
#include "core/types/image.h"
#include "core/types/matrix.h"
#include "core/types/shared_ptr.h"
#include "core/types/sparse_vector.h"

namespace velmorra {

// `rect` grown by the margin a window of `window` needs around every
// searched position: W/2 + 13 columns left, W/2 + 16 right, H/2 + 13 rows
// above and H/2 + 16 below (integer halves). Sides beyond 32 bits
// saturate.
Rect GrowBySearchMargin(const Rect& rect, const WindowSize& window);
// The exact inverse of GrowBySearchMargin.
Rect ShrinkBySearchMargin(const Rect& rect, const WindowSize& window);

class ImagePyramid {
 public:
  // `models` is not owned and must outlive the pyramid. The stored range
  // starts as PyramidSearchRange(0, 4), every level array empty.
  explicit ImagePyramid(const DetectionModelList* models);
  virtual ~ImagePyramid();
  ImagePyramid(const ImagePyramid&) = delete;
  ImagePyramid& operator=(const ImagePyramid&) = delete;

  // Prepares the pyramid for `image` (null: no image data, every level
  // holds 0): restricts a range nobody restricted to the image, keeps
  // levels min(m, 0) .. max(M, 0) ([0, 0] when M < m), the minimum never
  // below -n (enlargements beyond one octave are not built), invalidates
  // every level and keeps the arrays when they already cover those levels.
  void Setup(const SharedPtr<Image>& image, PyramidSearchRange range);

  // Level `level` built if needed, as a view over its search rectangle
  // (the storage is shared). A level outside the levels of the last Setup
  // is fatal.
  Matrix<float> EnsureLevel(int32_t level);
  // Level `level` built if needed, as a view over its image rectangle.
  Matrix<float> LevelView(int32_t level);
  // Builds level `level` (its source first) unless it is built.
  void BuildLevel(int32_t level);
  // The built level `level` over its search rectangle, for readers on
  // other threads: never builds, so a level that is not built (or outside
  // the levels of the last Setup) is fatal.
  Matrix<float> BuiltSearchView(int32_t level) const;

  // Drops the pyramid's reference to the image; built levels stay.
  void ReleaseImage() { image_.Reset(); }

  // The level a level is made from: 0 for levels below n; for the others
  // one octave finer when the level is a multiple of n or at least one
  // octave above the minimum level m, else the multiple of n below it.
  static int32_t SourceLevel(int32_t level, int32_t levels_per_octave,
                             int32_t min_level);

  const PyramidSearchRange& range() const { return range_; }
  // The levels the arrays of the last Setup hold.
  IndexRange levels() const { return levels_; }
  // Valid once the level is built.
  const Rect& image_rect(int32_t level) const { return image_rects_[level]; }
  const Rect& search_rect(int32_t level) const {
    return search_rects_[level];
  }
  // The whole stored level image (its storage is what Setup keeps).
  const Matrix<float>& level_image(int32_t level) const {
    return level_images_[level];
  }

 private:
  void CheckLevel(int32_t level) const;
  Matrix<float> CroppedSource(const Matrix<float>& plane) const;
  void AllocateLevel(int32_t level);
  void ReplicateBorder(int32_t level);

  const DetectionModelList* models_;
  PyramidSearchRange range_{0, 4};
  SharedPtr<Image> image_;
  FirFilter5 pre_filter_;
  LowPassFilterPair filter_pair_;
  WindowSize max_window_;
  IndexRange levels_;
  RangeArray<Matrix<float>> level_images_;
  RangeArray<uint8_t> built_;
  RangeArray<Rect> search_rects_;
  RangeArray<Rect> image_rects_;
  // The scaling filter's smoothing of the level the in-between levels of
  // an octave are resized from, made once for all of them (storage kept
  // across frames); `scaled_source_level_` names that level, or none.
  Matrix<float> scaled_source_;
  int64_t scaled_source_level_ = kNoScaledSource;
  static constexpr int64_t kNoScaledSource = INT64_MIN;
};

class DetectionPyramid {
 public:
  // `models` is not owned and must outlive the pyramid.
  explicit DetectionPyramid(const DetectionModelList* models);
  virtual ~DetectionPyramid();
  DetectionPyramid(const DetectionPyramid&) = delete;
  DetectionPyramid& operator=(const DetectionPyramid&) = delete;

  // Restricts `range` in place when nobody did (to the image and the
  // smallest window), sets up the image pyramid and invalidates every
  // level's transforms; the transform arrays are kept when they cover the
  // range's levels (the minimum clamped to -n as the image pyramid does).
  void Setup(const SharedPtr<Image>& image, PyramidSearchRange* range);

  // The level's normalized transform (`normalized`) or its wavelet
  // transform, both computed on the first call for the level after a
  // Setup over EnsureLevel's view, with the first model's settings and the
  // largest level count of the enabled models. Without an enabled model
  // both stay empty (the level image is still built). A level outside the
  // range of the last Setup is fatal.
  const WaveletTransform& GetLevelTransform(int32_t level, bool normalized);

  // The level's transforms once GetLevelTransform computed them, for
  // readers on other threads: never computes, so a level whose transforms
  // are not computed (or outside the range of the last Setup) is fatal.
  const WaveletTransform& BuiltLevelTransform(int32_t level,
                                              bool normalized) const;

  ImagePyramid& image_pyramid() { return image_pyramid_; }
  const ImagePyramid& image_pyramid() const { return image_pyramid_; }
  // The levels of the last Setup (the stored transforms may cover more,
  // kept from a larger image).
  IndexRange transform_levels() const { return levels_; }

 private:
  const DetectionModelList* models_;
  ImagePyramid image_pyramid_;
  IndexRange levels_{0, -1};
  RangeArray<NormalizedWaveletTransform> normalized_transforms_;
  RangeArray<WaveletTransform> transforms_;
  RangeArray<uint8_t> transform_built_;
};

}  // namespace velmorra

#endif  // CORE_DETECTION_DETECTION_PYRAMID_H_
