#include "libraries/ZentharoLibrary/jni/lockscreen.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/image_transformation/filter/filter.h"
#include "gtest/gtest.h"
#include "testing/same_bits.h"

namespace velmorra {
namespace {

using ::velmorra::testing::SameBits;

// Deterministic, uneven luma bytes so that any misplaced cell shows.
std::vector<uint8_t> FrameBytes(int32_t width, int32_t height) {
  std::vector<uint8_t> bytes(static_cast<size_t>(width) * height);
  uint32_t state = 12345u + static_cast<uint32_t>(width * 7 + height);
  for (uint8_t& b : bytes) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(state >> 24);
  }
  return bytes;
}

// Where frame byte (x, y) goes, per rotation code, written as turns.
struct Turn {
  int32_t code;
  bool swaps;
  int32_t (*row)(int32_t x, int32_t y, int32_t w, int32_t h);
  int32_t (*col)(int32_t x, int32_t y, int32_t w, int32_t h);
};
const Turn kTurns[] = {
    {1, true, [](int32_t x, int32_t, int32_t w, int32_t) { return w - 1 - x; },
     [](int32_t, int32_t y, int32_t, int32_t) { return y; }},
    {2, false,
     [](int32_t, int32_t y, int32_t, int32_t h) { return h - 1 - y; },
     [](int32_t x, int32_t, int32_t w, int32_t) { return w - 1 - x; }},
    {3, true, [](int32_t x, int32_t, int32_t, int32_t) { return x; },
     [](int32_t, int32_t y, int32_t, int32_t h) { return h - 1 - y; }},
};
const Turn kNoTurn = {0, false,
                      [](int32_t, int32_t y, int32_t, int32_t) { return y; },
                      [](int32_t x, int32_t, int32_t, int32_t) { return x; }};

const Turn& TurnOf(int32_t code) {
  for (const Turn& t : kTurns) {
    if (t.code == code) return t;
  }
  return kNoTurn;
}

// The interior the reduction starts from, built independently: the turned
// frame, plus one column and one row each taking the nearest frame cell.
Matrix<float> ExpectedInterior(const std::vector<uint8_t>& bytes, int32_t w,
                               int32_t h, int32_t code) {
  const Turn& turn = TurnOf(code);
  const int32_t cols = turn.swaps ? h : w;
  const int32_t rows = turn.swaps ? w : h;
  Matrix<float> frame(Rect{0, 0, cols, rows});
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      frame(turn.row(x, y, w, h), turn.col(x, y, w, h)) = bytes[y * w + x];
    }
  }
  Matrix<float> interior(Rect{0, 0, cols + 1, rows + 1});
  for (int32_t r = 0; r <= rows; ++r) {
    for (int32_t c = 0; c <= cols; ++c) {
      interior(r, c) = frame(std::min(r, rows - 1), std::min(c, cols - 1));
    }
  }
  return interior;
}

// `halvings` 2:1 reductions of `interior`, each over a fresh matrix of the
// source's ranges padded by clamping into the interior, filtered by the
// landed halving into a fresh matrix over the union of the two
// half-resolution rectangles. `first_source` is the frame matrix's range.
Matrix<float> ExpectedReduction(Matrix<float> interior, Rect source_rect,
                                int32_t halvings,
                                std::vector<Rect>* destinations) {
  const LowPassFilterPair pair(proto::kVariance0_50, proto::kVariance0_25);
  for (int32_t i = 0; i < halvings; ++i) {
    const int32_t w = interior.width();
    const int32_t h = interior.height();
    Matrix<float> padded(source_rect);
    for (int32_t r = padded.row_first(); r <= padded.row_last(); ++r) {
      for (int32_t c = padded.col_first(); c <= padded.col_last(); ++c) {
        padded(r, c) = interior(std::clamp(r, 0, h - 1),
                                std::clamp(c, 0, w - 1));
      }
    }
    const Rect target = rect_union(
        LowPassFilterPair::DownsampledRect(source_rect),
        LowPassFilterPair::DownsampledRect(Rect{-2, -2, w + 4, h + 4}));
    Matrix<float> destination(target);
    pair.downsampling_filter()->FilterAndDownsample(padded, &destination);
    if (destinations != nullptr) destinations->push_back(target);
    Matrix<float> view;
    view.RegionView(destination, Rect{0, 0, w / 2, h / 2});
    interior = Matrix<float>::Clone(view);
    source_rect = target;
  }
  return interior;
}

