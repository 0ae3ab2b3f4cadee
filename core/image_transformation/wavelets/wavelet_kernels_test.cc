#include "core/image_transformation/wavelets/wavelet_kernels.h"

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "gtest/gtest.h"

namespace velmorra {
namespace wavelet_kernels {
namespace {

constexpr int kOrigin = 64;

// Random samples with a margin around absolute positions -64..191, so that
// a row pointer can be indexed by negative positions too.
class KernelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HasVectorKernels()) GTEST_SKIP() << "no AVX2 and FMA here";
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

::testing::AssertionResult SameBits(const std::vector<float>& a,
                                    const std::vector<float>& b) {
  if (std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0) {
    return ::testing::AssertionSuccess();
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) {
      return ::testing::AssertionFailure() << "position " << int(i) - kOrigin
                                           << ": " << a[i] << " vs " << b[i];
    }
  }
  return ::testing::AssertionFailure();
}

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
      VerticalPassRowAvx2(Row(0), Row(1), Row(2), Row(3), first, last,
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
        HorizontalPassRowAvx2(form.decimation, form.step, Row(0), first, last,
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

}  // namespace
}  // namespace wavelet_kernels
}  // namespace velmorra
