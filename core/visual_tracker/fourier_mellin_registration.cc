/*
 * Registration runs as a chain from frame pixels to patch pixels and back. The long Register cuts
 * one patch from each frame, brings both to equal power-of-two squares in unit range, and hands
 * them to EstimateCandidates. That fills parallel lists of scales, shifts and aligned patches,
 * which Register scores against the previous patch before turning the winner into a window of the
 * current frame. The weighting tables are members shared by the transform steps, so they have to
 * be built for the current patch side before the first transform is taken.
 */
#include "core/visual_tracker/fourier_mellin_registration.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <set>


namespace velmorra {

namespace {

constexpr double kDegreesToRadians = 0.017453292519943295;

// Negative sizes become 0, so callers can pass computed extents and get an empty matrix instead of
// a bad rectangle.
Matrix<float> NewMatrix(int32_t width, int32_t height, float fill) {
  Matrix<float> m(Rect{0, 0, std::max(width, 0), std::max(height, 0)});
  std::fill(m.data(), m.data() + m.capacity(), fill);
  return m;
}

// The upper limit is applied first, so lo wins if hi is below it. The arguments are 64-bit so that
// a sum such as x + width - 1 can't overflow before it is clamped.
int32_t ClampInt(int64_t v, int64_t lo, int64_t hi) {
  return static_cast<int32_t>(std::max(std::min(v, hi), lo));
}

// A re-based copy of the (0-based) rectangle of m.
Matrix<float> CopyRegion(const Matrix<float>& m, int32_t x, int32_t y,
                         int32_t width, int32_t height) {
  // x and y are offsets from m's first column and row, whatever its own indexing starts at.
  // Nothing is clamped here; the rectangle has to lie within m already.
  Matrix<float> copy = NewMatrix(width, height, 0.0f);
  paste_region(region_view(m, m.col_first() + x, m.row_first() + y, width,
                           height),
               0, 0, copy);
  return copy;
}

// The element-by-element product of two contiguous matrices of equal size.
Matrix<float> Product(const Matrix<float>& a, const Matrix<float>& b) {
  Matrix<float> out = NewMatrix(a.width(), a.height(), 0.0f);
  for (uint64_t k = 0; k < out.capacity(); ++k) {
    out.data()[k] = a.data()[k] * b.data()[k];
  }
  return out;
}

// The const reference does not protect the elements: m's storage is overwritten through data().
// Pass only matrices whose old values are no longer needed.
void MultiplyInPlace(const Matrix<float>& m, const Matrix<float>& factor) {
  for (uint64_t k = 0; k < m.capacity(); ++k) m.data()[k] *= factor.data()[k];
}

// Clamps (x, y, width, height) to a frame as the registration does: the
// first corner into the frame, the far edge into [first corner, last].
Rect ClampWindow(const Rect& window, int32_t frame_width,
                 int32_t frame_height) {
  // For a frame 100 wide, x = -5 with width 20 gives x = 0, far edge 14 and width 15. A window
  // wholly to the right, x = 120, collapses to the single column 99. A non-empty frame thus yields
  // at least a 1 x 1 window.
  Rect clamped;
  clamped.x = ClampInt(window.x, 0, frame_width - 1);
  clamped.width = ClampInt(int64_t{window.x} + window.width - 1, clamped.x,
                           frame_width - 1) -
                  clamped.x + 1;
  clamped.y = ClampInt(window.y, 0, frame_height - 1);
  clamped.height = ClampInt(int64_t{window.y} + window.height - 1, clamped.y,
                            frame_height - 1) -
                   clamped.y + 1;
  return clamped;
}

// Halves go up, also below zero: 2.5 gives 3 and -2.5 gives -2.
float RoundAsFloat(float v) { return static_cast<float>(std::floor(v + 0.5)); }

}  // namespace

// The weighting tables are not built here because their size depends on the patches;
// EstimateCandidates requests them once the side is known.
ImageRegistration::ImageRegistration(int32_t margin, int32_t max_patch_size,
                                     bool refine_scales, float min_score,
                                     float score_tolerance)
    : min_score_(min_score),
      score_tolerance_(score_tolerance),
      margin_(margin),
      max_patch_size_(max_patch_size),
      refine_scales_(refine_scales) {}

ImageRegistration::~ImageRegistration() {
  high_pass_filter_ = SharedPtr<Matrix<float>>();
  hamming_window_ = SharedPtr<Matrix<float>>();
}

FourierMellinRegistration::FourierMellinRegistration(int32_t margin,
                                                     int32_t max_patch_size,
                                                     bool refine_scales,
                                                     float min_score,
                                                     float score_tolerance)
    : ImageRegistration(margin, max_patch_size, refine_scales, min_score,
                        score_tolerance) {}

FourierMellinRegistration::~FourierMellinRegistration() = default;

// The long form uses its window argument for both input and output, hence the copy into
// *new_window first. All three estimates are switched on, and the scale, angle and shift are
// dropped because the caller only wants the window and score.
bool FourierMellinRegistration::Register(const Matrix<float>& previous,
                                         const Matrix<float>& current,
                                         const Rect& window, Rect* new_window,
                                         float* score) {
  *new_window = window;
  float scale = 1.0f;
  float angle = 0.0f;
  Shift shift;
  return Register(previous, current, true, true, true, new_window, score,
                  &scale, &angle, &shift);
}

// The outputs are reset before anything can fail, so each early return leaves them defined.
// *window changes twice: it is clamped to the previous frame first, and gets the moved window only
// after a candidate has been accepted.
bool FourierMellinRegistration::Register(
    const Matrix<float>& previous, const Matrix<float>& current,
    bool estimate_scale, bool estimate_rotation, bool estimate_translation,
    Rect* window, float* score, float* scale, float* angle, Shift* shift) {
  *score = 0.0f;
  *scale = 1.0f;
  *angle = 0.0f;
  *shift = Shift();
  // Clamping an empty frame would still make a 1 x 1 window and read its
  // element, past the frame's storage.
  if (previous.empty() || current.empty()) return false;

  *window = ClampWindow(*window, previous.width(), previous.height());
  // x1 and y1 are exclusive far edges. These four values stay unclamped, because the centre of the
  // moved window is later taken from x0 + x1 and y0 + y1; using the clamped search area instead
  // would shift that centre near a frame border.
  int32_t x0 = window->x;
  int32_t y0 = window->y;
  int32_t x1 = window->x + window->width;
  int32_t y1 = window->y + window->height;
  ApplyMargin(&x0, &y0, &x1, &y1);

  Matrix<float> a = CopyRegion(previous, window->x, window->y, window->width,
                               window->height);
  // The search area is clamped to the current frame separately, as its size may differ from the
  // previous one's. c1 and r1 are inclusive, which is why 1 is taken off here and added back for
  // the copy.
  const int32_t c0 = ClampInt(x0, 0, current.width() - 1);
  const int32_t c1 = ClampInt(int64_t{x1} - 1, c0, current.width() - 1);
  const int32_t r0 = ClampInt(y0, 0, current.height() - 1);
  const int32_t r1 = ClampInt(int64_t{y1} - 1, r0, current.height() - 1);
  Matrix<float> b = CopyRegion(current, c0, r0, c1 - c0 + 1, r1 - r0 + 1);
  // Taken before FitPatchSize crops and resizes b, since the final bounds need this extent in
  // frame pixels.
  const int32_t width_b = b.width();
  const int32_t height_b = b.height();

  float f_a = 1.0f;
  float f_b = 1.0f;
  // Patches that already fit are left alone and both factors stay 1, which avoids a needless crop
  // and interpolation.
  if (!IsRegistrable(a, b)) FitPatchSize(&a, &b, &f_a, &f_b);
  // This has to come before any padding: PadCentre fills with 0.5, which is mid-grey only on the
  // unit range.
  a = to_unit_range(a);
  b = to_unit_range(b);

  // The three vectors are filled together, so index i means the same candidate in each.
  Candidates candidates;
  if (!EstimateCandidates(a, b, estimate_scale, estimate_rotation,
                          estimate_translation, &candidates, angle)) {
    return false;
  }
  // The score of leaving the window where it is, used as the bar the best candidate has to reach.
  const double identity = normalized_cross_correlation(a, b);
  double best = -DBL_MAX;
  int32_t chosen = -1;
  for (size_t i = 0; i < candidates.patches.size(); ++i) {
    Matrix<float> oa, oq;
    OverlapRegions(a, candidates.patches[i], candidates.shifts[i].x,
                   candidates.shifts[i].y, candidates.scales[i], &oa, &oq);
    const double s = normalized_cross_correlation(oa, oq);
    // Equal scores favour the later candidate.
    if (s >= best) {
      best = s;
      chosen = static_cast<int32_t>(i);
    }
  }
  // A NaN score fails the comparison above, so chosen stays -1 when no candidate has a usable
  // score.
  if (chosen < 0) return false;
  if (identity > best &&
      !Accept(static_cast<float>(best), static_cast<float>(identity))) {
    return false;
  }

  const float e = candidates.scales[chosen];
  const Shift candidate_shift = candidates.shifts[chosen];
  // f_a and f_b are patch pixels per frame pixel, so their ratio undoes the separate resizing. A
  // previous square of 50 and a current one of 80, both brought to 64, give f_a = 1.28 and f_b =
  // 0.8; with e = 1 the scale in frame pixels is 1.6, which is 80 / 50.
  const float final_scale = (f_a / f_b) * e;
  // *angle is the turn that brings the current patch back onto the previous one, so the motion
  // between the frames is its opposite.
  const float final_angle = -*angle;
  const float tx = static_cast<float>(candidate_shift.x) / (f_a * final_scale);
  const float ty = static_cast<float>(candidate_shift.y) / (f_a * final_scale);
  const float cx = static_cast<float>(x0 + x1) * 0.5f + tx;
  const float cy = static_cast<float>(y0 + y1) * 0.5f + ty;
  float min_x, min_y, max_x, max_y;
  RotatedWindowBounds(width_b, height_b, cx, cy, final_scale, final_angle,
                      0.0f, &min_x, &min_y, &max_x, &max_y);
  // The upright box around a turned rectangle is larger than the rectangle, so its half extents
  // are shrunk as the angle grows. At 0 degrees c is 1 and the box is kept; at 30 degrees c is 0.5
  // and it is halved. Near 90 degrees c approaches 0, and the lower limit of 1 on width and height
  // keeps the window from vanishing.
  const float c = static_cast<float>(
      1.0 - std::fabs(std::sin(final_angle * kDegreesToRadians)));
  const float x_lo = RoundAsFloat(cx - c * std::fabs(min_x - cx));
  const float x_hi = RoundAsFloat(cx + c * std::fabs(max_x - cx));
  const float y_lo = RoundAsFloat(cy - c * std::fabs(min_y - cy));
  const float y_hi = RoundAsFloat(cy + c * std::fabs(max_y - cy));
  Rect moved;
  moved.x = RoundToInt(x_lo);
  moved.y = RoundToInt(y_lo);
  moved.width = RoundToInt(std::max(x_hi - x_lo, 1.0f));
  moved.height = RoundToInt(std::max(y_hi - y_lo, 1.0f));
  *window = ClampWindow(moved, current.width(), current.height());

  *scale = final_scale;
  *angle = final_angle;
  shift->x = RoundToInt(tx);
  shift->y = RoundToInt(ty);
  *score = static_cast<float>(best);
  return true;
}

bool FourierMellinRegistration::IsRegistrable(const Matrix<float>& a,
                                              const Matrix<float>& b) const {
  // n & (n - 1) clears the lowest set bit, so it is 0 only for a power of two: 64 & 63 is 0, while
  // 96 & 95 is 64.
  const int32_t n = a.width();
  return a.height() == n && b.width() == n && b.height() == n && n >= 4 &&
         n <= max_patch_size_ && (n & (n - 1)) == 0;
}

void FourierMellinRegistration::FitPatchSize(Matrix<float>* a,
                                             Matrix<float>* b, float* f_a,
                                             float* f_b) const {
  // The larger of the two shorter sides decides, so the patch with more detail sets the
  // resolution.
  const int32_t m = std::max(std::min(a->width(), a->height()),
                             std::min(b->width(), b->height()));
  // The nearest power of two on a logarithmic scale.
  const double exponent = std::floor(std::log10(static_cast<double>(m)) /
                                         0.30103 +
                                     0.5);
  // A side of 90 gives log2 of about 6.49, exponent 6 and p = 64; 91 gives about 6.51, exponent 7
  // and p = 128. Limiting the exponent to 0..30 keeps the power within int32_t.
  int32_t p = static_cast<int32_t>(
      std::pow(2.0, std::max(std::min(exponent, 30.0), 0.0)));
  // The lower limit of 4 is applied last and wins over a smaller maximum. When the maximum takes
  // effect, p is a power of two only if max_patch_size_ is one.
  p = std::max(std::min(p, max_patch_size_), 4);
  int32_t n_a = 0;
  int32_t n_b = 0;
  *a = crop_centre_square(*a, &n_a);
  *b = crop_centre_square(*b, &n_b);
  *f_a = 1.0f;
  *f_b = 1.0f;
  // Each patch has its own factor because the two squares can differ in side. Register needs both
  // to return to frame pixels.
  if (n_a != p) {
    *f_a = static_cast<float>(p) / static_cast<float>(n_a);
    *a = resize_bilinear(*a, *f_a);
  }
  if (n_b != p) {
    *f_b = static_cast<float>(p) / static_cast<float>(n_b);
    *b = resize_bilinear(*b, *f_b);
  }
}

// The margin is added equally on both sides, so the centre (x0 + x1) / 2 stays that of the window.
void FourierMellinRegistration::ApplyMargin(int32_t* x0, int32_t* y0,
                                            int32_t* x1, int32_t* y1) const {
  *x0 -= margin_;
  *y0 -= margin_;
  *x1 += margin_;
  *y1 += margin_;
}

// Scale and rotation are estimated first, because the shift can only be read off once the current
// patch has the previous one's size and orientation. On success *angle is the rotation applied to
// b, shared by all candidates, and the lists hold one entry per scale.
bool FourierMellinRegistration::EstimateCandidates(
    const Matrix<float>& a, const Matrix<float>& b, bool estimate_scale,
    bool estimate_rotation, bool estimate_translation, Candidates* candidates,
    float* angle) {
  const int32_t n = a.width();
  // Both tables must match the side n before TransformPrevious, which dereferences them, as do the
  // later estimates.
  HammingWindow(Size{n, n});
  HighPassFilter(Size{n, n});
  std::vector<float> scales;
  *angle = 0.0f;
  const PreviousSpectra previous = TransformPrevious(a);
  if (estimate_scale || estimate_rotation) {
    EstimateScaleRotation(previous, b, &scales, angle);
    // With only rotation wanted the scale is fixed at 1, even if the estimate found no scale in
    // range. An empty list below can therefore only come from a wanted scale.
    if (!estimate_scale) scales.assign(1, 1.0f);
  } else {
    scales.assign(1, 1.0f);
  }
  if (!estimate_rotation) *angle = 0.0f;
  if (scales.empty()) {
    *angle = 0.0f;
    return false;
  }
  if (estimate_scale && refine_scales_) RefineScales(a, b, &scales);

  for (const float s : scales) {
    // A scale of 1.25 means the content is larger in b, so b is resized by 0.8 to match a.
    const float inverse = 1.0f / s;
    Matrix<float> q = std::fabs(inverse - 1.0f) > 1e-5f
                          ? resize_bilinear(b, inverse)
                          : Matrix<float>::Clone(b);
    if (std::fabs(*angle) > 1e-5f) q = rotate_bilinear(q, *angle);
    // The transforms multiply q element by element with n x n tables, so a resized patch has to be
    // brought back to side n first. A patch that already has that side takes neither branch.
    if (q.width() < n && q.height() < n) {
      float ox, oy;
      PadCentre(Size{n, n}, Size{q.width(), q.height()}, &q, &ox, &oy);
    } else if (q.width() > n && q.height() > n) {
      CropCentre(Size{n, n}, &q);
    }
    Shift shift;
    if (estimate_translation) {
      const Shift t = EstimateTranslation(previous, q);
      if (t.x != 0 || t.y != 0) {
        // q is moved by t to lie on a, while the stored shift is the motion from a to b, hence the
        // opposite sign: t = (3, -2) is stored as (-3, 2).
        q = translate_nearest(q, t.x, t.y);
        shift.x = -t.x;
        shift.y = -t.y;
      }
    }
    // Resizing truncates to whole pixels, so the scale really applied is recomputed from the pixel
    // intervals. For n = 64 and s = 1.25, 51.2 becomes 51 and the result is 63 / 50 = 1.26. With n
    // at least 4 and s at most about 1.55, the divisor doesn't fall below 1.
    const float effective =
        static_cast<float>(n - 1) /
        (std::floor(static_cast<float>(n) / s) - 1.0f);
    candidates->scales.push_back(effective);
    candidates->shifts.push_back(shift);
    candidates->patches.push_back(q);
  }
  return true;
}

FourierMellinRegistration::PreviousSpectra
FourierMellinRegistration::TransformPrevious(const Matrix<float>& a) const {
  PreviousSpectra previous;
  previous.windowed = forward_fft_2d(Product(a, *hamming_window_), false);
  // Product makes new matrices, so the unfiltered spectrum survives for EstimateScaleRotation,
  // which filters magnitudes of its own.
  previous.high_passed.PushBack(
      Product(previous.windowed[0], *high_pass_filter_));
  previous.high_passed.PushBack(
      Product(previous.windowed[1], *high_pass_filter_));
  // Computed once here, because every candidate's translation estimate divides by it.
  previous.high_passed_magnitude = NewMatrix(a.width(), a.height(), 0.0f);
  complex_magnitude(previous.high_passed[0], previous.high_passed[1],
                    previous.high_passed_magnitude);
  return previous;
}

// Moving an image changes the phase of its spectrum but not the magnitude, so comparing magnitudes
// separates scale and rotation from the shift. In log-polar form a rotation becomes an offset in
// rows and a scaling an offset in columns, and one correlation peak gives both.
void FourierMellinRegistration::EstimateScaleRotation(
    const PreviousSpectra& previous, const Matrix<float>& b,
    std::vector<float>* scales, float* angle) {
  const int32_t width = b.width();
  const int32_t height = b.height();
  // The magnitude form of the transform is the magnitude of the complex one.
  const Matrix<float> m_a = NewMatrix(width, height, 0.0f);
  complex_magnitude(previous.windowed[0], previous.windowed[1], m_a);
  const Matrix<float> m_b = forward_fft_2d(Product(b, *hamming_window_), true)[0];
  // Both spectra go through the same steps in the same order, so that what still differs between
  // them is the offset being sought.
  fft_shift(m_a);
  fft_shift(m_b);
  MultiplyInPlace(m_a, *high_pass_filter_);
  MultiplyInPlace(m_b, *high_pass_filter_);
  // Patches are square, so the side alone identifies the maps. The initial side of 0 forces the
  // first build. log_polar_base_ is replaced along with the maps, since turning a column offset
  // into a scale needs the base of the same grid.
  if (log_polar_side_ != width) {
    log_polar_grid(width, height, height, width, &log_polar_base_,
                   &log_polar_x_, &log_polar_y_);
    log_polar_remap_ = BilinearRemap(log_polar_x_, log_polar_y_, width, height);
    log_polar_side_ = width;
  }
  const Matrix<float> l_a = log_polar_remap_.Apply(m_a);
  const Matrix<float> l_b = log_polar_remap_.Apply(m_b);
  // The transform treats its input as periodic; fading the edges again keeps the jump between
  // opposite borders from dominating the spectrum.
  MultiplyInPlace(l_a, *hamming_window_);
  MultiplyInPlace(l_b, *hamming_window_);
  const Peak peak = find_peak(
      PhaseCorrelation(forward_fft_2d(l_a, false), forward_fft_2d(l_b, false)));
  // Offsets wrap round, so columns past the middle stand for negative ones: with width 64, column
  // 60 gives k = -4 and column 32 stays 32. Both k and -k are passed on, and the later scoring
  // decides between the two directions.
  const int32_t k = peak.x > width / 2 ? peak.x - width : peak.x;
  AddScaleCandidates(k, -k, log_polar_base_, scales);
  *angle = AngleOfRow(peak.y, height);
}

// The rows span 180 degrees, which is enough because the magnitude spectrum of a real image
// repeats after half a turn. With 64 rows, row 48 is 135 degrees and becomes -45, while row 32
// stays at 90.
float FourierMellinRegistration::AngleOfRow(int32_t row, int32_t height) {
  float degrees = static_cast<float>(row) * 180.0f / static_cast<float>(height);
  if (degrees < -90.0f) degrees += 180.0f;
  if (degrees > 90.0f) degrees -= 180.0f;
  return degrees;
}

// Returns the shift that moves q onto the previous patch. q must already have the tables' size.
// Its spectrum is local and is filtered in place, whereas that of the previous patch arrives
// already filtered.
FourierMellinRegistration::Shift FourierMellinRegistration::EstimateTranslation(
    const PreviousSpectra& previous, const Matrix<float>& q) const {
  const Spectrum f_q = forward_fft_2d(Product(q, *hamming_window_), false);
  MultiplyInPlace(f_q[0], *high_pass_filter_);
  MultiplyInPlace(f_q[1], *high_pass_filter_);
  const Matrix<float> surface = PhaseCorrelation(
      previous.high_passed, previous.high_passed_magnitude, f_q);
  const Peak peak = find_peak(surface);
  const int32_t width = surface.width();
  const int32_t height = surface.height();
  Shift shift{peak.x, peak.y};
  // The surface is periodic, so a peak past the middle is a move the other way: for width 64, 40
  // becomes -24.
  if (shift.x > static_cast<int32_t>(std::floor(width * 0.5))) shift.x -= width;
  if (shift.y > static_cast<int32_t>(std::floor(height * 0.5))) {
    shift.y -= height;
  }
  return shift;
}

// For spectra whose magnitude is not kept, as with the log-polar images.
Matrix<float> FourierMellinRegistration::PhaseCorrelation(const Spectrum& fa,
                                                          const Spectrum& fb) {
  Matrix<float> magnitude_a = NewMatrix(fa[0].width(), fa[0].height(), 0.0f);
  complex_magnitude(fa[0], fa[1], magnitude_a);
  return PhaseCorrelation(fa, magnitude_a, fb);
}

Matrix<float> FourierMellinRegistration::PhaseCorrelation(
    const Spectrum& fa, const Matrix<float>& magnitude_a, const Spectrum& fb) {
  const int32_t width = fa[0].width();
  const int32_t height = fa[0].height();
  // Each step overwrites what the next no longer reads, which keeps the
  // working set of one correlation to three matrices: |fb|, then
  // |fa|·|fb|, then the surface share one; the cross-power spectrum is
  // normalised and inverted in its own two.
  Matrix<float> surface = NewMatrix(width, height, 0.0f);
  complex_magnitude(fb[0], fb[1], surface);
  for (uint64_t k = 0; k < surface.capacity(); ++k) {
    surface.data()[k] = magnitude_a.data()[k] * surface.data()[k];
  }
  // Dividing this product by |fa|·|fb| leaves only the phase difference of each frequency, and its
  // inverse transform peaks at the displacement between the two inputs.
  const Spectrum p = multiply_spectra(fa, fb, true);
  // Unguarded on purpose: a bin of zero magnitude becomes NaN, which the
  // peak search passes over, so a featureless patch registers as no motion.
  const SpectrumKernels& kernels = SpectrumKernelsForThisCpu();
  const int32_t count = width * height;
  if (count > 0) {
    kernels.divide(p[0].data(), surface.data(), count, p[0].data());
    kernels.divide(p[1].data(), surface.data(), count, p[1].data());
  }
  inverse_fft_2d_in_place(p);
  // The denominators in surface are no longer needed once both divisions are done, so it can take
  // the result.
  complex_magnitude(p[0], p[1], surface);
  return surface;
}

// Keeps scales from 2/3 to 3/2. With base 1.05, k = 4 gives 1.216 and 0.823 and both are added; k
// = 10 gives 1.629 and 0.614 and neither is, which makes EstimateCandidates fail.
void FourierMellinRegistration::AddScaleCandidates(int32_t k1, int32_t k2,
                                                   float base,
                                                   std::vector<float>* scales) {
  const float s1 = std::pow(base, static_cast<float>(k1));
  const float s2 = std::pow(base, static_cast<float>(k2));
  const auto in_range = [](float s) { return s >= 0.6666667f && s <= 1.5f; };
  if (in_range(s1)) scales->push_back(s1);
  // At k = 0 both powers are 1; the difference test keeps that scale from being added twice.
  if (std::fabs(s1 - s2) > 1e-5f && in_range(s2)) scales->push_back(s2);
}

void FourierMellinRegistration::RefineScales(const Matrix<float>& a,
                                             const Matrix<float>& b,
                                             std::vector<float>* scales) const {
  // The set merges equal results reached from different starting scales and sorts them ascending.
  // Register favours the later of equal scores, so a tie between scales goes to the larger one.
  std::set<float> refined;
  for (const float s : *scales) {
    // The unrefined scale comes first, so BestScale keeps it on a tie. Around 1 the search reaches
    // 0.15 to either side; for a start of 1.2 it covers 1.15 to 1.25.
    const std::vector<float> trials =
        std::fabs(s - 1.0f) <= 1e-5f
            ? std::vector<float>{s, s + 0.15f, s - 0.15f, s + 0.1f,
                                 s - 0.1f, s + 0.05f, s - 0.05f}
            : std::vector<float>{s, s + 0.05f, s - 0.05f, s + 0.03f,
                                 s - 0.03f, s + 0.01f, s - 0.01f};
    refined.insert(BestScale(a, b, trials));
  }
  scales->assign(refined.begin(), refined.end());
}

float FourierMellinRegistration::BestScale(
    const Matrix<float>& a, const Matrix<float>& b,
    const std::vector<float>& trials) const {
  // This is also the answer when no trial scores above 0.5, even if 1 is not among the trials; a
  // NaN score counts as such a failure.
  float result = 1.0f;
  double best = -DBL_MAX;
  for (const float t : trials) {
    const float inverse = 1.0f / t;
    Matrix<float> q = std::fabs(inverse - 1.0f) > 1e-5f
                          ? resize_bilinear(b, inverse)
                          : Matrix<float>::Clone(b);
    // Made afresh for each trial, since the border painted below depends on that trial's size.
    Matrix<float> a_trial = Matrix<float>::Clone(a);
    if (q.width() < a.width() && q.height() < a.height()) {
      const Size inner{q.width(), q.height()};
      float ox, oy;
      PadCentre(Size{a.width(), a.height()}, inner, &q, &ox, &oy);
      // Both sides carry the same mid-grey border.
      a_trial = NewMatrix(a.width(), a.height(), 0.5f);
      const int32_t x = RoundToInt(ox);
      const int32_t y = RoundToInt(oy);
      // The inner part of a goes back to the place it came from, so it stays aligned with the
      // centred q and the equal borders cannot lower the score.
      paste_region(region_view(a, x, y, inner.width, inner.height), x, y,
                   a_trial);
    } else if (q.width() > a.width() && q.height() > a.height()) {
      CropCentre(Size{a.width(), a.height()}, &q);
    }
    Matrix<float> oa, oq;
    OverlapRegions(a_trial, q, 0, 0, t, &oa, &oq);
    const double score = normalized_cross_correlation(oa, oq);
    // Equal scores keep the earlier trial.
    if (score > best && score > 0.5) {
      best = score;
      result = t;
    }
  }
  return result;
}

// Comparing the width is enough because EstimateCandidates asks for square sizes only.
void FourierMellinRegistration::HammingWindow(Size size) {
  // Kept while the patch size stays, in this instance only.
  if (hamming_window_.get() != nullptr &&
      hamming_window_->width() == size.width) {
    return;
  }
  hamming_window_ = SharedPtr<Matrix<float>>(
      new Matrix<float>(hamming_window_2d(size.width, size.height)),
      delete_object<Matrix<float>>);
}

void FourierMellinRegistration::HighPassFilter(Size size) {
  if (high_pass_filter_.get() != nullptr &&
      high_pass_filter_->width() == size.width &&
      high_pass_filter_->height() == size.height) {
    return;
  }
  high_pass_filter_ = SharedPtr<Matrix<float>>(
      new Matrix<float>(high_pass_filter_2d(size.width, size.height)),
      delete_object<Matrix<float>>);
}

// q has already been moved onto a, so one rectangle serves both. It is chosen to leave out the
// strip that the move left without image content. With side 64 and d = -3, q was moved by 3, so
// the rectangle starts at 3, ends at 63 and has 61 columns.
void FourierMellinRegistration::OverlapRegions(const Matrix<float>& a,
                                               const Matrix<float>& q,
                                               int32_t dx, int32_t dy,
                                               float scale, Matrix<float>* oa,
                                               Matrix<float>* oq) {
  const auto range = [scale](int32_t side, int32_t d, int32_t* first,
                             int32_t* count) {
    // Widened before the sign change, as the negative of the smallest int32_t does not fit in 32
    // bits.
    int64_t start = d > 0 ? 0 : -int64_t{d};
    int64_t end = d > 0 ? int64_t{side} - d : side;
    if (scale > 1.0f) {
      end = start +
            RoundToInt(static_cast<float>(side) * (1.0f / scale)) -
            (d > 0 ? d : 0);
    }
    *first = ClampInt(start, 0, side - 1);
    // last is inclusive and not below *first, so the range holds at least one element before it is
    // limited to q.
    const int32_t last = ClampInt(end, *first, side - 1);
    *count = last - *first + 1;
  };
  int32_t x0, width, y0, height;
  range(a.width(), dx, &x0, &width);
  range(a.height(), dy, &y0, &height);
  // Candidates and trials have A's size; the rectangle never leaves Q.
  width = std::max(std::min(width, q.width() - x0), 0);
  height = std::max(std::min(height, q.height() - y0), 0);
  *oa = CopyRegion(a, x0, y0, width, height);
  *oq = CopyRegion(q, x0, y0, width, height);
}

// Register asks this only when staying in place scored higher. A candidate passes by its own score
// or by being close: 0.40 against 0.42 passes with a tolerance of 0.05, whatever min_score_ is.
bool FourierMellinRegistration::Accept(float best, float identity) const {
  return best > min_score_ || score_tolerance_ > std::fabs(best - identity);
}

// Turns the four corners about the centre and takes their extremes. A 40 x 20 window at scale 1
// and 90 degrees reaches 10 to either side in x and 20 in y.
void FourierMellinRegistration::RotatedWindowBounds(
    int32_t width, int32_t height, float cx, float cy, float scale, float angle,
    float y_offset, float* min_x, float* min_y, float* max_x, float* max_y) {
  const float hx = scale * 0.5f * static_cast<float>(width);
  const float hy = scale * 0.5f * static_cast<float>(height);
  const float a = static_cast<float>(-angle * kDegreesToRadians);
  const float cos_a = std::cos(a);
  const float sin_a = std::sin(a);
  const float corners[4][2] = {{-hx, -hy}, {hx, -hy}, {hx, hy}, {-hx, hy}};
  *min_x = FLT_MAX;
  *min_y = FLT_MAX;
  *max_x = -FLT_MAX;
  *max_y = -FLT_MAX;
  // y_offset is a fraction of the scaled height that moves the centre vertically; Register passes
  // 0.
  const float centre_y =
      cy + static_cast<float>(height) * scale * y_offset;
  for (const auto& corner : corners) {
    const float x = cx + (corner[0] * cos_a - corner[1] * sin_a);
    const float y = centre_y + (corner[0] * sin_a + corner[1] * cos_a);
    *min_x = std::min(*min_x, x);
    *min_y = std::min(*min_y, y);
    *max_x = std::max(*max_x, x);
    *max_y = std::max(*max_y, y);
  }
}

// m must be at least as large as size in both directions, which both callers check; a smaller one
// would give negative offsets. From 80 columns to 64, the copy runs from 8 up to but not including
// 72.
void FourierMellinRegistration::CropCentre(Size size, Matrix<float>* m) {
  const int32_t width = m->width();
  const int32_t height = m->height();
  const int32_t y0 = RoundToInt((height - size.height) * 0.5);
  const int32_t x0 = RoundToInt((width - size.width) * 0.5);
  const int32_t x_end = RoundToInt((width + size.width) * 0.5);
  const int32_t y_end = RoundToInt((height + size.height) * 0.5);
  *m = CopyRegion(*m, x0, y0, x_end - x0, y_end - y0);
}

// inner has to be m's own size. The offsets are handed back already rounded so that BestScale can
// place a at exactly the same spot: 50 inside 64 gives an offset of 7.
void FourierMellinRegistration::PadCentre(Size size, Size inner,
                                          Matrix<float>* m, float* ox,
                                          float* oy) {
  *oy = static_cast<float>(RoundToInt((size.height - inner.height) * 0.5));
  *ox = static_cast<float>(RoundToInt((size.width - inner.width) * 0.5));
  Matrix<float> padded = NewMatrix(size.width, size.height, 0.5f);
  paste_region(*m, RoundToInt(*ox), RoundToInt(*oy), padded);
  *m = padded;
}

}  // namespace velmorra
