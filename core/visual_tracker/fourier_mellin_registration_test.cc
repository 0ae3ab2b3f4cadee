/*
 * Checks window registration against synthetic frames whose motion is known: a textured frame is
 * made twice, the second time shifted, scaled or turned, and the reported window, score, scale and
 * angle are compared with what was put in. Most tests go through RegisterLong, which builds a new
 * registration per call and collects every output in an Outcome. The parameterised tests repeat
 * for each window side, while the plain ones cover flat and empty frames, clamping, the short form
 * and reuse of one instance. The last tests call individual steps through a peer class, without a
 * full registration.
 */
#include "core/visual_tracker/fourier_mellin_registration.h"

#include <cfloat>
#include <cmath>

#include <vector>

#include "core/visual_tracker/registration_kernels.h"
#include "gtest/gtest.h"
#include "testing/registration_pattern_writer.h"

namespace velmorra {
namespace {

using testing::ConstantFrame;
using testing::PatternMotion;
using testing::TexturedFrame;

// Leaves a wide margin around the centred windows: a side of 64 starts at 68 and ends at 131, so a
// shift by a quarter of the side (16) still lands well inside the frame.
constexpr int32_t kFrameSide = 200;

// The tracker's settings.
FourierMellinRegistration TrackerRegistration() {
  return FourierMellinRegistration(0, 64, true, 0.5f, 0.25f);
}

// The -1 defaults are values the tests never expect, so an output that Register leaves unwritten
// shows up as a mismatch. On failure, for example, the score must be 0 and the scale 1, not merely
// untouched.
struct Outcome {
  bool registered = false;
  Rect window;
  float score = -1.0f;
  float scale = -1.0f;
  float angle = -1.0f;
  FourierMellinRegistration::Shift shift;
};

// The window is both input and output of the long form, so it is copied into the outcome first and
// the caller's window stays available for comparison. The registration lives for this one call, so
// no table kept from an earlier patch size can influence the result; the kept-tables test relies
// on that for its reference values.
Outcome RegisterLong(const Matrix<float>& previous, const Matrix<float>& current,
                     const Rect& window) {
  FourierMellinRegistration registration = TrackerRegistration();
  Outcome out;
  out.window = window;
  out.registered =
      registration.Register(previous, current, true, true, true, &out.window,
                            &out.score, &out.scale, &out.angle, &out.shift);
  return out;
}

// A side x side window centred in the frame.
Rect CentredWindow(int32_t side) {
  // For an even side the centre falls exactly on 100: side 32 gives first = 84 and 84 + 16 = 100.
  // An odd side would be half a pixel off because the division truncates.
  const int32_t first = (kFrameSide - side) / 2;
  return Rect{first, first, side, side};
}

float WindowCentreX(const Rect& w) { return w.x + w.width * 0.5f; }
float WindowCentreY(const Rect& w) { return w.y + w.height * 0.5f; }

// The registration's rounding of a trial scale for a side-n patch.
float EffectiveScale(int32_t n, float s) {
  // Example for n = 32, s = 1.05: floor(30.48) - 1 = 29, and 31 / 29 is about 1.069, so the scale
  // really applied is off by about 0.019. The tests add this difference to their tolerances. The
  // scale must be small enough that floor(n / s) exceeds 1, or the divisor is not positive.
  return static_cast<float>(n - 1) /
         (std::floor(static_cast<float>(n) / s) - 1.0f);
}

class RegistrationBySide : public ::testing::TestWithParam<int32_t> {};

// Compared exactly, without a tolerance: two equal frames must not pick up even a rounding trace
// in scale, angle or score.
TEST_P(RegistrationBySide, IdenticalFramesRegisterAsNoMotion) {
  const int32_t side = GetParam();
  const Matrix<float> frame = TexturedFrame(kFrameSide, kFrameSide, 7);
  const Rect window = CentredWindow(side);
  const Outcome out = RegisterLong(frame, frame, window);
  ASSERT_TRUE(out.registered);
  EXPECT_EQ(out.scale, 1.0f);
  EXPECT_EQ(out.angle, 0.0f);
  EXPECT_EQ(out.shift.x, 0);
  EXPECT_EQ(out.shift.y, 0);
  EXPECT_EQ(out.score, 1.0f);
  EXPECT_EQ(out.window, window);
}

TEST_P(RegistrationBySide, IntegerShiftsMoveTheWindow) {
  const int32_t side = GetParam();
  // Ties the larger shifts to the window: 8 pixels at side 32 and 16 at side 64, so three quarters
  // of the side still overlap along a shifted axis.
  const int32_t q = side / 4;
  const Rect window = CentredWindow(side);
  const Matrix<float> previous = TexturedFrame(kFrameSide, kFrameSide, 11);
  // Only the first entry names its type; the element type of the list is deduced from it and the
  // bare braces after it depend on that.
  for (const auto& d : {std::pair<int, int>{1, 0}, {0, -1}, {3, 2}, {-q, q},
                        {q, -3}, {-5, -q}}) {
    SCOPED_TRACE(::testing::Message() << "shift " << d.first << ", " << d.second);
    PatternMotion motion;
    motion.dx = static_cast<float>(d.first);
    motion.dy = static_cast<float>(d.second);
    // The generator gets the same third argument, 11, as for the previous frame, so the motion is
    // the only difference between the two calls. The later motion tests pair their frames in the
    // same way.
    const Matrix<float> current = TexturedFrame(kFrameSide, kFrameSide, 11, motion);
    const Outcome out = RegisterLong(previous, current, window);
    ASSERT_TRUE(out.registered);
    // The centre, since a refined scale may resize the window.
    EXPECT_NEAR(WindowCentreX(out.window) - WindowCentreX(window), d.first, 1.0f);
    EXPECT_NEAR(WindowCentreY(out.window) - WindowCentreY(window), d.second, 1.0f);
    // The refinement around 1 tries 1 +- 0.05, which the effective-scale
    // rounding then moves.
    EXPECT_NEAR(out.scale, 1.0f,
                0.05f + std::fabs(EffectiveScale(side, 1.05f) - 1.05f));
  }
}

TEST_P(RegistrationBySide, ScalesAreFoundWithinTheRefinementStep) {
  const int32_t side = GetParam();
  const Rect window = CentredWindow(side);
  const Matrix<float> previous = TexturedFrame(kFrameSide, kFrameSide, 5);
  for (const float s : {0.8f, 0.86f, 0.94f, 1.061f, 1.1f, 1.2f, 1.27f, 1.4f}) {
    SCOPED_TRACE(::testing::Message() << "scale " << s);
    PatternMotion motion;
    motion.scale = s;
    // Scaling about the window's own centre leaves that point fixed, so any movement of the centre
    // found below is error of the registration and not part of the motion.
    motion.cx = WindowCentreX(window);
    motion.cy = WindowCentreY(window);
    const Matrix<float> current =
        TexturedFrame(kFrameSide, kFrameSide, 5, motion);
    const Outcome out = RegisterLong(previous, current, window);
    ASSERT_TRUE(out.registered);
    // The listed scale closest to 1 is 0.94, which is 0.06 away, so 0.01 applies to all of them; a
    // scale added nearer to 1 would get the wider step. With side 32 and s = 1.4 the effective
    // scale is 31 / 21, about 1.476, and the whole tolerance comes to 0.05 + 0.01 + 0.076 = 0.136.
    const float step = std::fabs(s - 1.0f) < 0.05f ? 0.05f : 0.01f;
    EXPECT_NEAR(out.scale, s,
                0.05f + step + std::fabs(EffectiveScale(side, s) - s));
    EXPECT_NEAR(WindowCentreX(out.window), motion.cx, 1.5f);
    EXPECT_NEAR(WindowCentreY(out.window), motion.cy, 1.5f);
  }
}

TEST_P(RegistrationBySide, RotationsAreFoundWithinOneAngleStep) {
  const int32_t side = GetParam();
  // A half turn is spread over as many rows as the patch has, as in AngleOfRow: 5.625 degrees per
  // row at side 32 and 2.8125 at side 64.
  const float step = 180.0f / side;
  const Rect window = CentredWindow(side);
  const Matrix<float> previous = TexturedFrame(kFrameSide, kFrameSide, 3);
  // On the grid (whole steps) and off it, both signs.
  for (const float degrees : {step, -step, 4.0f, -4.5f, 7.0f, -8.0f}) {
    SCOPED_TRACE(::testing::Message() << "degrees " << degrees);
    PatternMotion motion;
    motion.degrees = degrees;
    motion.cx = WindowCentreX(window);
    motion.cy = WindowCentreY(window);
    const Matrix<float> current =
        TexturedFrame(kFrameSide, kFrameSide, 3, motion);
    const Outcome out = RegisterLong(previous, current, window);
    ASSERT_TRUE(out.registered);
    // The reported angle has the opposite sign to the pattern's rotation. A tolerance of one step
    // accepts either neighbouring row for an angle between two: 4 degrees at side 64 lies between
    // 2.8125 and 5.625.
    EXPECT_NEAR(out.angle, -degrees, step);
    EXPECT_GT(out.score, 0.5f);
    // The rotation is about the patch's first element and the translation
    // estimate takes most of the offset back out: the centre stays within
    // side / 16 pixels of the pattern's (2 at 32, 4 at 64 for up to 8
    // degrees).
    EXPECT_LE(std::fabs(WindowCentreX(out.window) - motion.cx), side / 16.0f);
    EXPECT_LE(std::fabs(WindowCentreY(out.window) - motion.cy), side / 16.0f);
  }
}

TEST_P(RegistrationBySide, ScalesBeyondTheRangeFailWithTheFailureOutputs) {
  const int32_t side = GetParam();
  const Rect window = CentredWindow(side);
  const Matrix<float> previous = TexturedFrame(kFrameSide, kFrameSide, 5);
  // Both lie well outside the scales of the test above, which run from 0.8 to 1.4.
  for (const float s : {0.55f, 2.0f}) {
    SCOPED_TRACE(::testing::Message() << "scale " << s);
    PatternMotion motion;
    motion.scale = s;
    motion.cx = WindowCentreX(window);
    motion.cy = WindowCentreY(window);
    const Outcome out = RegisterLong(
        previous, TexturedFrame(kFrameSide, kFrameSide, 5, motion), window);
    // A plain expectation and not an assertion, because the outputs are defined on failure too and
    // are checked whatever this line finds.
    EXPECT_FALSE(out.registered);
    EXPECT_EQ(out.score, 0.0f);
    EXPECT_EQ(out.scale, 1.0f);
    EXPECT_EQ(out.shift.x, 0);
    EXPECT_EQ(out.shift.y, 0);
    EXPECT_EQ(out.window, window);
    // The angle has no fixed value in this failure and need only be finite, whereas the
    // empty-frame test requires exactly 0.
    EXPECT_TRUE(std::isfinite(out.angle));
  }
}

// Runs each parameterised test once per side. A further side has to fit the 200-pixel frame
// together with shifts of a quarter of its length.
INSTANTIATE_TEST_SUITE_P(Windows, RegistrationBySide,
                         ::testing::Values(32, 64));

// A featureless patch has a zero-magnitude spectrum bin, so the phase
// correlation turns into NaN and its peak stays at no motion; every
// correlation is 0, which is not below the identity score 0.
TEST(FourierMellinRegistration, FeaturelessPatchesSucceedWithScoreZero) {
  const Rect window{20, 20, 32, 32};
  const struct {
    const char* name;
    Matrix<float> previous, current;
  } cases[] = {
      {"black", ConstantFrame(100, 100, 0.0f), ConstantFrame(100, 100, 0.0f)},
      {"constant", ConstantFrame(100, 100, 77.0f),
       ConstantFrame(100, 100, 77.0f)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = RegisterLong(c.previous, c.current, window);
    ASSERT_TRUE(out.registered);
    EXPECT_EQ(out.score, 0.0f);
    EXPECT_TRUE(std::isfinite(out.scale));
    EXPECT_TRUE(std::isfinite(out.angle));
    // The window may differ from the one given, but it has to keep at least one pixel and end
    // within the 100 x 100 frame.
    EXPECT_GE(out.window.width, 1);
    EXPECT_GE(out.window.height, 1);
    EXPECT_LE(out.window.x + out.window.width, 100);
    EXPECT_LE(out.window.y + out.window.height, 100);
  }
}

// No pixel of an empty frame is read (ASan sees any attempt): both forms
// fail with the failure outputs and leave the window as given.
TEST(FourierMellinRegistration, EmptyFramesFailBeforeReadingAPixel) {
  const Matrix<float> frame = TexturedFrame(40, 40, 1);
  const Rect window{3, 4, 16, 16};
  const struct {
    const char* name;
    Matrix<float> previous, current;
  } cases[] = {
      {"0 x 0 previous", ConstantFrame(0, 0, 0.0f), frame},
      {"0 x 0 current", frame, ConstantFrame(0, 0, 0.0f)},
      {"0 wide", ConstantFrame(0, 5, 0.0f), frame},
      {"0 high current", frame, ConstantFrame(5, 0, 0.0f)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = RegisterLong(c.previous, c.current, window);
    EXPECT_FALSE(out.registered);
    EXPECT_EQ(out.score, 0.0f);
    EXPECT_EQ(out.scale, 1.0f);
    EXPECT_EQ(out.angle, 0.0f);
    EXPECT_EQ(out.shift.x, 0);
    EXPECT_EQ(out.shift.y, 0);
    EXPECT_EQ(out.window, window);

    FourierMellinRegistration registration = TrackerRegistration();
    // The short form writes to a separate rectangle. Starting it at -9 shows that a failed call
    // still copies the given window into it.
    Rect moved{-9, -9, -9, -9};
    float score = -1.0f;
    EXPECT_FALSE(registration.Register(c.previous, c.current, window, &moved,
                                       &score));
    EXPECT_EQ(score, 0.0f);
    EXPECT_EQ(moved, window);
  }
}

TEST(FourierMellinRegistration, WindowsAreClampedToThePreviousFrame) {
  // The width comes first: 48 columns and 40 rows, so the last column is 47. A window from 30 with
  // width 32 would end at 62 and is cut to 48 - 30 = 18; one from -10 with width 20 keeps the 10
  // columns from 0 to 9.
  const Matrix<float> frame = TexturedFrame(48, 40, 9);
  const struct {
    Rect window, clamped;
  } cases[] = {
      // Past the right edge: shortened to end at the last column.
      {{30, 5, 32, 16}, {30, 5, 18, 16}},
      // Starting beyond the edge: one column wide at the last column.
      {{60, 5, 16, 16}, {47, 5, 1, 16}},
      // Starting above and left of the frame.
      {{-10, -4, 20, 12}, {0, 0, 10, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.window.x << ", " << c.window.y);
    // Identical frames succeed and return the clamped window.
    const Outcome out = RegisterLong(frame, frame, c.window);
    ASSERT_TRUE(out.registered);
    EXPECT_EQ(out.window, c.clamped);
    EXPECT_EQ(out.scale, 1.0f);
  }
}

TEST(FourierMellinRegistration, ShortFormGivesTheLongFormsWindowAndScore) {
  const Rect window{60, 50, 64, 64};
  const Matrix<float> previous = TexturedFrame(kFrameSide, kFrameSide, 4);
  PatternMotion motion;
  motion.dx = 4.0f;
  motion.dy = -2.0f;
  const Matrix<float> current =
      TexturedFrame(kFrameSide, kFrameSide, 4, motion);
  const Outcome out = RegisterLong(previous, current, window);
  // A second instance with the same settings, so the two forms start from equal state and exact
  // equality can be asked for.
  FourierMellinRegistration registration = TrackerRegistration();
  Rect moved;
  float score = -1.0f;
  ASSERT_TRUE(registration.Register(previous, current, window, &moved, &score));
  EXPECT_EQ(moved, out.window);
  EXPECT_EQ(score, out.score);
}

// The weighting tables and log-polar sample points are kept per patch size;
// registering other sizes in between must not change a result.
TEST(FourierMellinRegistration, KeptTablesGiveWhatAFreshInstanceGives) {
  const Matrix<float> previous = TexturedFrame(kFrameSide, kFrameSide, 9);
  PatternMotion motion;
  motion.scale = 1.08f;
  motion.degrees = 5.0f;
  motion.dx = 2.0f;
  motion.dy = -3.0f;
  motion.cx = 100.0f;
  motion.cy = 100.0f;
  const Matrix<float> current =
      TexturedFrame(kFrameSide, kFrameSide, 9, motion);
  // Every window is centred on (100, 100), the centre of the motion. Sizes 64 and 32 come back
  // after others have been used, which is when a table kept under the wrong size would show; 10 x
  // 30 and 120 x 120 add sides that are not powers of two.
  const Rect windows[] = {{68, 68, 64, 64}, {92, 92, 16, 16}, {84, 84, 32, 32},
                          {68, 68, 64, 64}, {95, 85, 10, 30}, {84, 84, 32, 32},
                          {40, 40, 120, 120}};
  FourierMellinRegistration kept = TrackerRegistration();
  for (const Rect& window : windows) {
    SCOPED_TRACE(::testing::Message() << window.width << " x " << window.height);
    const Outcome fresh = RegisterLong(previous, current, window);
    Outcome out;
    out.window = window;
    out.registered =
        kept.Register(previous, current, true, true, true, &out.window,
                      &out.score, &out.scale, &out.angle, &out.shift);
    // Success itself is not required, only the same outcome as the fresh instance, down to the
    // last bit of each float.
    EXPECT_EQ(out.registered, fresh.registered);
    EXPECT_EQ(out.window, fresh.window);
    EXPECT_EQ(out.score, fresh.score);
    EXPECT_EQ(out.scale, fresh.scale);
    EXPECT_EQ(out.angle, fresh.angle);
    EXPECT_EQ(out.shift.x, fresh.shift.x);
    EXPECT_EQ(out.shift.y, fresh.shift.y);
  }
}

}  // namespace

// Declared outside the anonymous namespaces, because a class inside one would be a different type
// from a velmorra::FourierMellinRegistrationPeer named as a friend elsewhere. The wrappers that
// need an instance make a new one per call.
class FourierMellinRegistrationPeer {
 public:
  static std::vector<float> AddScaleCandidates(int32_t k, float base) {
    std::vector<float> scales;
    FourierMellinRegistration::AddScaleCandidates(k, -k, base, &scales);
    return scales;
  }
  static float AngleOfRow(int32_t row, int32_t height) {
    return FourierMellinRegistration::AngleOfRow(row, height);
  }
  static float BestScale(const Matrix<float>& a, const Matrix<float>& b,
                         const std::vector<float>& trials) {
    return TrackerRegistration().BestScale(a, b, trials);
  }
  static void FitPatchSize(Matrix<float>* a, Matrix<float>* b, float* f_a,
                           float* f_b) {
    TrackerRegistration().FitPatchSize(a, b, f_a, f_b);
  }
};

namespace {

TEST(FourierMellinRegistration, ScaleCandidatesKeepOnlyTheRange) {
  // With this base the sixth power, about 1.427, and its inverse, about 0.701, are kept, while the
  // seventh, about 1.514 and 0.661, must both be dropped. For k = 0 the two signs give the same
  // scale and it is expected once. The order counts: the power for k precedes the one for -k.
  const float base = 1.061f;
  const struct {
    int32_t k;
    std::vector<float> scales;
  } cases[] = {
      {0, {1.0f}},
      {1, {std::pow(base, 1.0f), std::pow(base, -1.0f)}},
      {-6, {std::pow(base, -6.0f), std::pow(base, 6.0f)}},
      {7, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.k);
    EXPECT_EQ(FourierMellinRegistrationPeer::AddScaleCandidates(c.k, base),
              c.scales);
  }
}

// Rows up to half the height give 0 to 90 degrees and later ones have 180 taken off: row 32 of 64
// stays at 90, while row 33 is 92.8125 - 180 = -87.1875.
TEST(FourierMellinRegistration, AngleRowsFoldIntoAHalfTurn) {
  const struct {
    int32_t row, height;
    float degrees;
  } cases[] = {
      {0, 64, 0.0f},
      {1, 64, 2.8125f},
      {32, 64, 90.0f},
      {33, 64, 33.0f * 180.0f / 64.0f - 180.0f},
      {63, 64, 63.0f * 180.0f / 64.0f - 180.0f},
      {17, 32, 17.0f * 180.0f / 32.0f - 180.0f},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FourierMellinRegistrationPeer::AngleOfRow(c.row, c.height),
              c.degrees)
        << c.row << " of " << c.height;
  }
}

// Pins the tie rule by listing the same two trials in both orders: a later trial has to score
// strictly higher to replace an earlier one.
TEST(FourierMellinRegistration, EqualScoringTrialScalesKeepTheEarlierOne) {
  const Matrix<float> patch =
      to_unit_range(TexturedFrame(16, 16, 8));
  // Both trials leave the patch as it is, so both score 1.
  EXPECT_EQ(FourierMellinRegistrationPeer::BestScale(patch, patch,
                                                     {1.000001f, 1.0f}),
            1.000001f);
  EXPECT_EQ(FourierMellinRegistrationPeer::BestScale(patch, patch,
                                                     {1.0f, 1.000001f}),
            1.0f);
  // Nothing above 0.5 gives 1.
  const Matrix<float> flat = ConstantFrame(16, 16, 0.5f);
  EXPECT_EQ(FourierMellinRegistrationPeer::BestScale(flat, flat, {1.2f, 0.9f}),
            1.0f);
}

// The shorter side sets the factor: 10 becomes 8, so 8 / 10 = 0.8. The longer side would scale to
// 24, yet both results must be 8 x 8. The contents play no part, so two unrelated patterns serve.
TEST(FourierMellinRegistration, OddWindowsAreFittedToAPowerOfTwo) {
  Matrix<float> a = TexturedFrame(10, 30, 1);
  Matrix<float> b = TexturedFrame(10, 30, 2);
  float f_a = 0.0f, f_b = 0.0f;
  FourierMellinRegistrationPeer::FitPatchSize(&a, &b, &f_a, &f_b);
  EXPECT_EQ(f_a, 0.8f);
  EXPECT_EQ(f_b, 0.8f);
  EXPECT_EQ(a.rect(), (Rect{0, 0, 8, 8}));
  EXPECT_EQ(b.rect(), (Rect{0, 0, 8, 8}));
}

}  // namespace
}  // namespace velmorra