struct FrameCase {
  int32_t width;
  int32_t height;
  int32_t rotation;
  int32_t min_width;
  int32_t min_height;
  int32_t halvings;
  int32_t result_cols;
  int32_t result_rows;
};

class FramePreparationTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FramePreparationTest, MatchesTurnFillPaddingAndHalvings) {
  const FrameCase& t = GetParam();
  const std::vector<uint8_t> bytes = FrameBytes(t.width, t.height);
  const Matrix<float> frame =
      MatrixFromCameraFrame(bytes.data(), t.width, t.height, t.rotation);
  const bool swaps = t.rotation == 1 || t.rotation == 3;
  const int32_t cols = swaps ? t.height : t.width;
  const int32_t rows = swaps ? t.width : t.height;
  ASSERT_EQ(frame.rect(), (Rect{-2, -2, cols + 5, rows + 5}));

  const Matrix<float> interior =
      ExpectedInterior(bytes, t.width, t.height, t.rotation);
  Matrix<float> frame_interior;
  frame_interior.RegionView(frame, interior.rect());
  EXPECT_TRUE(SameBits(interior, frame_interior));

  const Matrix<float> expected =
      ExpectedReduction(interior, frame.rect(), t.halvings, nullptr);
  const Matrix<float> reduced =
      ReduceToWorkingSize(frame, t.min_width, t.min_height);
  EXPECT_EQ(reduced.rect(), (Rect{0, 0, t.result_cols, t.result_rows}));
  EXPECT_TRUE(SameBits(expected, reduced));
  // The frame cells are never written by the reduction.
  frame_interior.RegionView(frame, interior.rect());
  EXPECT_TRUE(SameBits(interior, frame_interior));
  if (t.halvings == 0) {
    EXPECT_EQ(reduced.data(), frame.data());
  } else {
    EXPECT_NE(reduced.data(), frame.data());
  }

  const SharedPtr<Image> image =
      ImageFromMatrix(frame, t.min_width, t.min_height);
  EXPECT_EQ(image->width(), t.result_cols);
  EXPECT_EQ(image->height(), t.result_rows);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, FramePreparationTest,
    ::testing::Values(
        // The unlock minimum on a phone frame turned upright: k 4.
        FrameCase{640, 480, 1, 120, 160, 2, 120, 160},
        // The same in a setup context (minimum doubled): k 2.
        FrameCase{640, 480, 1, 240, 320, 1, 240, 320},
        // Unturned in a setup context: k 1, the whole interior.
        FrameCase{640, 480, 0, 240, 320, 0, 641, 481},
        // Every code on a small odd frame; 7 and -1 are unturned and keep
        // W x H (an odd code is no quarter turn).
        FrameCase{13, 9, 0, 3, 2, 2, 3, 2}, FrameCase{13, 9, 1, 3, 2, 1, 5, 7},
        FrameCase{13, 9, 2, 3, 2, 2, 3, 2}, FrameCase{13, 9, 3, 3, 2, 1, 5, 7},
        FrameCase{13, 9, 7, 3, 2, 2, 3, 2}, FrameCase{13, 9, -1, 3, 2, 2, 3, 2},
        // Quarter turns over several bands of rows and a partial one.
        FrameCase{100, 70, 3, 35, 50, 1, 35, 50},
        FrameCase{70, 100, 1, 50, 35, 1, 50, 35},
        // A zero minimum makes its quotient 0: no halving.
        FrameCase{13, 9, 0, 0, 2, 0, 14, 10},
        // Three halvings, k 8.
        FrameCase{40, 24, 0, 5, 3, 3, 5, 3}));

