// Finds where a window of the previous frame has gone in the current frame,
// as a similarity transform (scale, rotation in degrees, integer shift).
// Scale and rotation come from the phase correlation of the log-polar
// resampled magnitude spectra of the two patches; the shift from the phase
// correlation of the patches once the current one is brought to the
// previous one's scale and rotation. Every candidate is scored by
// normalised cross-correlation against the previous patch, and the best is
// accepted when it scores at least as well as leaving the window in place,
// or is good enough by itself.
//
// Frames hold grey levels 0..255, indexed from 0. A frame with no row or no
// column registers nothing: Register returns false before reading a pixel.
// An instance keeps its weighting tables and log-polar sample points between
// calls (rebuilt when the patch size changes), so one instance must not be
// used by two threads at once; separate instances share nothing.
#ifndef CORE_VISUAL_TRACKER_FOURIER_MELLIN_REGISTRATION_H_
#define CORE_VISUAL_TRACKER_FOURIER_MELLIN_REGISTRATION_H_

#include <cstdint>
#include <vector>

#include "core/types/matrix.h"
#include "core/types/shared_ptr.h"
#include "core/visual_tracker/registration_kernels.h"
#include "core/visual_tracker/spectral_kernels.h"

namespace velmorra {

class ImageRegistration {
 public:
  ImageRegistration(int32_t margin, int32_t max_patch_size, bool refine_scales,
                    float min_score, float score_tolerance);
  virtual ~ImageRegistration();

  // Registers `window` of `previous` in `current`; on success *new_window is
  // the window in the current frame and *score its correlation.
  virtual bool Register(const Matrix<float>& previous,
                        const Matrix<float>& current, const Rect& window,
                        Rect* new_window, float* score) = 0;

 protected:
  float min_score_;
  float score_tolerance_;
  int32_t margin_;
  int32_t max_patch_size_;
  bool refine_scales_;
  SharedPtr<Matrix<float>> hamming_window_;
  SharedPtr<Matrix<float>> high_pass_filter_;
};

class FourierMellinRegistration : public ImageRegistration {
 public:
  struct Shift {
    int32_t x = 0;
    int32_t y = 0;
  };
  struct Size {
    int32_t width = 0;
    int32_t height = 0;
  };

  FourierMellinRegistration(int32_t margin, int32_t max_patch_size,
                            bool refine_scales, float min_score,
                            float score_tolerance);
  ~FourierMellinRegistration() override;

  bool Register(const Matrix<float>& previous, const Matrix<float>& current,
                const Rect& window, Rect* new_window, float* score) override;

  // The long form: *window is the window in the previous frame on entry and
  // in the current frame on success. On failure: score 0, scale 1, shift
  // (0, 0), the window clamped to the previous frame, the angle as the
  // scale-and-rotation estimate left it.
  bool Register(const Matrix<float>& previous, const Matrix<float>& current,
                bool estimate_scale, bool estimate_rotation,
                bool estimate_translation, Rect* window, float* score,
                float* scale, float* angle, Shift* shift);

  // The re-based copy of m over its centred size.w x size.h.
  static void CropCentre(Size size, Matrix<float>* m);
  // m pasted at the centre of a size.w x size.h matrix of 0.5; the offsets
  // of the paste.
  static void PadCentre(Size size, Size inner, Matrix<float>* m, float* ox,
                        float* oy);

 private:
  struct Candidates {
    std::vector<float> scales;
    std::vector<Shift> shifts;
    std::vector<Matrix<float>> patches;
  };
  // The transform of the previous patch under the Hamming window, which the
  // scale-and-rotation estimate and every translation estimate of one
  // registration start from: raw, and high-passed with its magnitudes.
  struct PreviousSpectra {
    Spectrum windowed;
    Spectrum high_passed;
    Matrix<float> high_passed_magnitude;
  };

  bool IsRegistrable(const Matrix<float>& a, const Matrix<float>& b) const;
  void FitPatchSize(Matrix<float>* a, Matrix<float>* b, float* f_a,
                    float* f_b) const;
  void ApplyMargin(int32_t* x0, int32_t* y0, int32_t* x1, int32_t* y1) const;
  bool EstimateCandidates(const Matrix<float>& a, const Matrix<float>& b,
                          bool estimate_scale, bool estimate_rotation,
                          bool estimate_translation, Candidates* candidates,
                          float* angle);
  PreviousSpectra TransformPrevious(const Matrix<float>& a) const;
  void EstimateScaleRotation(const PreviousSpectra& previous,
                             const Matrix<float>& b,
                             std::vector<float>* scales, float* angle);
  Shift EstimateTranslation(const PreviousSpectra& previous,
                            const Matrix<float>& q) const;
  static Matrix<float> PhaseCorrelation(const Spectrum& fa,
                                        const Spectrum& fb);
  // The same surface with |fa| already known.
  static Matrix<float> PhaseCorrelation(const Spectrum& fa,
                                        const Matrix<float>& magnitude_a,
                                        const Spectrum& fb);
  // The rotation of a log-polar row, in (-90, 90] degrees.
  static float AngleOfRow(int32_t row, int32_t height);
  static void AddScaleCandidates(int32_t k1, int32_t k2, float base,
                                 std::vector<float>* scales);
  void RefineScales(const Matrix<float>& a, const Matrix<float>& b,
                    std::vector<float>* scales) const;
  float BestScale(const Matrix<float>& a, const Matrix<float>& b,
                  const std::vector<float>& trials) const;
  void HammingWindow(Size size);
  void HighPassFilter(Size size);
  static void OverlapRegions(const Matrix<float>& a, const Matrix<float>& q,
                             int32_t dx, int32_t dy, float scale,
                             Matrix<float>* oa, Matrix<float>* oq);
  bool Accept(float best, float identity) const;
  static void RotatedWindowBounds(int32_t width, int32_t height, float cx,
                                  float cy, float scale, float angle,
                                  float y_offset, float* min_x, float* min_y,
                                  float* max_x, float* max_y);

  // The log-polar maps of the last patch side and their sample points.
  int32_t log_polar_side_ = 0;
  float log_polar_base_ = 0.0f;
  Matrix<float> log_polar_x_;
  Matrix<float> log_polar_y_;
  BilinearRemap log_polar_remap_;

  friend class FourierMellinRegistrationPeer;
};

}  // namespace velmorra

#endif  // CORE_VISUAL_TRACKER_FOURIER_MELLIN_REGISTRATION_H_
