/*
 * Derives image geometry and a ranking score from one detection's centre, scale, pose and
 * confidence. GetCorners is the base of the outlines: GetWindowPolygon hands its corners straight
 * to YawAdjustedPolygon, while GetHeadFacePolygon first shrinks and shifts them and relies on
 * their index order until that last step sorts the points. FaceCenterOffset feeds both the head
 * outline and FaceCenterFromHeadWindow, which fixes the centre of the resampled face.
 * ExtractFaceImage takes its source size from the head window or the loose outline, then samples
 * each plane with the same scale and anchor.
 */
#include "core/detection/detected_object.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/detection/models/model_categories.h"
#include "core/general/logging.h"
#include "core/image_transformation/filter/filter.h"
#include "core/image_transformation/filter/low_pass_filters.pb.h"
#include "core/types/matrix.h"

namespace velmorra {
namespace {

// Single-precision constants of the formulas, written as the floats they
// round to so that every build uses the same bits.
constexpr float kOneNinetieth = 0.011111111f;
constexpr float kPi = 3.1415927f;
constexpr float kHalfPi = 1.5707964f;

float Distance(const FloatPoint& a, const FloatPoint& b) {
  const float dx = a.x - b.x;
  const float dy = a.y - b.y;
  return std::sqrt(dx * dx + dy * dy);
}

// t·p + u·q per coordinate.
FloatPoint Blend(float t, const FloatPoint& p, float u, const FloatPoint& q) {
  return FloatPoint{t * p.x + u * q.x, t * p.y + u * q.y};
}

// `distance` along the unit direction (c, s) from `from`.
FloatPoint Along(const FloatPoint& from, float distance, float c, float s) {
  return FloatPoint{from.x + distance * c, from.y + distance * s};
}

// A side length of the face image as a whole number of pixels (rounded
// half away from zero), or -1 when it is not finite, rounds below 1 or
// leaves no room in 32 bits for the extraction's border of 2 on each side.
int32_t WholeSide(float side) {
  // Must come first: NaN fails both range comparisons below and would reach the integer cast,
  // whose result is then undefined.
  if (!std::isfinite(side)) return -1;
  // Worked in double because a float cannot hold the limit 2147483643. A side of 67.5 gives 68,
  // 0.5 gives 1 and 0.4 gives -1.
  const double rounded = std::round(static_cast<double>(side));
  if (rounded < 1.0) return -1;
  if (rounded > static_cast<double>(std::numeric_limits<int32_t>::max() - 4)) {
    return -1;
  }
  return static_cast<int32_t>(rounded);
}

}  // namespace

// Both fields are public, so code that assigns model_name directly leaves the old category in
// place.
void DetectedObject::set_model_name(const std::string& name) {
  category = ModelCategoryFromModelName(name);
  model_name = name;
}

void DetectedObject::set_pose(float yaw, float pitch, float roll) {
  pose_.set_yaw(yaw);
  pose_.set_pitch(pitch);
  pose_.set_roll(roll);
}

FloatPoint DetectedObject::FaceCenterOffset() const {
  const float yaw = pose_.yaw();
  const float roll = pose_.roll();
  // Signed share of a quarter turn: yaw 30 gives q = 1/3 and, in the plain case, kx = -0.2.
  const float q = yaw * kOneNinetieth;
  float kx;
  if (std::fabs(yaw) > 60.0f && std::fabs(roll) > 0.0f) {
    kx = -q * 0.3f;
  } else if ((yaw > 50.0f && roll < 0.0f) || (yaw < -50.0f && roll > 0.0f)) {
    // Reached only for |yaw| above 50 and up to 60, since a larger yaw with any roll was taken
    // above. t runs from 0 to 9, which moves the factor from -0.6 to -0.3. Yaw 55 with roll -10
    // gives min(15, 19) - 10 = 5, a factor of about -0.433.
    double t = std::min(static_cast<double>(std::fabs(yaw)) - 50.0 +
                            static_cast<double>(std::fabs(roll)),
                        19.0) -
               10.0;
    if (t < 0.0) t = 0.0;
    kx = q * (static_cast<float>(t * 0.03333333333333333) - 0.6f);
  } else {
    kx = -q * 0.6f;
  }
  return FloatPoint{kx, 0.05f};
}

FloatPoint DetectedObject::FaceCenterFromHeadWindow() const {
  const FloatPoint k = FaceCenterOffset();
  const float s = scale_factor;
  const float width = static_cast<float>(kHeadWindowSize.width);
  const float height = static_cast<float>(kHeadWindowSize.height);
  // The row uses its own 0.05 instead of k.y, so a change to the vertical fraction in
  // FaceCenterOffset has to be made here too.
  return FloatPoint{std::fmaf(width * s, k.x, x),
                    std::fmaf(s * 0.05f, height, y)};
}

float DetectedObject::SelectionScore(bool use_yaw_limit, float max_abs_yaw,
                                     float min_level, float size_weight,
                                     float min_confidence,
                                     float confidence_weight,
                                     float confidence_offset) const {
  // Each test is written as "not passed", so that a NaN on either side
  // makes the detection ineligible.
  if (use_yaw_limit && !(std::fabs(pose_.yaw()) < max_abs_yaw)) return -1.0f;
  // The double factor is 1 / ln 2, which turns the natural logarithm into log2: scale 2 gives
  // level 4. Scale 0 gives minus infinity and a negative scale NaN, and neither reaches a finite
  // min_level.
  const float level = static_cast<float>(
      static_cast<double>(4.0f * std::log(scale_factor)) *
      1.4426950408889634);
  if (!(level >= min_level)) return -1.0f;
  const float c = confidence_offset + confidence;
  if (!(c >= min_confidence)) return -1.0f;
  // The size term is 1 at min_level and doubles with each doubling of the scale; the confidence
  // term is 1 at min_confidence. With scale 2 and min_level 2 the size term is 2^0.5, about 1.414,
  // before weighting.
  return std::pow(2.0f, (level - min_level) * 0.25f) * size_weight +
         ((1.0f - min_confidence) + c) * confidence_weight;
}

Polygon DetectedObject::GetCorners(int32_t width, int32_t height) const {
  CHECK_EQ(pose_.pitch(), 0.0f);
  const float s = scale_factor;
  const float a = static_cast<float>(width) * s * 0.5f;
  const float b = static_cast<float>(height) * s * 0.5f;
  // Degrees to radians with the sign reversed. Roll 90 gives cos 0 and sin -1, so the local point
  // (u, v) lands at (v, -u).
  const double phi =
      static_cast<double>(-(pose_.roll() * kPi)) * 0.005555555555555556;
  const float c = static_cast<float>(std::cos(phi));
  const float sn = static_cast<float>(std::sin(phi));
  const float local[4][2] = {{-a, -b}, {a, -b}, {a, b}, {-a, b}};
  Polygon corners;
  corners.reserve(4);
  for (const auto& uv : local) {
    const float u = uv[0];
    const float v = uv[1];
    corners.push_back(
        FloatPoint{x + c * u - sn * v, y + c * v + sn * u});
  }
  return corners;
}

Polygon DetectedObject::YawAdjustedPolygon(const Polygon& corners, float yaw,
                                           float blend) const {
  const float abs_yaw = std::fabs(yaw);
  // A NaN yaw satisfies none of the weight cases below: it keeps the
  // window as it is.
  if (blend < 0.0f || (blend <= 2.0f && blend * 0.5f < 0.001f) ||
      abs_yaw < 5.0f || std::isnan(yaw) || corners.size() != 4) {
    // Even an unadjusted outline is sorted, so callers get the same point order on both paths. The
    // copy leaves the caller's corners untouched.
    Polygon ordered = corners;
    order_polygon_by_angle(&ordered);
    return ordered;
  }
  // Share of the width by which the corners move at full strength; blends above 2 count as 2.
  const float b = blend <= 2.0f ? blend * 0.5f : 1.0f;
  float t;
  if (abs_yaw >= 75.0f) {
    t = 1.0f;
  } else if (abs_yaw == 5.0f) {
    t = 0.0f;
  } else {
    // Strength of the adjustment, rising from 0 at 5 degrees to 1 at 75. The root makes it grow
    // quickly at first: yaw 40 is halfway but gives about 0.71.
    t = std::sqrt(static_cast<float>(
        static_cast<double>(abs_yaw - 5.0f) * (1.0 / 70.0)));
  }
  const float u = 1.0f - t;

  const FloatPoint& p0 = corners[0];
  const FloatPoint& p1 = corners[1];
  const FloatPoint& p2 = corners[2];
  const FloatPoint& p3 = corners[3];
  // Direction of the top edge, so that the pushed-out point follows a rolled window instead of the
  // image's columns.
  const float theta = std::atan2(p1.y - p0.y, p1.x - p0.x);
  const float c = std::cos(theta);
  const float s = std::sin(theta);
  const float w = Distance(p1, p0);
  const FloatPoint m{(p1.x + p3.x) * 0.5f, (p1.y + p3.y) * 0.5f};
  // Distance from the centre to the fully pushed-out point. Half a width is the side itself, so b
  // = 1 puts the point 1.5 widths out.
  const float k = static_cast<float>(static_cast<double>(w) *
                                     (static_cast<double>(b) + 0.5));
  const float half_w = w / 2.0f;

  Polygon adjusted;
  adjusted.reserve(5);
  if (yaw >= 0.0f) {
    // The left corners stay. With width 10, b = 0.5 and t = 0.71, the right corners move in from
    // 10 to about 6.5 and the middle goes out to about 13.5.
    adjusted.push_back(p0);
    adjusted.push_back(Blend(t, Blend(b, p0, 1.0f - b, p1), u, p1));
    adjusted.push_back(Blend(t, Along(m, k, c, s), u, Along(m, half_w, c, s)));
    adjusted.push_back(Blend(t, Blend(b, p3, 1.0f - b, p2), u, p2));
    adjusted.push_back(p3);
  } else {
    // Mirror image of the case above: the weights of the two ends are swapped and the middle point
    // lies at negative distances.
    adjusted.push_back(Blend(t, Blend(1.0f - b, p0, b, p1), u, p0));
    adjusted.push_back(p1);
    adjusted.push_back(p2);
    adjusted.push_back(Blend(t, Blend(1.0f - b, p3, b, p2), u, p3));
    adjusted.push_back(
        Blend(t, Along(m, -k, c, s), u, Along(m, -half_w, c, s)));
  }
  order_polygon_by_angle(&adjusted);
  return adjusted;
}

Polygon DetectedObject::GetWindowPolygon(float blend) const {
  return YawAdjustedPolygon(GetCorners(24, 32), pose_.yaw(), blend);
}

Polygon DetectedObject::GetHeadFacePolygon(bool tight, float blend) const {
  Polygon p = GetCorners(kHeadWindowSize.width, kHeadWindowSize.height);
  // A copy, so the extra 0.1 added for a tight outline stays local to this call.
  FloatPoint k = FaceCenterOffset();
  float f = 0.95f;
  double g = 0.0;
  if (tight) {
    if (std::fabs(pose_.yaw()) > 18.0f) {
      f = 0.7f;
      g = -0.050000011920928955;
    } else {
      f = 0.8f;
      g = -0.19999998807907104;
    }
    k.y += 0.1f;
  }

  // Shrink about the centroid.
  const FloatPoint m{(p[0].x + p[1].x + p[2].x + p[3].x) / 4.0f,
                     (p[0].y + p[1].y + p[2].y + p[3].y) / 4.0f};
  // The centroid is fixed before the loop. Recomputing it from corners already moved would skew
  // the later ones.
  for (FloatPoint& corner : p) {
    const float alpha = std::atan2(corner.y - m.y, corner.x - m.x);
    const float r = f * Distance(corner, m);
    corner = FloatPoint{m.x + r * std::cos(alpha), m.y + r * std::sin(alpha)};
  }

  // Shorten the left and right sides, each about its own middle.
  const float hl = Distance(p[0], p[3]);
  const float hr = Distance(p[2], p[1]);
  // Change in side length, zero for the loose outline. Each end of a side moves by half of it: for
  // a tight frontal window 32 high, delta is -6.4, nl is 28.8 and the final side is 25.6.
  const float delta =
      static_cast<float>(static_cast<double>((hl + hr) * 0.5f) * g);
  const float nl = static_cast<float>(static_cast<double>(hl) +
                                      static_cast<double>(delta) * 0.5);
  const float nr = static_cast<float>(static_cast<double>(hr) +
                                      static_cast<double>(delta) * 0.5);
  const float alpha_l = std::atan2(p[0].y - p[3].y, p[0].x - p[3].x);
  const float alpha_r = std::atan2(p[1].y - p[2].y, p[1].x - p[2].x);
  Polygon q(4);
  // Each new end is measured from the opposite old end, so the side shrinks from both ends and
  // keeps its middle. The four reads come from p, which must not be overwritten here.
  q[0] = Along(p[3], nl, std::cos(alpha_l), std::sin(alpha_l));
  q[3] = Along(p[0], nl, std::cos(alpha_l + kPi), std::sin(alpha_l + kPi));
  q[1] = Along(p[2], nr, std::cos(alpha_r), std::sin(alpha_r));
  q[2] = Along(p[1], nr, std::cos(alpha_r + kPi), std::sin(alpha_r + kPi));

  // Move to the face centre along the window's own axes.
  const float vy = k.y * 0.5f * (Distance(q[2], q[1]) + Distance(q[3], q[0]));
  const float vx = k.x * 0.5f * (Distance(q[1], q[0]) + Distance(q[3], q[2]));
  // For an unrolled window the left side points up at -90 degrees, so beta is -180 and the move
  // comes out negated. Subtracting it below therefore shifts the outline by +vx and +vy; the two
  // signs belong together.
  const float beta = std::atan2(q[0].y - q[3].y, q[0].x - q[3].x) - kHalfPi;
  const float cb = std::cos(beta);
  const float sb = std::sin(beta);
  const float move_x = vx * cb - vy * sb;
  const float move_y = vx * sb + vy * cb;
  for (FloatPoint& point : q) {
    point.x -= move_x;
    point.y -= move_y;
  }
  return YawAdjustedPolygon(q, pose_.yaw(), blend);
}

BytePlanes DetectedObject::ExtractFaceImage(const BytePlanes& planes,
                                            bool use_head_window,
                                            int32_t width, int32_t height,
                                            float margin) const {
  // Needed here as well, because the head-window path never goes through GetCorners.
  CHECK_EQ(pose_.pitch(), 0.0f);
  float source_width;
  float source_height;
  float angle;
  if (use_head_window) {
    source_width = static_cast<float>(kHeadWindowSize.width) * scale_factor;
    source_height = static_cast<float>(kHeadWindowSize.height) * scale_factor;
    angle = -pose_.roll();
  } else {
    // The negative blend switches off the yaw adjustment, leaving four corners to bound.
    const Polygon outline = GetHeadFacePolygon(false, -1.0f);
    source_width = -1.0f;
    source_height = -1.0f;
    if (!outline.empty()) {
      float min_x = outline[0].x, max_x = outline[0].x;
      float min_y = outline[0].y, max_y = outline[0].y;
      for (const FloatPoint& point : outline) {
        min_x = std::min(min_x, point.x);
        max_x = std::max(max_x, point.x);
        min_y = std::min(min_y, point.y);
        max_y = std::max(max_y, point.y);
      }
      // Counts pixels with both ends included: a 57 x 76 outline becomes 58 x 77.
      source_width = (max_x + 1.0f) - min_x;
      source_height = (max_y + 1.0f) - min_y;
    }
    angle = 0.0f;
  }
  const double grow = 1.0 + static_cast<double>(margin);
  const float grown_width =
      static_cast<float>(static_cast<double>(source_width) * grow);
  const float grown_height =
      static_cast<float>(static_cast<double>(source_height) * grow);
  const FloatPoint centre = FaceCenterFromHeadWindow();

  float sx = 1.0f;
  float sy = 1.0f;
  float output_width = grown_width;
  float output_height = grown_height;
  // With both sides requested the axes scale independently, so the face may be stretched. With
  // one, both axes share its scale: width 128 from a 33.75 x 45 source gives 170.67 rows.
  if (width > 0 && height > 0) {
    sx = static_cast<float>(width) / grown_width;
    sy = static_cast<float>(height) / grown_height;
    output_width = static_cast<float>(width);
    output_height = static_cast<float>(height);
  } else if (width > 0) {
    sx = sy = static_cast<float>(width) / grown_width;
    output_width = static_cast<float>(width);
    output_height = grown_height * sx;
  } else if (height > 0) {
    sx = sy = static_cast<float>(height) / grown_height;
    output_width = grown_width * sy;
    output_height = static_cast<float>(height);
  }
  // Middle of the output in pixel-centre coordinates, 63.5 for 128 columns. It uses the side
  // before rounding, so 170.67 rows give about 84.8, not 85.
  const FloatPoint anchor{
      static_cast<float>((static_cast<double>(output_width) - 1.0) * 0.5),
      static_cast<float>((static_cast<double>(output_height) - 1.0) * 0.5)};
  const int32_t wi = WholeSide(output_width);
  const int32_t hi = WholeSide(output_height);

  BytePlanes face = BytePlanes::Create(planes.size());
  // Each bordered plane must also be addressable with 32-bit counts: a
  // scale that asks for more (no search or tracker makes one) would only
  // fail to allocate.
  if (wi < 0 || hi < 0 ||
      (int64_t{wi} + 4) * (int64_t{hi} + 4) >
          std::numeric_limits<int32_t>::max()) {
    for (int32_t i = 0; i < planes.size(); ++i) {
      face.PushBack(Matrix<uint8_t>(Rect{0, 0, 0, 0}));
    }
    return face;
  }
  const LowPassFilterPair filters(proto::kVariance0_50, proto::kVariance0_25);
  const FloatPoint scale{sx, sy};
  const FloatPoint offset{0.0f, 0.0f};
  for (int32_t i = 0; i < planes.size(); ++i) {
    // The origin of -2 keeps pixel (0, 0) of the face at (0, 0), so the anchor needs no shift for
    // the border.
    Matrix<uint8_t> bordered(Rect{-2, -2, wi + 4, hi + 4});
    filters.ExtractRotatedScaledPatchByte(planes[i], centre, scale, anchor,
                                          offset, &bordered, angle);
    Matrix<uint8_t> inner;
    inner.RegionView(bordered, Rect{0, 0, wi, hi});
    // Cloning the inner region leaves the border behind and gives the result pixels that do not
    // depend on bordered, which ends with this pass.
    face.PushBack(Matrix<uint8_t>::Clone(inner));
  }
  return face;
}

}  // namespace velmorra