TEST(MatrixFromCameraFrameTest, TurnsSmallFrameAndRepeatsLastRowAndColumn) {
  // Frame rows 1 2 3 / 4 5 6; each expected interior includes the
  // repeated last column and row.
  const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5, 6};
  struct Case {
    int32_t rotation;
    int32_t cols;
    int32_t rows;
    std::vector<float> interior;
  };
  const Case cases[] = {
      {0, 4, 3, {1, 2, 3, 3, 4, 5, 6, 6, 4, 5, 6, 6}},
      {1, 3, 4, {3, 6, 6, 2, 5, 5, 1, 4, 4, 1, 4, 4}},
      {2, 4, 3, {6, 5, 4, 4, 3, 2, 1, 1, 3, 2, 1, 1}},
      {3, 3, 4, {4, 1, 1, 5, 2, 2, 6, 3, 3, 6, 3, 3}},
      {-1, 4, 3, {1, 2, 3, 3, 4, 5, 6, 6, 4, 5, 6, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rotation);
    const Matrix<float> m = MatrixFromCameraFrame(bytes.data(), 3, 2,
                                                  c.rotation);
    ASSERT_EQ(m.rect(), (Rect{-2, -2, c.cols + 4, c.rows + 4}));
    std::vector<float> interior;
    for (int32_t r = 0; r < c.rows; ++r) {
      for (int32_t col = 0; col < c.cols; ++col) interior.push_back(m(r, col));
    }
    EXPECT_TRUE(SameBits(c.interior, interior));
  }
  // The byte at x = 2, y = 0 lands in the corner under a quarter turn
  // counter-clockwise.
  EXPECT_EQ(MatrixFromCameraFrame(bytes.data(), 3, 2, 1)(0, 0), 3.0f);
}

TEST(MatrixFromCameraFrameTest, FramesWithoutPixels) {
  const uint8_t byte = 9;
  // From -5 to 0 the range stays valid but holds no frame pixel: zeros,
  // and the reduction gives an empty view without reading outside.
  for (int32_t side : {0, -1, -5}) {
    SCOPED_TRACE(side);
    const Matrix<float> m = MatrixFromCameraFrame(&byte, side, 4, 0);
    EXPECT_TRUE(m.is_valid());
    EXPECT_EQ(m.rect(), (Rect{-2, -2, side + 5, 9}));
    for (uint64_t i = 0; i < m.capacity(); ++i) {
      EXPECT_EQ(m.data()[i], 0.0f);
    }
    const Matrix<float> reduced = ReduceToWorkingSize(m, 1, 1);
    EXPECT_TRUE(reduced.is_valid());
    EXPECT_EQ(reduced.width(), std::max(side + 1, 0));
  }
  // From -6 on the ranges are invalid, for either side and either turn.
  EXPECT_FALSE(MatrixFromCameraFrame(&byte, -6, 4, 0).is_valid());
  EXPECT_FALSE(MatrixFromCameraFrame(&byte, 4, -6, 1).is_valid());
  EXPECT_FALSE(MatrixFromCameraFrame(&byte, -6, -6, 2).is_valid());
  EXPECT_TRUE(ReduceToWorkingSize(Matrix<float>(), 1, 1).empty());
}

TEST(ReduceToWorkingSizeTest, ThreeHalvingsUseTwoWorkingMatrices) {
  const std::vector<uint8_t> bytes = FrameBytes(40, 24);
  const Matrix<float> frame = MatrixFromCameraFrame(bytes.data(), 40, 24, 0);
  std::vector<Rect> destinations;
  const Matrix<float> expected = ExpectedReduction(
      ExpectedInterior(bytes, 40, 24, 0), frame.rect(), 3, &destinations);
  ASSERT_EQ(destinations.size(), 3u);

  HalvingWorkspace workspace;
  const Matrix<float> reduced = ReduceToWorkingSize(frame, 5, 3, &workspace);
  EXPECT_TRUE(SameBits(expected, reduced));
  // The third halving wrote into the first halving's matrix, renumbered
  // over its own rectangle and keeping the larger storage; the second
  // halving's matrix is the other one.
  const auto count = [](const Rect& r) {
    return static_cast<uint64_t>(int64_t{r.width} * r.height);
  };
  EXPECT_EQ(workspace.matrices[0].rect(), destinations[2]);
  EXPECT_EQ(workspace.matrices[0].capacity(), count(destinations[0]));
  EXPECT_EQ(workspace.matrices[1].rect(), destinations[1]);
  EXPECT_EQ(workspace.matrices[1].capacity(), count(destinations[1]));
  EXPECT_EQ(reduced.data(), workspace.matrices[0].data());
}

