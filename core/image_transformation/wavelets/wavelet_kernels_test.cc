#include "core/image_transformation/wavelets/wavelet_kernels.h"

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "testing/same_bits.h"

namespace velmorra {
namespace wavelet_kernels {
namespace {

using ::velmorra::testing::SameBits;

constexpr int kOrigin = 64;

// Random samples with a margin around absolute positions -64..191, so that
// a row pointer can be indexed by negative positions too.
class KernelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HasVectorKernels()) GTEST_SKIP() << "no vector kernels on this processor";
    std::mt19937 generator(5);
    std::uniform_real_distribution<float> value(-300.0f, 300.0f);
    for (auto& row : rows_) {
      row.resize(256);
      for (float& v : row) v = value(generator);
    }
  }

  const float* Row(int i) const { return rows_[i].data() + kOrigin; }

  static std::vector<float> Output() { return std::vector<float>(256, -1.0f); }

  std::vector<float> rows_[4];
};

// Every length from 0 to 40 (whole blocks of eight and every tail), starting
// below, at and above zero.
TEST_F(KernelsTest, VerticalPassGivesThePlainBits) {
  for (int32_t first : {-13, 0, 5}) {
    for (int32_t length = 0; length <= 40; ++length) {
      const int32_t last = first + length - 1;
      std::vector<float> low = Output(), high = Output();
      std::vector<float> low8 = Output(), high8 = Output();
      VerticalPassRow(Row(0), Row(1), Row(2), Row(3), first, last,
                      low.data() + kOrigin, high.data() + kOrigin);
      VerticalPassRowVector(Row(0), Row(1), Row(2), Row(3), first, last,
                            low8.data() + kOrigin, high8.data() + kOrigin);
      EXPECT_TRUE(SameBits(low, low8)) << first << " + " << length;
      EXPECT_TRUE(SameBits(high, high8)) << first << " + " << length;
    }
  }
}

TEST_F(KernelsTest, HorizontalPassGivesThePlainBits) {
  struct Form {
    int decimation, step;
  };
  for (const Form& form : {Form{2, 1}, Form{1, 1}, Form{1, 2}}) {
    for (int32_t first : {-13, 0, 5}) {
      for (int32_t length = 0; length <= 40; ++length) {
        const int32_t last = first + length - 1;
        std::vector<float> low = Output(), high = Output();
        std::vector<float> low8 = Output(), high8 = Output();
        HorizontalPassRow(form.decimation, form.step, Row(0), first, last,
                          low.data() + kOrigin, high.data() + kOrigin);
        HorizontalPassRowVector(form.decimation, form.step, Row(0), first, last,
                                low8.data() + kOrigin, high8.data() + kOrigin);
        EXPECT_TRUE(SameBits(low, low8))
            << "decimation " << form.decimation << " step " << form.step
            << " at " << first << " + " << length;
        EXPECT_TRUE(SameBits(high, high8))
            << "decimation " << form.decimation << " step " << form.step
            << " at " << first << " + " << length;
      }
    }
  }
}

// Magnitudes of the random rows average 150: thresholds of 140 and 150 send
// positions to both branches. Every length from 0 to 40 as above.
TEST_F(KernelsTest, NormalizationRowsGiveThePlainBits) {
  const float* const a[3] = {Row(0), Row(1), Row(2)};
  const float* const b[3] = {Row(3), Row(2), Row(1)};
  for (int32_t first : {-13, 0, 5}) {
    for (int32_t length = 0; length <= 40; ++length) {
      SCOPED_TRACE(::testing::Message() << first << " + " << length);
      const int32_t last = first + length - 1;
      std::vector<float> out[2][2];
      for (auto& pair : out) {
        for (auto& v : pair) v = Output();
      }
      auto at = [&](int form, int i) { return out[form][i].data() + kOrigin; };
      auto same = [&]() {
        return SameBits(out[0][0], out[1][0]) && SameBits(out[0][1], out[1][1]);
      };
      for (bool subtract_one : {false, true}) {
        ThresholdedRow(a, first, last, 140.0f, subtract_one, at(0, 0));
        ThresholdedRowVector(a, first, last, 140.0f, subtract_one, at(1, 0));
        EXPECT_TRUE(same()) << "thresholded, subtract " << subtract_one;
      }
      ThresholdedPairRow(a, b, first, last, 150.0f, at(0, 0), at(0, 1));
      ThresholdedPairRowVector(a, b, first, last, 150.0f, at(1, 0), at(1, 1));
      EXPECT_TRUE(same()) << "thresholded pair";
      for (bool take_magnitude : {false, true}) {
        OffsetRow(a, take_magnitude, Row(3), Row(1), first, last, 0.11111111f,
                  60.0f, at(0, 0), at(0, 1));
        OffsetRowVector(a, take_magnitude, Row(3), Row(1), first, last,
                        0.11111111f, 60.0f, at(1, 0), at(1, 1));
        EXPECT_TRUE(same()) << "offset, magnitude " << take_magnitude;
      }
      OffsetRow(a, true, Row(3), nullptr, first, last, 0.5f, 1.0f, at(0, 0),
                nullptr);
      OffsetRowVector(a, true, Row(3), nullptr, first, last, 0.5f, 1.0f,
                      at(1, 0), nullptr);
      EXPECT_TRUE(same()) << "offset, one subband";
      PairMagnitudeRow(Row(0), Row(1), first, last, at(0, 0));
      PairMagnitudeRowVector(Row(0), Row(1), first, last, at(1, 0));
      EXPECT_TRUE(same()) << "pair magnitude";
    }
  }
}

}  // namespace
}  // namespace wavelet_kernels
}  // namespace velmorra
