/*
 * Holds the registration routines to results worked out by hand on small matrices and, on random
 * ones, to a plain restatement of the same rule. Ramp and RandomMatrix supply the inputs;
 * SampleByTheRule is the scalar model for both the affine warp and the coordinate remap, with the
 * fill value and the range passed in. Results are compared bit for bit where they must not depend
 * on how they are computed, and within a tolerance where rounding may differ. The random
 * generators have fixed seeds and are local to their tests, so no test depends on another having
 * run.
 */
#include "core/visual_tracker/registration_kernels.h"

#include <cmath>
#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "testing/same_bits.h"

namespace velmorra {
namespace {

// source(r, c) = 10 r + c, so a sampled value names the point it came from.
Matrix<float> Ramp(int32_t width, int32_t height) {
  // The ramp is linear in both indexes, so a bilinear sample at (x, y) between its elements must
  // give 10 y + x. The fractional checks below rest on this.
  Matrix<float> m(Rect{0, 0, width, height});
  for (int32_t r = 0; r < height; ++r) {
    for (int32_t c = 0; c < width; ++c) m(r, c) = 10.0f * r + c;
  }
  return m;
}

// Draws from the caller's generator and advances it, so successive calls give different matrices
// while a fixed seed reproduces the whole sequence.
Matrix<float> RandomMatrix(int32_t width, int32_t height, std::mt19937* random) {
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  Matrix<float> m(Rect{0, 0, width, height});
  for (uint64_t k = 0; k < m.capacity(); ++k) m.data()[k] = unit(*random);
  return m;
}

// The factor divides the output index. At 0.5, output (1, 3) reads source (2, 6), a whole point,
// so equality can be exact; at 1.25 the side is 8 x 1.25 = 10 and points such as x = 0.8 fall
// between elements.
TEST(ResizeBilinear, HalvingAndEnlargingSampleWhereTheFactorSays) {
  const Matrix<float> source = Ramp(8, 8);
  const Matrix<float> half = resize_bilinear(source, 0.5f);
  ASSERT_EQ(half.rect(), (Rect{0, 0, 4, 4}));
  for (int32_t r = 0; r < 4; ++r) {
    for (int32_t c = 0; c < 4; ++c) {
      EXPECT_EQ(half(r, c), source(2 * r, 2 * c)) << r << ", " << c;
    }
  }
  const Matrix<float> larger = resize_bilinear(source, 1.25f);
  ASSERT_EQ(larger.rect(), (Rect{0, 0, 10, 10}));
  // Every point is inside; the last column samples x = 9 / 1.25 = 7.2,
  // clamped to the last source column 7.
  for (int32_t r = 0; r < 10; ++r) {
    // Row 9 samples y = 9 x 0.8 = 7.2, clamped to 7 just as the last column is, so larger(9, 9) is
    // 77. Row 1 samples y = 0.8, and its first column gives 8.
    const float y = std::min(r * (1.0f / 1.25f), 7.0f);
    EXPECT_FLOAT_EQ(larger(r, 9), 10.0f * y + 7.0f) << r;
    EXPECT_FLOAT_EQ(larger(r, 0), 10.0f * y) << r;
  }
  EXPECT_FLOAT_EQ(larger(0, 1), 0.8f);
}

// With cosine 1 and sine 0 each output point lands on a whole source point, so a turn by 0 degrees
// has to return the source's own bits.
TEST(RotateBilinear, TurnsAboutTheFirstElement) {
  const Matrix<float> source = Ramp(5, 5);
  EXPECT_TRUE(testing::SameBits(source, rotate_bilinear(source, 0.0f)));
  // At 90 degrees output (r, c) samples (x, y) = (-r, c): row 0 holds
  // column 0 of the source and every other point lies outside.
  const Matrix<float> turned = rotate_bilinear(source, 90.0f);
  ASSERT_EQ(turned.rect(), (Rect{0, 0, 5, 5}));
  for (int32_t r = 0; r < 5; ++r) {
    for (int32_t c = 0; c < 5; ++c) {
      const float expected = r == 0 ? source(c, 0) : 0.5f;
      // Rounding may leave the cosine of 90 degrees a hair off zero, so x in row 0 need not be
      // exactly 0. It still counts as inside because the range starts at -0.5, but the values call
      // for a tolerance.
      EXPECT_NEAR(turned(r, c), expected, 1e-5f) << r << ", " << c;
    }
  }
  // A wide source becomes a square of its larger side.
  EXPECT_EQ(rotate_bilinear(Ramp(6, 3), 10.0f).rect(), (Rect{0, 0, 6, 6}));
}

// Output (r, c) comes from source (r - dy, c - dx). For the shift (2, 0), output column 2 holds
// source column 0, and columns 0 and 1 hold the fill. The shift by 7 exceeds the width of 5, so
// the fill is all that remains.
TEST(TranslateNearest, MovesContentByTheShift) {
  const Matrix<float> source = Ramp(5, 4);
  const struct {
    int32_t dx, dy;
  } cases[] = {{2, 0}, {0, -1}, {-3, 2}, {7, 0}};
  for (const auto& t : cases) {
    SCOPED_TRACE(::testing::Message() << t.dx << ", " << t.dy);
    const Matrix<float> moved = translate_nearest(source, t.dx, t.dy);
    ASSERT_EQ(moved.rect(), source.rect());
    for (int32_t r = 0; r < 4; ++r) {
      for (int32_t c = 0; c < 5; ++c) {
        const int32_t sr = r - t.dy;
        const int32_t sc = c - t.dx;
        const bool inside = sr >= 0 && sr < 4 && sc >= 0 && sc < 5;
        EXPECT_EQ(moved(r, c), inside ? source(sr, sc) : 0.5f) << r << ", " << c;
      }
    }
  }
}

TEST(WarpAffineBilinear, FillsOutsideAndInterpolatesInside) {
  const Matrix<float> source = Ramp(4, 4);
  Matrix<float> map(Rect{0, 0, 3, 3});
  // The map is x = c + 0.25, y = r - 0.75, read row by row.
  const float values[9] = {1.0f, 0.0f, 0.25f, 0.0f, 1.0f, -0.75f, 0, 0, 1};
  for (int32_t i = 0; i < 9; ++i) map(i / 3, i % 3) = values[i];
  Matrix<float> out(Rect{0, 0, 5, 2});
  warp_affine_bilinear(source, map, out);
  // Row 0 samples y = -0.75 (outside); row 1 samples y = 0.25.
  for (int32_t c = 0; c < 5; ++c) {
    EXPECT_EQ(out(0, c), 0.5f) << c;
    const float x = c + 0.25f;
    // At y = 0.25 the ramp gives 2.5 + x. Column 3 samples x = 3.25, within the half-element
    // margin, and is clamped to 3, giving 5.5; column 4 samples x = 4.25, past 3.5, and gets the
    // fill.
    const float expected = x >= 3.5f ? 0.5f : 2.5f + std::min(x, 3.0f);
    EXPECT_FLOAT_EQ(out(1, c), expected) << c;
  }
}

// The range here is [0, 3) with no half-element margin below, so -0.1 is already outside, while
// 2.9 is inside and clamped to column 2: (2.9, 2) gives 20 + 2 = 22. The point (0.5, 0.5) gives 5
// + 0.5 = 5.5.
TEST(RemapBilinear, PointsOutsideTheSourceGiveZero) {
  const Matrix<float> source = Ramp(3, 3);
  Matrix<float> xs(Rect{0, 0, 3, 3});
  Matrix<float> ys(Rect{0, 0, 3, 3});
  const float points[9][2] = {{0, 0},   {1.5f, 0}, {2.9f, 2},  {-0.1f, 1},
                              {3, 0},   {0, 3},    {1, -1},    {NAN, 1},
                              {0.5f, 0.5f}};
  const float expected[9] = {0,    1.5f, 22.0f, 0,    0,
                             0,    0,    0,     5.5f};
  for (int32_t i = 0; i < 9; ++i) {
    xs(i / 3, i % 3) = points[i][0];
    ys(i / 3, i % 3) = points[i][1];
  }
  const Matrix<float> out = remap_bilinear(source, xs, ys);
  for (int32_t i = 0; i < 9; ++i) {
    EXPECT_FLOAT_EQ(out(i / 3, i % 3), expected[i]) << i;
  }
}

// The bilinear rule evaluated for one point, as plainly as it reads; the
// samplers work out their sample points ahead and must give these bits.
float SampleByTheRule(const Matrix<float>& source, float x, float y,
                      float outside, float lo, float width_limit,
                      float height_limit) {
  // The test is written as "not inside" rather than "outside" because each comparison with NaN is
  // false: a NaN coordinate then takes the fill value and never reaches the integer conversions
  // below, which would be undefined for it.
  if (!(x >= lo && y >= lo && x < width_limit && y < height_limit)) {
    return outside;
  }
  const int32_t w = source.width();
  const int32_t h = source.height();
  // Clamping comes after the range test, so a point in the half-element margin reads the edge
  // element. For w = 7, x = -0.3 becomes 0 and x = 6.4 becomes 6.
  const float xc = std::max(std::min(x, static_cast<float>(w - 1)), 0.0f);
  const float yc = std::max(std::min(y, static_cast<float>(h - 1)), 0.0f);
  const int32_t xi = static_cast<int32_t>(xc);
  const int32_t yi = static_cast<int32_t>(yc);
  const float fx = xc - static_cast<float>(xi);
  const float fy = yc - static_cast<float>(yi);
  // On the last column or row the second neighbour is the first one again. The fraction there is
  // 0, so the value is unaffected, but an index one further would leave the source.
  const int32_t x1 = std::min(xi + 1, w - 1);
  const int32_t y1 = yi == h - 1 ? yi : yi + 1;
  // Indexes count from the source's first element, so a view whose rows and columns start at 1 is
  // sampled like a matrix that starts at 0.
  const auto at = [&](int32_t r, int32_t c) {
    return source.row(source.row_first() + r)[source.col_first() + c];
  };
  // Interpolation runs along the columns first and then between the two rows. The other order
  // gives the same value in exact arithmetic but may round differently, and the callers compare
  // bits.
  const float top = at(yi, xi) + (at(yi, x1) - at(yi, xi)) * fx;
  const float bottom = at(y1, xi) + (at(y1, x1) - at(y1, xi)) * fx;
  return top + (bottom - top) * fy;
}

TEST(WarpAffineBilinear, EveryMapGivesTheBitsOfTheRuleAtEachElement) {
  std::mt19937 random(11);
  // Axis-aligned maps (each resize is one) with signed zeros, offsets,
  // reflections and an infinite scale, beside turned and sheared maps.
  const struct {
    float m[6];
  } maps[] = {
      {{1.0f / 0.7f, 0.0f, 0.0f, 0.0f, 1.0f / 0.7f, 0.0f}},
      {{0.8f, -0.0f, -0.0f, -0.0f, 1.3f, -0.0f}},
      {{1.0f, 0.0f, -2.25f, 0.0f, 0.5f, 1.5f}},
      {{-1.0f, 0.0f, 6.0f, 0.0f, -1.0f, 5.5f}},
      {{INFINITY, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f}},
      {{0.9f, -0.4f, 1.0f, 0.4f, 0.9f, -1.0f}},
      {{1.0f, 0.3f, 0.0f, 0.0f, 1.0f, 0.0f}},
  };
  // The second output starts at column 2, row 3. It checks that the map receives the output's own
  // index values, not offsets from its first element.
  const Rect outputs[] = {{0, 0, 9, 7}, {2, 3, 5, 4}, {0, 0, 1, 1}};
  for (const auto& map_case : maps) {
    Matrix<float> map(Rect{0, 0, 3, 3});
    for (int32_t i = 0; i < 6; ++i) map(i / 3, i % 3) = map_case.m[i];
    map(2, 0) = 0.0f;
    map(2, 1) = 0.0f;
    map(2, 2) = 1.0f;
    for (const Rect& rect : outputs) {
      SCOPED_TRACE(::testing::Message()
                   << map_case.m[0] << " " << map_case.m[1] << " "
                   << map_case.m[2] << " / " << map_case.m[3] << " "
                   << map_case.m[4] << " " << map_case.m[5] << ", output at ("
                   << rect.x << ", " << rect.y << ")");
      const Matrix<float> big = RandomMatrix(9, 8, &random);
      // The 7 x 6 view leaves a border of one random element on each side of the 9 x 8 matrix.
      // Using the parent's first element or the wrong stride would bring in other values and
      // change the bits.
      const Matrix<float> source = region_view(big, 1, 1, 7, 6);
      Matrix<float> out(rect);
      warp_affine_bilinear(source, map, out);
      Matrix<float> expected(rect);
      for (int32_t r = rect.y; r < rect.y + rect.height; ++r) {
        for (int32_t c = rect.x; c < rect.x + rect.width; ++c) {
          const float fr = static_cast<float>(r);
          const float fc = static_cast<float>(c);
          // The nested fused form fixes the rounding, so it must match the header's formula
          // exactly. With the infinite scale, column 0 gives 0 x infinity = NaN and later columns
          // give infinity, so that map yields the fill throughout.
          const float x = std::fmaf(fc, map(0, 0), std::fmaf(fr, map(0, 1), map(0, 2)));
          const float y = std::fmaf(fc, map(1, 0), std::fmaf(fr, map(1, 1), map(1, 2)));
          // The limits are the view's 7 - 0.5 and 6 - 0.5.
          expected(r, c) = SampleByTheRule(source, x, y, 0.5f, -0.5f, 6.5f, 5.5f);
        }
      }
      EXPECT_TRUE(testing::SameBits(expected, out));
    }
  }
}

// The coordinates run past the 8 x 6 source on each side, so both inside and outside points occur.
// The elements set by hand are the borders that random draws would hardly hit.
TEST(RemapBilinear, PreparedSamplePointsGiveTheRulesBitsForEverySource) {
  std::mt19937 random(13);
  std::uniform_real_distribution<float> coordinate(-1.5f, 9.5f);
  Matrix<float> xs(Rect{0, 0, 8, 6});
  Matrix<float> ys(Rect{0, 0, 8, 6});
  for (uint64_t k = 0; k < xs.capacity(); ++k) {
    xs.data()[k] = coordinate(random);
    ys.data()[k] = coordinate(random) * 0.75f;
  }
  xs(0, 0) = NAN;
  xs(0, 1) = 7.0f;   // the last column
  ys(0, 2) = 5.0f;   // the last row
  xs(0, 3) = 8.0f;   // just outside
  // One prepared remap serves three different sources, which shows that its sample points depend
  // on the maps and the size and not on the values of a source.
  const BilinearRemap remap(xs, ys, 8, 6);
  for (int trial = 0; trial < 3; ++trial) {
    const Matrix<float> source = RandomMatrix(8, 6, &random);
    Matrix<float> expected(Rect{0, 0, 8, 6});
    for (int32_t r = 0; r < 6; ++r) {
      for (int32_t c = 0; c < 8; ++c) {
        expected(r, c) = SampleByTheRule(source, xs(r, c), ys(r, c), 0.0f,
                                         0.0f, 8.0f, 6.0f);
      }
    }
    EXPECT_TRUE(testing::SameBits(expected, remap.Apply(source)));
    EXPECT_TRUE(testing::SameBits(expected, remap_bilinear(source, xs, ys)));
  }
}

TEST(TranslateNearest, ShiftsOfAnySizeFollowTheRangeTest) {
  const Matrix<float> source = Ramp(5, 4);
  // Beyond a few million the coordinates c - dx are no longer whole floats
  // and the general rule must decide.
  const int32_t shifts[][2] = {{5, 0},       {-5, 0},       {0, 4},
                               {0, -4},      {4194304, 0},  {-4194305, 1},
                               {2147483647, 0}, {-2147483647 - 1, -2147483647 - 1}};
  for (const auto& t : shifts) {
    SCOPED_TRACE(::testing::Message() << t[0] << ", " << t[1]);
    const Matrix<float> moved = translate_nearest(source, t[0], t[1]);
    Matrix<float> expected(source.rect());
    for (int32_t r = 0; r < 4; ++r) {
      for (int32_t c = 0; c < 5; ++c) {
        // The shift is converted to float before it is negated, since negating the smallest int32
        // as an integer would overflow. For the shift (5, 0), x runs from -5 to -1 and the whole
        // output is fill.
        const float x = std::fmaf(c, 1.0f, std::fmaf(r, 0.0f, -static_cast<float>(t[0])));
        const float y = std::fmaf(c, 0.0f, std::fmaf(r, 1.0f, -static_cast<float>(t[1])));
        const bool inside = x >= -0.5f && y >= -0.5f && x < 4.5f && y < 3.5f;
        // A point that passes the range test rounds to a valid index: x in [-0.5, 4.5) gives 0 to
        // 4 and y in [-0.5, 3.5) gives 0 to 3.
        expected(r, c) =
            inside ? source(RoundToInt(y), RoundToInt(x)) : 0.5f;
      }
    }
    EXPECT_TRUE(testing::SameBits(expected, moved));
  }
}

TEST(Regions, ViewsPastesAndCentreSquares) {
  const Matrix<float> source = Ramp(6, 5);
  const Matrix<float> view = region_view(source, 2, 1, 3, 2);
  EXPECT_EQ(view.rect(), (Rect{2, 1, 3, 2}));
  EXPECT_EQ(view(1, 2), source(1, 2));
  // A view's data() is the start of the shared storage, not the view's first element. Code that
  // wants the latter has to go through row() and col_first().
  EXPECT_EQ(view.data(), source.data());

  // A paste reaching past the far edges is clipped there.
  Matrix<float> destination(Rect{0, 0, 4, 4});
  std::fill(destination.data(), destination.data() + 16, -1.0f);
  // The 3 x 2 view lands at column 2, row 3 of a 4 x 4 matrix, so one row and two columns of it
  // fit. Destination (3, 2) takes source (1, 2) = 12 and (3, 3) takes 13.
  paste_region(view, 2, 3, destination);
  for (int32_t r = 0; r < 4; ++r) {
    for (int32_t c = 0; c < 4; ++c) {
      const float expected = r == 3 && c >= 2 ? source(1, c) : -1.0f;
      EXPECT_EQ(destination(r, c), expected) << r << ", " << c;
    }
  }

  // An odd surplus puts the larger part before the square: for 7 x 4 the surplus of 3 columns
  // gives an offset of 2, so columns 2 to 5 are kept.
  const struct {
    int32_t width, height, side, ox, oy;
  } crops[] = {{10, 30, 10, 0, 10}, {7, 4, 4, 2, 0}, {5, 5, 5, 0, 0}};
  for (const auto& c : crops) {
    SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height);
    const Matrix<float> m = Ramp(c.width, c.height);
    int32_t side = 0;
    const Matrix<float> square = crop_centre_square(m, &side);
    EXPECT_EQ(side, c.side);
    ASSERT_EQ(square.rect(), (Rect{0, 0, c.side, c.side}));
    EXPECT_EQ(square(0, 0), m(c.oy, c.ox));
    EXPECT_EQ(square(c.side - 1, c.side - 1),
              m(c.oy + c.side - 1, c.ox + c.side - 1));
  }
}

TEST(ToUnitRange, ScalesByTheSinglePrecisionReciprocal) {
  const Matrix<float> m = Ramp(3, 2);
  // The view starts at (1, 1), where the ramp holds 11 and 12, while the result is indexed from 0.
  // Equality is exact because the routine multiplies by the rounded reciprocal; dividing by 255
  // could differ in the last bit.
  const Matrix<float> unit = to_unit_range(region_view(m, 1, 1, 2, 1));
  ASSERT_EQ(unit.rect(), (Rect{0, 0, 2, 1}));
  EXPECT_EQ(unit(0, 0), 11.0f * 0.003921569f);
  EXPECT_EQ(unit(0, 1), 12.0f * 0.003921569f);
}

TEST(NormalizedCrossCorrelation, EdgeCases) {
  std::mt19937 random(3);
  const Matrix<float> a = RandomMatrix(7, 5, &random);
  Matrix<float> negated(a.rect());
  Matrix<float> affine(a.rect());
  for (uint64_t k = 0; k < a.capacity(); ++k) {
    negated.data()[k] = -a.data()[k];
    affine.data()[k] = 3.0f * a.data()[k] + 2.0f;
  }
  // If the rounded mean misses the constant, each centred value is the same tiny nonzero number,
  // and a test for zero variance alone would let a meaningless quotient through. The checks below
  // therefore demand exactly 0.
  Matrix<float> constant(a.rect());
  std::fill(constant.data(), constant.data() + constant.capacity(), 0.3019608f);
  EXPECT_NEAR(normalized_cross_correlation(a, a), 1.0, 1e-6);
  // Rounding can carry the quotient slightly past 1, so the bound is checked without a tolerance,
  // apart from the nearness to 1.
  EXPECT_LE(normalized_cross_correlation(a, a), 1.0);
  EXPECT_NEAR(normalized_cross_correlation(a, negated), -1.0, 1e-6);
  EXPECT_GE(normalized_cross_correlation(a, negated), -1.0);
  EXPECT_NEAR(normalized_cross_correlation(a, affine), 1.0, 1e-5);
  // A constant whose single-precision mean is not exactly its value.
  EXPECT_EQ(normalized_cross_correlation(a, constant), 0.0);
  EXPECT_EQ(normalized_cross_correlation(constant, a), 0.0);
  EXPECT_EQ(normalized_cross_correlation(constant, constant), 0.0);
  EXPECT_EQ(normalized_cross_correlation(Matrix<float>(Rect{0, 0, 0, 0}),
                                         Matrix<float>(Rect{0, 0, 0, 0})),
            0.0);
  // A strided view is read over its own elements.
  const Matrix<float> big = RandomMatrix(9, 6, &random);
  const Matrix<float> view = region_view(big, 1, 1, 7, 5);
  EXPECT_EQ(normalized_cross_correlation(view, a),
            normalized_cross_correlation(Matrix<float>::Clone(view), a));
}

TEST(NormalizedCrossCorrelation, AgreesWithADoubleCorrelationOnRandomPairs) {
  std::mt19937 random(17);
  for (int trial = 0; trial < 50; ++trial) {
    const int32_t width = 1 + trial % 13;
    // Heights start at 2, so even the narrowest matrix has two elements. A single element has no
    // variance, and the double-precision quotient below would be 0 / 0.
    const int32_t height = 2 + trial % 7;
    const Matrix<float> a = RandomMatrix(width, height, &random);
    Matrix<float> b = RandomMatrix(width, height, &random);
    // Half the pairs share a part, so that correlations are not all near 0.
    for (uint64_t k = 0; k < b.capacity() && trial % 2 == 0; ++k) {
      b.data()[k] = 0.7f * a.data()[k] + 0.3f * b.data()[k];
    }
    const double n = static_cast<double>(width) * height;
    double mean_a = 0, mean_b = 0;
    for (uint64_t k = 0; k < a.capacity(); ++k) {
      mean_a += a.data()[k];
      mean_b += b.data()[k];
    }
    mean_a /= n;
    mean_b /= n;
    double num = 0, sa = 0, sb = 0;
    for (uint64_t k = 0; k < a.capacity(); ++k) {
      const double da = a.data()[k] - mean_a;
      const double db = b.data()[k] - mean_b;
      num += da * db;
      sa += da * da;
      sb += db * db;
    }
    EXPECT_NEAR(normalized_cross_correlation(a, b), num / std::sqrt(sa * sb),
                1e-5)
        << width << " x " << height;
  }
}

TEST(CorrelationSumKernels, EveryFormGivesTheReferenceBits) {
  std::mt19937 random(5);
  std::uniform_real_distribution<float> value(-3.0f, 3.0f);
  const CorrelationSumKernels& reference = CorrelationSumKernelsReference();
  for (const CorrelationSumKernels* form : CorrelationSumKernelsRunnableHere()) {
    SCOPED_TRACE(form->name);
    // Counts 0 to 40 take in the empty sum, tails with no whole group of lanes, and each tail
    // length behind several groups. One extra element keeps data() on real storage when the count
    // is 0.
    for (int32_t count = 0; count <= 40; ++count) {
      SCOPED_TRACE(count);
      std::vector<float> a(count + 1), b(count + 1);
      for (int32_t k = 0; k <= count; ++k) {
        a[k] = value(random);
        b[k] = value(random);
      }
      EXPECT_TRUE(testing::SameBits(reference.sum(a.data(), count),
                                    form->sum(a.data(), count)));
      float expected[3], actual[3];
      reference.centred_products(a.data(), b.data(), count, 0.25f, -0.5f,
                                 &expected[0], &expected[1], &expected[2]);
      form->centred_products(a.data(), b.data(), count, 0.25f, -0.5f,
                             &actual[0], &actual[1], &actual[2]);
      EXPECT_TRUE(testing::SameBits(expected, actual, 3));
    }
  }
}

TEST(CorrelationSumKernels, SumsInFourLanesThenTheTail) {
  // Lanes hold 1e8 + 1 + 1 + 1 in an order where plain left-to-right
  // addition would lose the small terms differently.
  const float x[6] = {1e8f, 1.0f, -1e8f, 1.0f, 1.0f, 1.0f};
  // Floats near 1e8 are 8 apart, so each pair loses its 1: (1e8 + 1) + (-1e8 + 1) gives 0, and the
  // tail brings the sum to 2. Plain left-to-right addition would give 3.
  const float lanes = (x[0] + x[1]) + (x[2] + x[3]);
  EXPECT_EQ(CorrelationSumKernelsReference().sum(x, 6), lanes + x[4] + x[5]);
}

TEST(SearchWindows, FaceAndLandmarkWindows) {
  const struct {
    float cx, cy, w, h;
    Rect expected;
  } faces[] = {
      {100, 100, 80, 80, {75, 80, 51, 48}},
      {5, 5, 100, 100, {0, 0, 37, 39}},
      {700, 500, 40, 40, {639, 479, 1, 1}},
  };
  // In the first case x runs from 100 - 24.78 to 100 + 24.78, rounded to 75 and 125. Both ends
  // belong to the window, so the width is 51. The third face lies beyond the frame and shrinks to
  // the single corner element.
  for (const auto& f : faces) {
    SCOPED_TRACE(::testing::Message() << f.cx << ", " << f.cy);
    EXPECT_EQ(search_window_around_target(640, 480, f.cx, f.cy, f.w, f.h),
              f.expected);
  }
  const struct {
    int32_t x, y, w, h;
    Rect expected;
  } landmarks[] = {
      {20, 30, 10, 30, {20, 30, 4, 4}},
      {20, 30, 60, 50, {20, 30, 10, 10}},
      {638, -5, 100, 100, {638, 0, 2, 15}},
  };
  // Clamping cuts a window and does not shift it. The last case has side 100 / 5 = 20 and spans
  // rows -5 to 14, of which 0 to 14 remain, and columns 638 to 657, of which 638 and 639 remain.
  for (const auto& l : landmarks) {
    SCOPED_TRACE(::testing::Message() << l.x << ", " << l.y);
    EXPECT_EQ(landmark_search_window(l.x, l.y, l.w, l.h, 640, 480), l.expected);
  }
}

// Halves go towards positive infinity, not away from zero: -0.5 gives floor(0) = 0 and 2.5 gives
// floor(3) = 3.
TEST(RoundToInt, HalfUpSaturatingAndNaN) {
  const struct {
    double v;
    int32_t expected;
  } cases[] = {{75.22, 75},        {124.78, 125},        {-25.98, -26},
               {-0.5, 0},          {2.5, 3},             {1e12, 2147483647},
               {-1e12, -2147483647 - 1}, {NAN, 0}};
  for (const auto& c : cases) EXPECT_EQ(RoundToInt(c.v), c.expected) << c.v;
}

}  // namespace
}  // namespace velmorra