TEST(IsValidCameraFrameTest, BoundsOfSidesPixelsAndArray) {
  struct Case {
    int32_t width;
    int32_t height;
    int64_t length;
    bool valid;
  };
  const Case cases[] = {
      {1, 1, 1, true},
      {640, 480, 640 * 480 * 3 / 2, true},  // luma plus chroma planes
      {640, 480, 640 * 480, true},
      {640, 480, 640 * 480 - 1, false},     // short array
      {640, 480, 0, false},
      {0, 480, 1 << 20, false},
      {640, 0, 1 << 20, false},
      {-1, 480, 1 << 20, false},
      {640, -5, 1 << 20, false},
      {INT32_MIN, INT32_MIN, INT64_MAX, false},
      {16384, 1, 16384, true},
      {16385, 1, 1 << 20, false},
      {1, 16384, 16384, true},
      {1, 16385, 1 << 20, false},
      {8192, 4096, int64_t{1} << 25, true},  // exactly 2^25 pixels
      {8192, 4097, int64_t{1} << 26, false},
      {16384, 16384, int64_t{1} << 30, false},
      {46341, 46341, INT64_MAX, false},
      {INT32_MAX, 2, INT64_MAX, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidCameraFrame(c.width, c.height, c.length), c.valid)
        << c.width << " x " << c.height << ", length " << c.length;
  }
}

TEST(IsBlackScreenTest, SparseMeanAgainstThreshold) {
  struct Case {
    const char* name;
    int32_t width;
    int32_t height;
    int32_t min_width;
    int32_t min_height;
    int32_t threshold;
    bool black;
  };
  // 640 x 480 under 120 x 160: step 16 and 19200 samples. Every 16th byte
  // is 20 and the rest 0, so the mean is 20 exactly only with that step
  // and that count.
  std::vector<uint8_t> strided(640 * 480, 0);
  for (size_t i = 0; i < strided.size(); i += 16) strided[i] = 20;
  const Case strided_cases[] = {
      {"mean 20 under 21", 640, 480, 120, 160, 21, true},
      {"mean 20 not under 20", 640, 480, 120, 160, 20, false},
      // Minimum 0: the step saturates to the frame, one sample (20).
      {"zero minimum", 640, 480, 0, 160, 20, false},
      {"zero minimum under 21", 640, 480, 120, 0, 21, true},
      // A negative minimum gives step 1: every byte, mean 1.25.
      {"negative minimum", 640, 480, -120, 160, 2, true},
      {"width 0", 0, 480, 120, 160, 255, false},
      {"negative width", -640, 480, 120, 160, 255, false},
  };
  for (const Case& c : strided_cases) {
    EXPECT_EQ(IsBlackScreen(strided.data(), c.width, c.height, c.min_width,
                            c.min_height, c.threshold),
              c.black)
        << c.name;
  }

  const std::vector<uint8_t> all14(480 * 640, 14);
  const std::vector<uint8_t> all15(480 * 640, 15);
  EXPECT_TRUE(IsBlackScreen(all14.data(), 480, 640, 120, 160, 15));
  EXPECT_FALSE(IsBlackScreen(all15.data(), 480, 640, 120, 160, 15));
  // A frame smaller than the minimum: every byte.
  const uint8_t small[] = {0, 0, 0, 60};
  EXPECT_FALSE(IsBlackScreen(small, 2, 2, 120, 160, 15));
  EXPECT_TRUE(IsBlackScreen(small, 2, 2, 120, 160, 16));
}

}  // namespace
}  // namespace velmorra
