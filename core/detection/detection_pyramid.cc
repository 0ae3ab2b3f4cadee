/*
 * Builds the levels of an image pyramid on demand, and the wavelet transforms computed from them.
 * Setup must come first: it fixes the level range and clears the built flags, but computes no
 * pixels. Asking for a transform then runs EnsureLevel and BuildLevel, which recurses through
 * source levels nearer 0 until it reaches level 0, filtered from the grey plane. Each build
 * derives the level's image and search rectangles from its source's, allocates storage for both,
 * writes the image part and then fills the border. These steps share their rectangles, images and
 * flags through arrays indexed by level.
 */
#include "core/detection/detection_pyramid.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/detection/candidate_list.h"
#include "core/general/logging.h"

namespace velmorra {
namespace {

int32_t Saturate(int64_t value) {
  return static_cast<int32_t>(
      std::min<int64_t>(INT32_MAX, std::max<int64_t>(INT32_MIN, value)));
}

// Edges are computed in 64 bits because x + width can pass INT32_MAX. Rectangles that merely touch
// count as empty: x 0, width 10 against x 10, width 5 gives x0 = x1 = 10. Every empty outcome
// becomes the same rectangle of size -1 by -1, which IsEmpty recognises.
Rect Intersect(const Rect& a, const Rect& b) {
  const int64_t x0 = std::max<int64_t>(a.x, b.x);
  const int64_t y0 = std::max<int64_t>(a.y, b.y);
  const int64_t x1 = std::min<int64_t>(int64_t{a.x} + a.width, int64_t{b.x} + b.width);
  const int64_t y1 =
      std::min<int64_t>(int64_t{a.y} + a.height, int64_t{b.y} + b.height);
  if (a.width <= 0 || a.height <= 0 || b.width <= 0 || b.height <= 0 ||
      x1 <= x0 || y1 <= y0) {
    return Rect{0, 0, -1, -1};
  }
  return Rect{static_cast<int32_t>(x0), static_cast<int32_t>(y0),
              static_cast<int32_t>(x1 - x0), static_cast<int32_t>(y1 - y0)};
}

bool IsEmpty(const Rect& rect) { return rect.width <= 0 || rect.height <= 0; }

bool Covers(IndexRange outer, IndexRange inner) {
  return outer.first <= inner.first && inner.last <= outer.last;
}

proto::LowPassFilterVarianceType VarianceType(int32_t value) {
  return static_cast<proto::LowPassFilterVarianceType>(value);
}

// The pre-filter of level 0: the Gaussian row the models name, both axes,
// unfiltered values at the border.
void SetPreFilterTaps(int32_t variance_type, FirFilter5* filter) {
  // The value indexes the kernel table directly, so anything outside rows 0 to 4 has to stop
  // before the read.
  CHECK_GE(variance_type, 0);
  CHECK_LE(variance_type, 4);
  for (int32_t k = -2; k <= 2; ++k) {
    // The tap pointer addresses the centre tap, so offsets -2 to 2 take table columns 0 to 4.
    filter->tap_origin()[k] = kLowPassKernels[variance_type][k + 2];
  }
}

// The level range a Setup keeps: level 0 always, nothing below one octave
// up (the scaler cannot enlarge further, and a configured face size below
// it must not end the process).
IndexRange PyramidLevels(const PyramidSearchRange& range) {
  int32_t lo = range.min_level();
  int32_t hi = range.max_level();
  if (hi < lo) return IndexRange{0, 0};
  // With n = 4, a range of -6 to 9 becomes -4 to 9, and 2 to 5 becomes 0 to 5, because every other
  // level is derived from level 0, directly or through other levels.
  lo = std::max(std::min(lo, 0), -range.levels_per_octave());
  hi = std::max(hi, 0);
  return IndexRange{lo, hi};
}

void RestrictUnlessRestricted(const SharedPtr<Image>& image,
                              const DetectionModelList& models,
                              PyramidSearchRange* range) {
  if (range->IsRestricted()) return;
  const WindowSize window = models.MinWindowSize();
  const Rect image_rect = image ? image->Rect() : Rect{0, 0, 0, 0};
  range->Restrict(image_rect, window.width, window.height, 0.0f, 1.0f);
}

}  // namespace

// The halves are 64-bit, so the sums cannot overflow before Saturate clamps them. For a window 24
// wide, x 0 and width 100 become x -25 and width 100 + 24 + 29 = 153; the last column is then 127,
// which is 12 + 16 past column 99.
Rect GrowBySearchMargin(const Rect& rect, const WindowSize& window) {
  const int64_t half_w = window.width / 2;
  const int64_t half_h = window.height / 2;
  return Rect{Saturate(rect.x - (half_w + 13)), Saturate(rect.y - (half_h + 13)),
              Saturate(rect.width + 2 * half_w + 29),
              Saturate(rect.height + 2 * half_h + 29)};
}

// BuildLevel uses this to get back the plain search region before scaling it. The growth is undone
// exactly as long as no side was saturated.
Rect ShrinkBySearchMargin(const Rect& rect, const WindowSize& window) {
  const int64_t half_w = window.width / 2;
  const int64_t half_h = window.height / 2;
  return Rect{Saturate(rect.x + (half_w + 13)), Saturate(rect.y + (half_h + 13)),
              Saturate(rect.width - 2 * half_w - 29),
              Saturate(rect.height - 2 * half_h - 29)};
}

// The list is read during construction, so models must not be null and must already give its
// filter types and window size.
ImagePyramid::ImagePyramid(const DetectionModelList* models)
    : models_(models),
      filter_pair_(VarianceType(models->DownsamplingLowPassFilter()),
                   proto::kVariance0_25),
      max_window_(models->MaxWindowSize()) {
  SetPreFilterTaps(models->InitialLowPassFilter(), &pre_filter_);
}

ImagePyramid::~ImagePyramid() = default;

void ImagePyramid::Setup(const SharedPtr<Image>& image,
                         PyramidSearchRange range) {
  RestrictUnlessRestricted(image, *models_, &range);
  const IndexRange levels = PyramidLevels(range);
  if (!Covers(level_images_.range(), levels)) level_images_.Allocate(levels);
  if (!Covers(built_.range(), levels)) built_.Allocate(levels);
  if (!Covers(search_rects_.range(), levels)) search_rects_.Allocate(levels);
  if (!Covers(image_rects_.range(), levels)) image_rects_.Allocate(levels);
  // Clearing the flags is what invalidates the levels; the old pixels stay in storage until
  // BuildLevel replaces them.
  if (built_.size() != 0) std::memset(built_.data(), 0, built_.size());
  levels_ = levels;
  // The smoothed copy belongs to the previous image. Without this reset, a level with the same
  // source number would be resized from old pixels.
  scaled_source_level_ = kNoScaledSource;
  image_ = image;
  range_ = range;
  max_window_ = models_->MaxWindowSize();
}

// The result is always nearer 0 than a nonzero level, which ends BuildLevel's recursion. With n =
// 4 and minimum 0, level 6 comes from level 2; with minimum 3, 6 - 3 is below 4, so it comes from
// 4 * (6 / 4) = 4 and does not need level 2. The subtraction is 64-bit in case the minimum is very
// negative, and n must be positive because it divides.
int32_t ImagePyramid::SourceLevel(int32_t level, int32_t levels_per_octave,
                                  int32_t min_level) {
  const int32_t n = levels_per_octave;
  if (level < n) return 0;
  if (level % n == 0 || int64_t{level} - min_level >= n) return level - n;
  return n * (level / n);
}

// Tests against levels_ and not the array ranges, which may be wider after an earlier Setup and
// would let through levels that the current one does not prepare.
void ImagePyramid::CheckLevel(int32_t level) const {
  CHECK_GE(level, levels_.first);
  CHECK_LE(level, levels_.last);
}

Matrix<float> ImagePyramid::EnsureLevel(int32_t level) {
  CheckLevel(level);
  BuildLevel(level);
  Matrix<float> view;
  view.RegionView(level_images_[level], search_rects_[level]);
  return view;
}

Matrix<float> ImagePyramid::BuiltSearchView(int32_t level) const {
  CheckLevel(level);
  CHECK(built_[level]);
  Matrix<float> view;
  view.RegionView(level_images_[level], search_rects_[level]);
  return view;
}

// BuildLevel takes its sources from here, so filtering and resizing read image pixels and not the
// replicated border.
Matrix<float> ImagePyramid::LevelView(int32_t level) {
  CheckLevel(level);
  BuildLevel(level);
  Matrix<float> view;
  view.RegionView(level_images_[level], image_rects_[level]);
  return view;
}

// In region mode 1 the region is grown at the coarsest level and converted back to level 0,
// because a margin there spans the most source pixels. With n = 4 and maximum level 8, one pixel
// covers 2^(8/4) = 4 source pixels, so a margin of 25 needs about 100. In other modes no margin is
// added. The intersection keeps the view inside the plane.
Matrix<float> ImagePyramid::CroppedSource(const Matrix<float>& plane) const {
  const int32_t u = range_.region_mode() == 1 ? range_.max_level() : 0;
  const int32_t n = range_.region_levels_per_octave();
  LevelRect r = ConvertLevelRect(range_.region_at_level(), u, true);
  if (range_.region_mode() == 1) {
    r = ConvertLevelRect(
        LevelRect{GrowBySearchMargin(r.rect, max_window_), u, n}, 0, true);
  }
  Matrix<float> crop;
  crop.RegionView(plane, Intersect(r.rect, plane.rect()));
  return crop;
}

// Both rectangles must be set before this call. Storage covers their union, since EnsureLevel
// views one and LevelView the other. An empty rectangle is left out because its position means
// nothing; if both are empty, the level gets size 0 by 0.
void ImagePyramid::AllocateLevel(int32_t level) {
  const Rect& image_rect = image_rects_[level];
  const Rect& search_rect = search_rects_[level];
  Rect bounds = search_rect;
  if (!IsEmpty(image_rect)) {
    bounds = IsEmpty(search_rect) ? image_rect
                                  : rect_union(image_rect, search_rect);
  }
  if (IsEmpty(bounds)) bounds = Rect{0, 0, 0, 0};
  level_images_[level].Reallocate(bounds);
}

void ImagePyramid::ReplicateBorder(int32_t level) {
  Matrix<float>& image = level_images_[level];
  if (image.empty()) return;
  const Rect inside = Intersect(image.rect(), image_rects_[level]);
  if (IsEmpty(inside)) {
    // Nothing of the image falls on this level: nothing to replicate.
    for (int32_t r = image.row_first(); r <= image.row_last(); ++r) {
      // The storage may hold anything at this point, so it is zeroed explicitly.
      std::fill(image.row(r) + image.col_first(),
                image.row(r) + image.col_last() + 1, 0.0f);
    }
    return;
  }
  const int32_t x0 = inside.x;
  const int32_t x1 = inside.x + inside.width - 1;
  const int32_t y0 = inside.y;
  const int32_t y1 = inside.y + inside.height - 1;
  // Left and right of I within I's rows first, so that the rows above and
  // below copy whole, already completed rows.
  for (int32_t r = y0; r <= y1; ++r) {
    float* row = image.row(r);
    // Row pointers are indexed by absolute column, which may be negative. With image columns 0 to
    // 99 stored in -25 to 127, columns -25 to -1 repeat column 0 and 100 to 127 repeat column 99.
    std::fill(row + image.col_first(), row + x0, row[x0]);
    std::fill(row + x1 + 1, row + image.col_last() + 1, row[x1]);
  }
  const int32_t width = image.width();
  for (int32_t r = image.row_first(); r < y0; ++r) {
    std::memcpy(image.row(r) + image.col_first(),
                image.row(y0) + image.col_first(), sizeof(float) * width);
  }
  for (int32_t r = y1 + 1; r <= image.row_last(); ++r) {
    std::memcpy(image.row(r) + image.col_first(),
                image.row(y1) + image.col_first(), sizeof(float) * width);
  }
}

void ImagePyramid::BuildLevel(int32_t level) {
  CheckLevel(level);
  if (built_[level]) return;
  const int32_t n = range_.levels_per_octave();
  Matrix<float>& image = level_images_[level];
  Matrix<float> destination;
  if (level == 0) {
    Matrix<float> source;
    if (image_) {
      const FloatPlanes planes = image_->GetFloatPlanes(Image::GRAY);
      if (planes.size() > 0) source = planes[0];
      if (range_.region() != image_->Rect()) source = CroppedSource(source);
    }
    // With a null image or an empty crop, the source is empty. The level then has an empty image
    // rectangle, no filter runs, and ReplicateBorder fills it with zeros.
    image_rects_[0] = source.empty() ? Rect{0, 0, -1, -1}
                                     : pre_filter_.OutputRegion(source.rect());
    search_rects_[0] = GrowBySearchMargin(
        pre_filter_.OutputRegion(range_.region()), max_window_);
    AllocateLevel(0);
    if (!IsEmpty(image_rects_[0])) {
      destination.RegionView(image, image_rects_[0]);
      pre_filter_.Apply(source, &destination);
    }
  } else {
    const int32_t source_level = SourceLevel(level, n, range_.min_level());
    const Matrix<float> source = LevelView(source_level);
    // The margin is a fixed number of pixels on every level, so it must not be scaled. It is
    // removed here, the bare region is scaled, and the margin is added again at the new level.
    const Rect source_search = ShrinkBySearchMargin(
        search_rects_[source_level], max_window_);
    if (level - source_level == n) {
      image_rects_[level] = source.empty()
                                ? Rect{0, 0, -1, -1}
                                : LowPassFilterPair::DownsampledRect(source.rect());
      search_rects_[level] = GrowBySearchMargin(
          LowPassFilterPair::DownsampledRect(source_search), max_window_);
      AllocateLevel(level);
      if (!IsEmpty(image_rects_[level])) {
        destination.RegionView(image, image_rects_[level]);
        filter_pair_.downsampling_filter()->FilterAndDownsample(source,
                                                                &destination);
      }
    } else {
      // With n = 4, level 6 made from level 4 has scale 2^(-2/4), about 0.707, and level -2 made
      // from level 0 has 2^(2/4), about 1.414.
      const float scale = std::pow(
          2.0f, static_cast<float>(source_level - level) / static_cast<float>(n));
      image_rects_[level] =
          source.empty() ? Rect{0, 0, -1, -1} : scale_rect(source.rect(), scale);
      search_rects_[level] =
          GrowBySearchMargin(scale_rect(source_search, scale), max_window_);
      // No level is built from an enlargement, so pixels outside the search rectangle would be
      // wasted work.
      if (level < 0) {
        image_rects_[level] =
            Intersect(image_rects_[level], search_rects_[level]);
      }
      AllocateLevel(level);
      if (!IsEmpty(image_rects_[level])) {
        destination.RegionView(image, image_rects_[level]);
        if (level == -n) {
          upsample_2x_bilinear(source, &destination);
        } else if (scale == 1.0f) {
          filter_pair_.Scale(source, &destination, scale);
        } else {
          // Levels sharing a source reuse one smoothing: with n = 4, levels 1, 2 and 3 are all
          // resized from level 0. There is a single slot, so a different source overwrites it.
          if (scaled_source_level_ != source_level) {
            filter_pair_.SmoothForScale(source, &scaled_source_);
            scaled_source_level_ = source_level;
          }
          filter_pair_.ScaleSmoothed(scaled_source_, &destination, scale);
        }
      }
    }
  }
  ReplicateBorder(level);
  // Set last, once the image, the border and both rectangles are complete, since readers rely on
  // the flag for all of them.
  built_[level] = 1;
}

DetectionPyramid::DetectionPyramid(const DetectionModelList* models)
    : models_(models), image_pyramid_(models) {}

DetectionPyramid::~DetectionPyramid() = default;

void DetectionPyramid::Setup(const SharedPtr<Image>& image,
                             PyramidSearchRange* range) {
  RestrictUnlessRestricted(image, *models_, range);
  image_pyramid_.Setup(image, *range);
  // Unlike the image levels, these are not extended to 0: a range of 2 to 5 needs images 0 to 5
  // but transforms for 2 to 5 alone. Raising the minimum to -n can leave nothing, as for -6 to -5
  // with n = 4, and then the range becomes the empty 0 to -1.
  IndexRange levels{range->min_level(), range->max_level()};
  if (!levels.empty()) {
    levels.first = std::max(levels.first, -range->levels_per_octave());
    if (levels.empty()) levels = IndexRange{0, -1};
  } else {
    levels = IndexRange{0, -1};
  }
  // The three arrays are allocated together, so testing one of them is enough.
  if (!Covers(transform_built_.range(), levels)) {
    transform_built_.Allocate(levels);
    transforms_.Allocate(levels);
    normalized_transforms_.Allocate(levels);
  }
  if (transform_built_.size() != 0) {
    std::memset(transform_built_.data(), 0, transform_built_.size());
  }
  levels_ = levels;
}

// Both transforms are computed together whatever normalized asks for, because the normalized one
// is derived from the plain one and a single flag stands for both. The returned reference points
// into the stored arrays, so it must not be kept across a Setup.
const WaveletTransform& DetectionPyramid::GetLevelTransform(int32_t level,
                                                            bool normalized) {
  const IndexRange levels = transform_built_.range();
  CHECK_GE(level, levels.first);
  CHECK_LE(level, levels.last);
  if (!transform_built_[level]) {
    const Matrix<float> view = image_pyramid_.EnsureLevel(level);
    const int32_t num_levels = models_->UnionNumWaveletLevels();
    if (num_levels > 0) {
      transforms_[level].Compute(view, models_->WaveletFilter(),
                                 models_->UnionWaveletSampling(), num_levels);
      normalized_transforms_[level].Compute(
          transforms_[level], models_->UnionNormalizedWaveletSampling(),
          models_->UnionNormalizationMethod());
    } else {
      // Nobody reads a transform: leave both empty rather than computing
      // with settings no model gave (or keeping the last image's).
      transforms_[level] = WaveletTransform();
      normalized_transforms_[level] = NormalizedWaveletTransform();
    }
    transform_built_[level] = 1;
  }
  if (normalized) return normalized_transforms_[level];
  return transforms_[level];
}

const WaveletTransform& DetectionPyramid::BuiltLevelTransform(
    int32_t level, bool normalized) const {
  const IndexRange levels = transform_built_.range();
  CHECK_GE(level, levels.first);
  CHECK_LE(level, levels.last);
  // The flag is a plain byte, so the caller must make sure that building has finished before other
  // threads start reading.
  CHECK(transform_built_[level]);
  if (normalized) return normalized_transforms_[level];
  return transforms_[level];
}

}  // namespace velmorra
