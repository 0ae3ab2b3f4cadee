/*
 * Narrows the region and the band of pyramid levels that a face search covers, and merges two such
 * ranges. Restrict cuts the region to the image and then tightens the level bounds in turn: first
 * by how far the window fits, then by the smallest and largest face size. Level bounds computed
 * from logarithms pass through one helper that rejects NaN and clamps, so the later integer casts
 * are defined. Rectangle edges are inclusive and computed in 64 bits. After each operation the
 * region stands at level 0, and its octave and that of the maximum equal the range's own.
 */
#include "core/detection/pyramid_search_range.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/general/logging.h"

namespace velmorra {
namespace {

constexpr Rect kEmptyRegion = {0, 0, -1, -1};

// A level bound as an integer: false for NaN (the bound stays as it was),
// otherwise clamped to +-99999999, which also catches the infinities.
bool LevelFromValue(double value, int64_t* level) {
  if (std::isnan(value)) return false;
  // Clamping happens in double before the cast, since casting an infinity or an out-of-range value
  // to an integer is undefined.
  const double bound = static_cast<double>(kUnboundedLevel);
  *level = static_cast<int64_t>(std::clamp(value, -bound, bound));
  return true;
}

// The level at which a face of `relative_size` times the image width
// fills the window: round(n log2(width x size / window)).
bool RelativeSizeLevel(int32_t image_width, int32_t window_width,
                       float relative_size, int32_t levels_per_octave,
                       int64_t* level) {
  // The factor 1.4427 is 1 / ln 2 and turns the natural logarithm into log2. For width 640, size
  // 0.25, window 24 and n = 4: ln(6.667) x 4 x 1.4427 = 10.95, which rounds to level 11. A face
  // narrower than the window gives a negative level.
  const float v = static_cast<float>(
      static_cast<double>(std::log(static_cast<float>(image_width) *
                                   relative_size /
                                   static_cast<float>(window_width)) *
                          static_cast<float>(levels_per_octave)) *
      1.4426950408889634);
  return LevelFromValue(std::floor(static_cast<double>(v) + 0.5), level);
}

// Length of an inclusive span, capped at the largest int32. Only the upper end is capped: the span
// 0 ... -2 of an empty region gives -1 again.
int32_t SaturatedLength(int64_t first, int64_t last) {
  return static_cast<int32_t>(std::min<int64_t>(
      last - first + 1, std::numeric_limits<int32_t>::max()));
}

}  // namespace

PyramidSearchRange::PyramidSearchRange(int32_t min_level,
                                       int32_t levels_per_octave)
    : region_levels_per_octave_(levels_per_octave),
      min_level_(min_level),
      levels_per_octave_(levels_per_octave),
      max_level_levels_per_octave_(levels_per_octave) {
  CHECK_GE(levels_per_octave, 1);
}

void PyramidSearchRange::set_max_level(int32_t level) {
  max_level_ = level;
  max_level_levels_per_octave_ = levels_per_octave_;
}

void PyramidSearchRange::set_levels_per_octave(int32_t levels_per_octave) {
  CHECK_GE(levels_per_octave, 1);
  levels_per_octave_ = levels_per_octave;
  max_level_levels_per_octave_ = levels_per_octave;
  region_levels_per_octave_ = levels_per_octave;
}

void PyramidSearchRange::set_region(const Rect& region) {
  region_ = region;
  region_level_ = 0;
  region_levels_per_octave_ = levels_per_octave_;
}

void PyramidSearchRange::Restrict(const Rect& image, int32_t window_width,
                                  int32_t window_height,
                                  float min_relative_size,
                                  float max_relative_size) {
  const int32_t n = levels_per_octave_;
  // The 64-bit sums keep x + width - 1 from overflowing. A region {600, -10, 100, 100} on a 640 x
  // 480 image keeps columns 600 ... 639 and rows 0 ... 89, hence {600, 0, 40, 90}.
  const int64_t first_column = std::max<int64_t>(region_.x, image.x);
  const int64_t last_column =
      std::min<int64_t>(int64_t{region_.x} + region_.width - 1,
                        int64_t{image.x} + image.width - 1);
  const int64_t first_row = std::max<int64_t>(region_.y, image.y);
  const int64_t last_row =
      std::min<int64_t>(int64_t{region_.y} + region_.height - 1,
                        int64_t{image.y} + image.height - 1);
  if (last_column < first_column || last_row < first_row) {
    region_ = kEmptyRegion;
  } else {
    // Never wider than either rectangle, so it fits.
    region_ = Rect{static_cast<int32_t>(first_column),
                   static_cast<int32_t>(first_row),
                   static_cast<int32_t>(last_column - first_column + 1),
                   static_cast<int32_t>(last_row - first_row + 1)};
  }
  region_level_ = 0;
  region_levels_per_octave_ = n;
  max_level_levels_per_octave_ = n;

  // No window (no enabled model) or no image: the logarithms below would
  // be infinite or NaN. Nothing is to be searched.
  if (window_width < 1 || window_height < 1 || image.width < 1 ||
      image.height < 1) {
    region_ = kEmptyRegion;
    // The lowest int32 has no value below it, so there the maximum stays equal to the minimum.
    max_level_ = min_level_ == std::numeric_limits<int32_t>::min()
                     ? min_level_
                     : min_level_ - 1;
    return;
  }

  // The natural logarithm of one level's scale factor, about 0.1733 for n = 4. For a very large n
  // the float rounds to 1 and the step becomes 0; LevelFromValue absorbs the infinite or NaN
  // quotients that follow.
  const float step = std::log(
      static_cast<float>(std::pow(2.0, 1.0 / static_cast<double>(n))));
  const float a = std::floor(std::log(static_cast<float>(image.width) /
                                      static_cast<float>(window_width)) /
                             step);
  const float b = std::floor(std::log(static_cast<float>(image.height) /
                                      static_cast<float>(window_height)) /
                             step);
  int64_t fit_level = 0;
  // A 640 x 480 image and a 24 x 32 window give levels 18 and 15 at n = 4; the smaller plus 2
  // makes 17. An existing lower maximum stays.
  if (LevelFromValue(std::fmin(a, b), &fit_level)) {
    max_level_ =
        static_cast<int32_t>(std::min<int64_t>(max_level_, fit_level + 2));
  }

  // A NaN size fails this comparison, and the one for the maximum, so it changes neither bound.
  if (min_relative_size > 0.0f) {
    int64_t level = 0;
    if (RelativeSizeLevel(image.width, window_width, min_relative_size, n,
                          &level)) {
      // The minimum may end up above the maximum. That is an empty band, and neither bound is
      // adjusted to the other.
      min_level_ = static_cast<int32_t>(std::max<int64_t>(min_level_, level));
    }
  }
  if (max_relative_size < 1.0f) {
    // Used as it stands when the size is 0 or less, because the || then skips the call that would
    // overwrite it.
    int64_t level = -int64_t{kUnboundedLevel};
    // ln of 0 or of a negative size: no face size is allowed.
    if (max_relative_size <= 0.0f ||
        RelativeSizeLevel(image.width, window_width, max_relative_size, n,
                          &level)) {
      max_level_ = static_cast<int32_t>(std::min<int64_t>(level, max_level_));
    }
  }
}

bool PyramidSearchRange::IsRestricted() const {
  if (max_level_ == kUnboundedLevel || min_level_ == kUnboundedLevel) {
    return false;
  }
  return region_ != kUnboundedRectangle;
}

void PyramidSearchRange::Union(const PyramidSearchRange& other) {
  min_level_ = std::min(min_level_, other.min_level_);
  // Level numbers are compared without converting between octaves: a 12 counted at 8 per octave
  // becomes a 12 at this range's 4.
  if (other.max_level_ > max_level_) {
    max_level_ = other.max_level_;
    max_level_levels_per_octave_ = levels_per_octave_;
  }
  // Columns 10 ... 39 and 35 ... 44 merge to 10 ... 44, a width of 35. An empty region still pulls
  // the first column and row down to 0 or below.
  const int64_t first_column = std::min<int64_t>(region_.x, other.region_.x);
  const int64_t last_column =
      std::max<int64_t>(int64_t{region_.x} + region_.width - 1,
                        int64_t{other.region_.x} + other.region_.width - 1);
  const int64_t first_row = std::min<int64_t>(region_.y, other.region_.y);
  const int64_t last_row =
      std::max<int64_t>(int64_t{region_.y} + region_.height - 1,
                        int64_t{other.region_.y} + other.region_.height - 1);
  region_ = Rect{static_cast<int32_t>(first_column),
                 static_cast<int32_t>(first_row),
                 SaturatedLength(first_column, last_column),
                 SaturatedLength(first_row, last_row)};
  region_level_ = 0;
  region_levels_per_octave_ = levels_per_octave_;
}

}  // namespace velmorra
