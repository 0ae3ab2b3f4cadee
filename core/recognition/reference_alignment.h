// The landmark fit behind template extraction: a weighted similarity between
// the three observed landmarks of a face (left eye, right eye, nose base) and
// the reference landmarks of an extraction stage, answered as three separate
// questions, each with its own weights: how much larger the reference is than
// the face (scale), how far the face is turned against the reference (angle,
// a weighted orthogonal Procrustes fit through a 2x2 singular value
// decomposition), and which image point the reference's origin falls on
// (centre).
//
// Single precision unless a step says double; the float-double crossings are
// part of the result's bits. Pure functions; any thread.
//
// Notation: for points p_i and weights w_i, the weighted centroid is
// c_w = sum w_i p_i / sum w_i and the weighted spread is
// sigma_w = sqrt(sum w_i |p_i - c_w|^2), not divided by the weight sum.
// A caller passes at least as many weights as points.
#ifndef CORE_RECOGNITION_REFERENCE_ALIGNMENT_H_
#define CORE_RECOGNITION_REFERENCE_ALIGNMENT_H_

#include "core/types/array_list.h"
#include "core/types/geometry/polygon.h"
#include "core/types/matrix.h"

namespace velmorra {

// The reference landmarks of one extraction stage and the weights each
// question uses; the four lists run in the order of the observed landmarks.
struct ReferenceAlignment {
  ArrayList<FloatPoint> landmarks;
  ArrayList<float> centering_weights;
  ArrayList<float> scaling_weights;
  ArrayList<float> orientation_weights;
  float input_to_reference_scale = 0.0f;
  FloatPoint positional_offset{0.0f, 0.0f};
};

// sigma_w(reference landmarks) / sigma_w(points) * input_to_reference_scale
// with the scaling weights: the factor taking an image distance to reference
// units.
float AlignmentScale(const ArrayList<FloatPoint>& points,
                     const ReferenceAlignment& ref);

// The face's rotation against the reference, in degrees, in the convention
// of the rotated-patch extraction, fitted with the orientation weights. A
// reflection between the two sets gives the nearest proper rotation.
float AlignmentAngle(const ArrayList<FloatPoint>& points,
                     const ReferenceAlignment& ref);

// The image point of the reference's origin: the centroid of the points
// under the centering weights plus the positional offset, brought to image
// units and turned by the face angle.
FloatPoint AlignmentCenter(const ArrayList<FloatPoint>& points,
                           const ReferenceAlignment& ref);

// sigma_w of the points: the square root of sum w_i |p_i - c_w|^2.
float WeightedSpread(const ArrayList<FloatPoint>& points,
                     const ArrayList<float>& weights);

// (p_i - c_w) / sigma_w for every point, in a new list; empty for an empty
// input.
ArrayList<FloatPoint> NormalizePoints(const ArrayList<FloatPoint>& points,
                                      const ArrayList<float>& weights);

// Eigenvalues and eigenvectors (as the columns of `eigenvectors`, a new 2x2
// matrix over rows and columns 0..1) of the 2x2 matrix `a`, whose element
// (0, 0) is its first row and column. Negative eigenvalues are raised to 0;
// `ascending` orders them from small to large, else from large to small.
void SymmetricEigen2x2(const Matrix<double>& a, bool ascending,
                       double* lambda1, double* lambda2,
                       Matrix<double>* eigenvectors);

// M ~ U diag(S) V^T for a 2x2 float matrix; U and V are new 2x2 matrices over
// rows and columns 0..1.
struct Svd2x2Result {
  Matrix<float> u;
  float s[2] = {0.0f, 0.0f};
  Matrix<float> v;
};
Svd2x2Result Svd2x2(const Matrix<float>& m);

}  // namespace velmorra

#endif  // CORE_RECOGNITION_REFERENCE_ALIGNMENT_H_
