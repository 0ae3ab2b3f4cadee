// The spatial routines of the window registration: resampling of a patch
// under an affine map, a scale, a rotation, a translation or a pair of
// coordinate maps; views, copies and pastes of rectangles; grey levels to
// 0..1; normalised cross-correlation; and the search windows the tracker
// places around a face and around a landmark.
//
// Every matrix made here is indexed from 0 with a stride equal to its width.
// The samplers address a source from its first stored element and never read
// outside it: points outside get a fill value (0.5, mid-grey, except 0 for
// remap_bilinear) and points inside are clamped. A coordinate that is not a
// number counts as outside. region_view and paste_region trust their
// rectangles to lie inside the matrices. No state; callable from any thread.
//
// The correlation sums run through CorrelationSumKernels: a plain reference
// and a four-lane form that gives its bits.
#ifndef CORE_VISUAL_TRACKER_REGISTRATION_KERNELS_H_
#define CORE_VISUAL_TRACKER_REGISTRATION_KERNELS_H_

#include <cstdint>
#include <vector>

#include "core/types/matrix.h"

namespace velmorra {

// floor(v + 0.5) in double, truncated to an integer; values beyond the
// int32 range saturate and a value that is not a number gives 0, so that no
// conversion is undefined.
int32_t RoundToInt(double v);

// Fills `output` (sized by the caller): output index (r, c) samples the
// source at x = fmaf(c, M(0,0), fmaf(r, M(0,1), M(0,2))), y alike from the
// second row of the 3 x 3 map M; 0.5 outside [-0.5, W - 0.5) x [-0.5, H - 0.5).
void warp_affine_bilinear(const Matrix<float>& source, const Matrix<float>& map,
                          const Matrix<float>& output);

// rnd(W f) x rnd(H f); output (r, c) samples the source at (c / f, r / f).
Matrix<float> resize_bilinear(const Matrix<float>& source, float factor);

// A square of side max(W, H); rotates by `degrees` about the source's first
// element (not its centre): output (r, c) samples (c cos a - r sin a,
// c sin a + r cos a).
Matrix<float> rotate_bilinear(const Matrix<float>& source, float degrees);

// The source's size; the content moves by (+dx, +dy), nearest neighbour,
// 0.5 where nothing moved in.
Matrix<float> translate_nearest(const Matrix<float>& source, int32_t dx,
                                int32_t dy);

// The source's size; output (r, c) samples the source at (X(r, c), Y(r, c)),
// 0 outside [0, W) x [0, H).
Matrix<float> remap_bilinear(const Matrix<float>& source,
                             const Matrix<float>& x_map,
                             const Matrix<float>& y_map);

// remap_bilinear with the maps' sample points worked out once, for sources
// of one size: Apply(source) gives remap_bilinear(source, X, Y) bit for bit.
// The maps are read at construction only. REQUIRES: each source passed to
// Apply is width x height.
class BilinearRemap {
 public:
  BilinearRemap() = default;
  BilinearRemap(const Matrix<float>& x_map, const Matrix<float>& y_map,
                int32_t width, int32_t height);
  Matrix<float> Apply(const Matrix<float>& source) const;

 private:
  struct Sample {
    bool inside = false;
    int32_t first_col = 0;
    int32_t second_col = 0;
    int32_t first_row = 0;
    int32_t second_row = 0;
    float col_fraction = 0.0f;
    float row_fraction = 0.0f;
  };
  int32_t width_ = 0;
  int32_t height_ = 0;
  std::vector<Sample> samples_;
};

// A view of m's storage with rows y .. y + height - 1 and columns
// x .. x + width - 1 (m's own index values); nothing copied or tested.
Matrix<float> region_view(const Matrix<float>& m, int32_t x, int32_t y,
                          int32_t width, int32_t height);

// destination(r, c) = source(first row + r - y, first column + c - x) for the
// source's extent placed at (x, y), clipped at the destination's far edges.
// REQUIRES: (x, y) lies inside the destination, and the pasted rectangle
// does not overlap the source's own elements.
void paste_region(const Matrix<float>& source, int32_t x, int32_t y,
                  const Matrix<float>& destination);

// The centred n x n square, n = min(W, H), as a copy; *side = n.
Matrix<float> crop_centre_square(const Matrix<float>& m, int32_t* side);

// Every element times 1/255 (single precision).
Matrix<float> to_unit_range(const Matrix<float>& m);

// Pearson correlation of two matrices of equal size, in [-1, 1]; 0 when
// either has no variance (or no element).
double normalized_cross_correlation(const Matrix<float>& a,
                                    const Matrix<float>& b);

// The window a face centred at (cx, cy) of size w x h is searched in: a
// quarter of the height above the centre, a third below, 0.30978933 of the
// width to either side, clamped to a W x H frame.
Rect search_window_around_target(int32_t frame_width, int32_t frame_height,
                                 float cx, float cy, float w, float h);

// A square of side max(min(w, h) / 5, 4) with its first corner at (x, y),
// clamped to a W x H frame.
Rect landmark_search_window(int32_t x, int32_t y, int32_t w, int32_t h,
                            int32_t frame_width, int32_t frame_height);

// The sums of the correlation. Each runs over `count` contiguous elements
// with four lane sums (lane k takes the elements of index = k mod 4 of the
// leading multiple of four), combined as (s0 + s1) + (s2 + s3), then the
// remaining elements added in order.
struct CorrelationSumKernels {
  // "Reference", "Lanes4".
  const char* name;
  // Σ x.
  float (*sum)(const float* x, int32_t count);
  // With da = a - mean_a and db = b - mean_b: Σ da·db, Σ da², Σ db².
  void (*centred_products)(const float* a, const float* b, int32_t count,
                           float mean_a, float mean_b, float* products,
                           float* squares_a, float* squares_b);
};

const CorrelationSumKernels& CorrelationSumKernelsReference();
const CorrelationSumKernels& CorrelationSumKernelsLanes4();
// Every form this processor can run, the reference first.
std::vector<const CorrelationSumKernels*> CorrelationSumKernelsRunnableHere();
// The form the correlation uses, chosen once.
const CorrelationSumKernels& CorrelationSumKernelsForThisCpu();

}  // namespace velmorra

#endif  // CORE_VISUAL_TRACKER_REGISTRATION_KERNELS_H_
