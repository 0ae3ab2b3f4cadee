// The motion model of a track: seven quadratic trajectory fits, one per
// coordinate of the tracked face (centre x, centre y, log-scale s and four
// orientation coordinates), each a recursive weighted least-squares fit of
// p(t) = c0 + c1 t + c2 t^2 with t in frames relative to the newest frame.
// Older information fades by a per-coordinate decay at every frame, so an
// observation counts with weight w * decay^k after k later updates or
// coasted frames. No history is kept: three rows of a reduced system
// summarise it, and every update is a fixed 4 x 3 Householder reduction.
//
// All arithmetic is single precision; the only fused multiply-adds are the
// two of Evaluate, so that every platform gives the same bits. Weights must
// be positive (the tracker's offset confidences are). Copies made with
// CopyFrom share the arrays of the fits they were copied from. A model is
// used on one thread.
#ifndef CORE_TRACKING_LATTICE_MOTION_MODEL_H_
#define CORE_TRACKING_LATTICE_MOTION_MODEL_H_

#include <cstdint>

#include "core/types/matrix.h"
#include "core/types/shared_ptr.h"

namespace velmorra {

// The log-scale value 4 * log2(scale) of a detection's scale factor, as the
// tracker computes it everywhere: logf(scale) * 4 in single precision, then
// times 1/ln 2 in double precision, rounded to single precision.
float LogScale(float scale);

class CoordinateFit {
 public:
  // Allocates the three arrays, contents unset: Reset before any other use.
  CoordinateFit();

  // Three pseudo-observations of `value` at t = 0, -1 and -2, each of
  // `weight`; the coefficients become (value, 0, 0).
  void Reset(float value, float weight);
  // c0 + t (c1 + t c2), each step fused.
  float Evaluate(float t) const;
  // Moves the time origin one frame later and fades the system by `decay`;
  // the coefficients are left as they are.
  void Advance(float decay);
  // Adds an observation at t = 0 after moving the time origin one frame
  // later, refits the coefficients and fades the system by `decay`.
  void AddSample(float value, float weight, float decay);
  // Householder reduction of the 4 x 3 system (m, b), back substitution
  // into the coefficients, then the top three rows times `decay` become the
  // factor and its right-hand side (the fourth row is dropped). m and b are
  // overwritten.
  void Solve(float m[4][3], float b[4], float decay);
  // Shares the three arrays of `other`.
  void CopyFrom(const CoordinateFit& other);

  // c0, c1 and c2 (the elements may be written: a coast moves c0).
  const SharedArray<float>& coefficients() const { return coefficients_; }
  const SharedArray<float>& rhs() const { return rhs_; }
  // 3 x 3, rows and columns 0 to 2; column k multiplies c_k.
  const Matrix<float>& factor() const { return factor_; }

 private:
  SharedArray<float> coefficients_;
  SharedArray<float> rhs_;
  Matrix<float> factor_;
};

class MotionModel {
 public:
  enum FitIndex {
    kX = 0,
    kY = 1,
    kScale = 2,
    kOrientation1 = 3,
    kFitCount = 7,
  };

  // Without `orientation` the four orientation fits are neither read nor
  // written by any of these.
  void Reset(bool orientation, float x, float y, float s, float o1, float o2,
             float o3, float o4, float weight);
  void AddObservation(bool orientation, float x, float y, float s, float o1,
                      float o2, float o3, float o4, float weight,
                      float position_decay, float scale_decay,
                      float orientation_decay);
  // A frame without an observation: each fit's c0 moves to its value at
  // `dt` while c1 and c2 keep the old time origin (the tracker's prediction
  // after a coast thus differs slightly from a refit), then the fit is
  // advanced. latest_weight is kept.
  void Coast(bool orientation, float position_decay, float scale_decay,
             float orientation_decay, float dt);
  // track_confidence: the mean |det(factor)| of the x, y and s fits, or,
  // with orientation, the mean over x, y, s and the orientation fits taken
  // together as one group by their own mean.
  void UpdateTrackConfidence(bool orientation);
  // Shares the fits' arrays and copies the two values.
  void CopyFrom(const MotionModel& other);

  const CoordinateFit& fit(int index) const { return fits_[index]; }
  // The weight of the latest observation given to Reset or AddObservation.
  float latest_weight() const { return latest_weight_; }
  float track_confidence() const { return track_confidence_; }

 private:
  CoordinateFit fits_[kFitCount];
  float latest_weight_ = 0.0f;
  float track_confidence_ = 0.0f;
};

}  // namespace velmorra

#endif  // CORE_TRACKING_LATTICE_MOTION_MODEL_H_
