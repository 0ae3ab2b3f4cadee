// PyramidSearchRange: where and at which sizes the pyramid search looks,
// an image region and a band of pyramid levels. Level L stands for the
// scale 2^(L / n) with n levels per octave: a window found at level L
// covers 2^(L / n) times its nominal size, so low levels find small faces
// and high levels large ones.
//
// The front end keeps one range with its configured limits; the detector
// restricts a copy of it to each image (Restrict); the pyramids restrict
// ranges that nobody restricted; the landmark stage merges one range per
// landmark model (Union). A plain value, copied freely; any thread.
#ifndef CORE_DETECTION_PYRAMID_SEARCH_RANGE_H_
#define CORE_DETECTION_PYRAMID_SEARCH_RANGE_H_

#include <cstdint>

#include "core/types/matrix.h"

namespace velmorra {

// Columns and rows -99999999 ... 99999999: no limit on the region.
inline constexpr Rect kUnboundedRectangle = {-99999999, -99999999, 199999999,
                                             199999999};

// The value of max_level_ that means "no upper bound".
inline constexpr int32_t kUnboundedLevel = 99999999;

// A rectangle given at a pyramid level, which counts in levels_per_octave
// levels per octave.
struct LevelRect {
  Rect rect;
  int32_t level = 0;
  int32_t levels_per_octave = 4;
};

class PyramidSearchRange {
 public:
  // Region unbounded at level 0, levels from `min_level` up without bound,
  // region mode 1. Every caller passes (0, 4). Fewer than 1 level per
  // octave is fatal (the level arithmetic divides by it).
  PyramidSearchRange(int32_t min_level, int32_t levels_per_octave);

  void set_min_level(int32_t level) { min_level_ = level; }
  // The level counts in the range's current levels per octave.
  void set_max_level(int32_t level);
  // Sets n and the octave in which the region's and the maximum's levels
  // count; their numbers stay. Below 1 is fatal.
  void set_levels_per_octave(int32_t levels_per_octave);
  // The region at level 0 of the current octave.
  void set_region(const Rect& region);

  // Restricts the range to the image rectangle `image`, to levels at which
  // a window of at least `window_width` x `window_height` still fits (two
  // levels beyond filling the image), and to faces between
  // `min_relative_size` and `max_relative_size` of the image width (0 and
  // 1 leave those bounds alone; a maximum of 0 or less leaves an empty
  // band). The region becomes its inclusive intersection with the image,
  // {0, 0, -1, -1} when they do not meet. A window below 1 x 1 (a model
  // list with nothing enabled) or an empty image leaves nothing to search:
  // region {0, 0, -1, -1} and the maximum level one below the minimum.
  // Level bounds that are not numbers leave their bound as it was; bounds
  // beyond +-99999999 count as +-99999999.
  void Restrict(const Rect& image, int32_t window_width,
                int32_t window_height, float min_relative_size,
                float max_relative_size);

  // Whether both level bounds are set and the region differs from
  // kUnboundedRectangle.
  bool IsRestricted() const;

  // The smallest range holding this one and `other`: the lower minimum,
  // the higher maximum (counted in this range's octave) and the smallest
  // rectangle holding both regions (inclusive bounds, an empty region
  // counting as the columns and rows 0 ... -2), at level 0. A width or
  // height beyond 32 bits saturates.
  void Union(const PyramidSearchRange& other);

  const Rect& region() const { return region_; }
  int32_t region_level() const { return region_level_; }
  int32_t region_levels_per_octave() const {
    return region_levels_per_octave_;
  }
  int32_t min_level() const { return min_level_; }
  int32_t levels_per_octave() const { return levels_per_octave_; }
  int32_t max_level() const { return max_level_; }
  int32_t max_level_levels_per_octave() const {
    return max_level_levels_per_octave_;
  }
  int32_t region_mode() const { return region_mode_; }

  // The region with the level at which it is expressed and its octave.
  LevelRect region_at_level() const {
    return LevelRect{region_, region_level_, region_levels_per_octave_};
  }

 private:
  Rect region_ = kUnboundedRectangle;
  int32_t region_level_ = 0;
  int32_t region_levels_per_octave_;
  int32_t min_level_;
  int32_t levels_per_octave_;
  int32_t max_level_ = kUnboundedLevel;
  int32_t max_level_levels_per_octave_;
  int32_t region_mode_ = 1;
};

}  // namespace velmorra

#endif  // CORE_DETECTION_PYRAMID_SEARCH_RANGE_H_
