/*
 * Holds the runnable forms of the quantising and window-sum kernels to the reference form. Each
 * test draws input from a fixed seed, runs the reference on it, then gives the same input to each
 * form and compares the outputs, bit for bit where they are floats. Agreement alone would miss a
 * mistake that all forms share, so the reference is also checked against results worked out
 * without the kernels.
 */
#include "core/detection/models/byte_response_map_kernels.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "testing/same_bits.h"

namespace velmorra {
namespace byte_response_map {
namespace {

using velmorra::testing::SameBits;

// About one sample in ten is NaN and two in ten equal a threshold; the rest lie in [-8, 8), past
// both ends of the lists used here. The threshold index drawn is 0 to 9, so `thresholds` must hold
// at least ten values. Draws advance the caller's generator, so an added or moved call changes the
// samples that follow.
std::vector<float> RandomSamples(int32_t count, const float* thresholds,
                                 std::mt19937* random) {
  std::uniform_real_distribution<float> value(-8.0f, 8.0f);
  std::uniform_int_distribution<int> pick(0, 9);
  std::vector<float> samples(static_cast<size_t>(count));
  for (float& sample : samples) {
    const int kind = pick(*random);
    if (kind == 0) {
      sample = std::numeric_limits<float>::quiet_NaN();
    } else if (kind < 3) {
      sample = thresholds[pick(*random)];  // exactly on a threshold
    } else {
      sample = value(*random);
    }
  }
  return samples;
}

TEST(ByteResponseMapKernelsTest, QuantisationOfEveryFormMatchesTheReference) {
  std::mt19937 random(7);
  // Ascending thresholds, and a shuffled list (the first one below counts).
  const float ascending[12] = {-5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6};
  const float shuffled[12] = {3, -4, 1, -2, 6, 0, -5, 2, -3, 4, 5, -1};
  const ByteResponseMapKernels& reference = ByteResponseMapKernelsReference();
  // Both lists hold the same twelve values, but only the first is sorted; a form that assumed
  // sorted thresholds could part from the reference on the second.
  for (const float* thresholds : {ascending, shuffled}) {
    for (int32_t count : {1, 3, 4, 7, 8, 16, 37}) {
      const std::vector<float> a = RandomSamples(count, thresholds, &random);
      const std::vector<float> b = RandomSamples(count, thresholds, &random);
      const std::vector<float> c = RandomSamples(count, thresholds, &random);
      std::vector<uint8_t> want_one(count), want_three(count);
      reference.quantize_one(a.data(), count, thresholds, want_one.data());
      reference.quantize_three(a.data(), b.data(), c.data(), count,
                               thresholds, want_three.data());
      for (const ByteResponseMapKernels* form :
           ByteResponseMapKernelsRunnableHere()) {
        SCOPED_TRACE(form->name);
        std::vector<uint8_t> one(count), three(count);
        form->quantize_one(a.data(), count, thresholds, one.data());
        form->quantize_three(a.data(), b.data(), c.data(), count, thresholds,
                             three.data());
        EXPECT_EQ(one, want_one);
        EXPECT_EQ(three, want_three);
      }
    }
  }
  // The reference itself: equal to a threshold falls in the next bin, NaN
  // in the top one.
  const float samples[] = {-6.0f, -5.0f, 6.0f, 5.5f,
                           std::numeric_limits<float>::quiet_NaN()};
  uint8_t codes[5];
  reference.quantize_one(samples, 5, ascending, codes);
  // Here the code counts the thresholds not above the sample: -6 passes none, -5 passes one, 5.5
  // passes the eleven from -5 to 5, and 6 passes all twelve.
  EXPECT_EQ(std::vector<uint8_t>(codes, codes + 5),
            (std::vector<uint8_t>{0, 1, 12, 11, 12}));
  const float low[] = {-9.0f}, high[] = {9.0f}, nan[] = {NAN};
  reference.quantize_three(low, low, low, 1, ascending, codes);
  EXPECT_EQ(codes[0], 0);
  // Three digits of 0 to 4 make up the code, so the top is 4 + 4 * 5 + 4 * 25 = 124.
  reference.quantize_three(high, high, high, 1, ascending, codes);
  EXPECT_EQ(codes[0], 124);
  reference.quantize_three(nan, low, low, 1, ascending, codes);
  EXPECT_EQ(codes[0], 4);
}

// Window sums of every shape and code size, on random codes and entries,
// against the reference; position counts that are and are not multiples of
// the vector width.
TEST(ByteResponseMapKernelsTest, WindowSumsOfEveryShapeMatchTheReference) {
  std::mt19937 random(11);
  std::uniform_int_distribution<int> byte(0, 255);
  for (bool small : {true, false}) {
    const int32_t codes = small ? kSmallCodeCount : 125;
    std::uniform_int_distribution<int> code(0, codes - 1);
    for (int32_t w = kMinColumns; w <= kMaxColumns; ++w) {
      for (int32_t h = kMinRows; h <= kMaxRows; ++h) {
        const int32_t columns = 5 + 7 * (w - kMinColumns) + h;  // 10 .. 43
        const int32_t rows = 3;
        // A row needs w - 1 codes beyond its last position to fill that position's window: 10
        // columns with w = 5 use 14 codes. The padding stays at code 0.
        const int64_t stride = columns + w - 1 + kCodeRowPadding;
        std::vector<uint8_t> code_map(static_cast<size_t>(stride * (rows + h)),
                                      0);
        for (int32_t y = 0; y < rows + h - 1; ++y) {
          for (int32_t x = 0; x < columns + w - 1; ++x) {
            code_map[y * stride + x] = static_cast<uint8_t>(code(random));
          }
        }
        std::vector<std::vector<uint8_t>> cells(w * h);
        std::vector<const uint8_t*> entries(w * h);
        std::vector<uint8_t> tables(16 * w * h, 0);
        for (int32_t i = 0; i < w * h; ++i) {
          for (int32_t k = 0; k < codes; ++k) {
            cells[i].push_back(static_cast<uint8_t>(byte(random)));
          }
          // Taken only once the cell has all its entries, since push_back may move them.
          entries[i] = cells[i].data();
          // Small codes also get a table of 16 bytes per cell, so kSmallCodeCount must not exceed
          // 16.
          if (small) {
            std::copy(cells[i].begin(), cells[i].end(), &tables[16 * i]);
          }
        }
        WindowSumJob job;
        job.codes = code_map.data();
        job.code_stride = stride;
        job.position_columns = columns;
        job.position_rows = rows;
        job.entries = entries.data();
        job.tables = reinterpret_cast<const uint8_t(*)[16]>(tables.data());
        job.offset_term = -1.25f * static_cast<float>(w * h);
        job.scale = 0.0371f;
        job.out_stride = columns + 2;
        const std::vector<float> untouched(job.out_stride * rows, 99.0f);
        std::vector<float> want = untouched;
        job.out = want.data();
        const int32_t shape = ShapeIndex(w, h);
        (small ? ByteResponseMapKernelsReference().small_code_sums[shape]
               : ByteResponseMapKernelsReference().large_code_sums[shape])(job);
        // The reference is the plain sum of the looked-up entries.
        uint32_t sum = 0;
        // Recomputes the position in row 1, column 2: its window starts at that code, and cells
        // are numbered row by row.
        for (int32_t r = 0; r < h; ++r) {
          for (int32_t c = 0; c < w; ++c) {
            sum += cells[r * w + c][code_map[(1 + r) * stride + 2 + c]];
          }
        }
        EXPECT_TRUE(SameBits(job.offset_term + job.scale * sum,
                             want[job.out_stride + 2]));
        EXPECT_EQ(want[columns], 99.0f);  // past the last position
        for (const ByteResponseMapKernels* form :
             ByteResponseMapKernelsRunnableHere()) {
          SCOPED_TRACE(::testing::Message() << form->name << " " << w << "x"
                                            << h << (small ? " small" : ""));
          std::vector<float> got = untouched;
          job.out = got.data();
          (small ? form->small_code_sums[shape]
                 : form->large_code_sums[shape])(job);
          // Compares whole buffers, including the two spare floats that end each row: a form that
          // writes there changes the 99s, and one that rounds differently changes a sum.
          EXPECT_TRUE(SameBits(want, got));
        }
      }
    }
  }
}

}  // namespace
}  // namespace byte_response_map
}  // namespace velmorra
