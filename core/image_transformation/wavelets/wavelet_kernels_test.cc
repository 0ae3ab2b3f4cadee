/*
 * Holds each vector form of the wavelet row kernels to the reference form, bit for bit. The
 * fixture supplies four random rows, and each parameterized test runs the reference and the form
 * under test on the same positions, then compares whole output buffers. Spans start at negative,
 * zero and positive positions and cover block and tail lengths. The list of runnable forms
 * supplies the parameters once its first entry, the reference, is dropped, and a separate test
 * checks that this entry is the reference and that the chosen form is in the list.
 */
#include "core/image_transformation/wavelets/wavelet_kernels.h"

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/same_bits.h"

namespace velmorra {
namespace {

using ::velmorra::testing::SameBits;

constexpr int kOrigin = 64;

// Random samples with a margin around absolute positions -64..191, so that
// a row pointer can be indexed by negative positions too. The parameter is
// the vector form under test.
class KernelsTest : public ::testing::TestWithParam<const WaveletRowKernels*> {
 protected:
  // The fixed seed gives every test and every form the same rows, so a failure repeats from run to
  // run.
  void SetUp() override {
    std::mt19937 generator(5);
    std::uniform_real_distribution<float> value(-300.0f, 300.0f);
    for (auto& row : rows_) {
      row.resize(256);
      for (float& v : row) v = value(generator);
    }
  }

  // Position 0 of the returned pointer is element 64 of the vector, so valid indices run from -64
  // to 191.
  const float* Row(int i) const { return rows_[i].data() + kOrigin; }

  // The whole buffer is compared, so the -1 fill also exposes a write outside first..last; with
  // length 0 nothing may change at all.
  static std::vector<float> Output() { return std::vector<float>(256, -1.0f); }

  std::vector<float> rows_[4];
};

// Every length from 0 to 40 (whole blocks of eight and every tail), starting
// below, at and above zero.
TEST_P(KernelsTest, VerticalPassGivesThePlainBits) {
  const WaveletRowKernels& reference = WaveletRowKernelsReference();
  const WaveletRowKernels& form = *GetParam();
  for (int32_t first : {-13, 0, 5}) {
    for (int32_t length = 0; length <= 40; ++length) {
      // Bounds are inclusive: length 0 gives last = first - 1, an empty span.
      const int32_t last = first + length - 1;
      std::vector<float> low = Output(), high = Output();
      std::vector<float> low8 = Output(), high8 = Output();
      reference.vertical_pass(Row(0), Row(1), Row(2), Row(3), first, last,
                              low.data() + kOrigin, high.data() + kOrigin);
      form.vertical_pass(Row(0), Row(1), Row(2), Row(3), first, last,
                         low8.data() + kOrigin, high8.data() + kOrigin);
      EXPECT_TRUE(SameBits(low, low8)) << first << " + " << length;
      EXPECT_TRUE(SameBits(high, high8)) << first << " + " << length;
    }
  }
}

TEST_P(KernelsTest, HorizontalPassGivesThePlainBits) {
  const WaveletRowKernels& reference = WaveletRowKernelsReference();
  const WaveletRowKernels& kernels = *GetParam();
  struct Form {
    int decimation, step;
  };
  // These are the three pairs of decimation and step that the transform uses. The farthest reads
  // come from decimation 2: position -13 needs sample -27 and position 44 needs sample 90, both
  // inside the margin of Row.
  for (const Form& form : {Form{2, 1}, Form{1, 1}, Form{1, 2}}) {
    for (int32_t first : {-13, 0, 5}) {
      for (int32_t length = 0; length <= 40; ++length) {
        const int32_t last = first + length - 1;
        std::vector<float> low = Output(), high = Output();
        std::vector<float> low8 = Output(), high8 = Output();
        reference.horizontal_pass(form.decimation, form.step, Row(0), first,
                                  last, low.data() + kOrigin,
                                  high.data() + kOrigin);
        kernels.horizontal_pass(form.decimation, form.step, Row(0), first, last,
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
TEST_P(KernelsTest, NormalizationRowsGiveThePlainBits) {
  const WaveletRowKernels& reference = WaveletRowKernelsReference();
  const WaveletRowKernels& form = *GetParam();
  // Row 2 sits in the same slot of both triples, while the other two slots differ, so mixing up a
  // and b changes the result.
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
      // The first index is 0 for the reference and 1 for the form under test; the second picks one
      // of the two output rows.
      auto at = [&](int form, int i) { return out[form][i].data() + kOrigin; };
      // Both output rows are compared even after a call that writes only one. Buffers are not
      // refilled between calls, so a mismatch can persist into later checks of the same span
      // wherever it is not overwritten.
      auto same = [&]() {
        return SameBits(out[0][0], out[1][0]) && SameBits(out[0][1], out[1][1]);
      };
      for (bool subtract_one : {false, true}) {
        reference.thresholded(a, first, last, 140.0f, subtract_one, at(0, 0));
        form.thresholded(a, first, last, 140.0f, subtract_one, at(1, 0));
        EXPECT_TRUE(same()) << "thresholded, subtract " << subtract_one;
      }
      reference.thresholded_pair(a, b, first, last, 150.0f, at(0, 0), at(0, 1));
      form.thresholded_pair(a, b, first, last, 150.0f, at(1, 0), at(1, 1));
      EXPECT_TRUE(same()) << "thresholded pair";
      for (bool take_magnitude : {false, true}) {
        reference.offset(a, take_magnitude, Row(3), Row(1), first, last,
                         0.11111111f, 60.0f, at(0, 0), at(0, 1));
        form.offset(a, take_magnitude, Row(3), Row(1), first, last, 0.11111111f,
                    60.0f, at(1, 0), at(1, 1));
        EXPECT_TRUE(same()) << "offset, magnitude " << take_magnitude;
      }
      reference.offset(a, true, Row(3), nullptr, first, last, 0.5f, 1.0f,
                       at(0, 0), nullptr);
      // With a null second input and output only the first subband is handled, so the second
      // buffers must still agree from the calls before.
      form.offset(a, true, Row(3), nullptr, first, last, 0.5f, 1.0f, at(1, 0),
                  nullptr);
      EXPECT_TRUE(same()) << "offset, one subband";
      reference.pair_magnitude(Row(0), Row(1), first, last, at(0, 0));
      form.pair_magnitude(Row(0), Row(1), first, last, at(1, 0));
      EXPECT_TRUE(same()) << "pair magnitude";
    }
  }
}

// Every vector form this processor runs; the reference is the one they are
// held to.
std::vector<const WaveletRowKernels*> VectorForms() {
  std::vector<const WaveletRowKernels*> forms = WaveletRowKernelsRunnableHere();
  // Relies on the reference being first, which the last test checks; otherwise a vector form would
  // go untested.
  forms.erase(forms.begin());
  return forms;
}

INSTANTIATE_TEST_SUITE_P(
    Forms, KernelsTest, ::testing::ValuesIn(VectorForms()),
    [](const ::testing::TestParamInfo<const WaveletRowKernels*>& info) {
      // The name becomes part of the test's name, so each form needs a distinct one that
      // GoogleTest accepts.
      return std::string(info.param->name);
    });

TEST(WaveletRowKernelsTest, TheReferenceComesFirstAndTheChosenFormRunsHere) {
  const std::vector<const WaveletRowKernels*> forms =
      WaveletRowKernelsRunnableHere();
  ASSERT_FALSE(forms.empty());
  EXPECT_EQ(forms[0], &WaveletRowKernelsReference());
  bool chosen_runs_here = false;
  for (const WaveletRowKernels* form : forms) {
    // Forms are compared by address, so the chosen form has to be the very object in the list, not
    // an equal copy.
    if (form == &WaveletRowKernelsForThisCpu()) chosen_runs_here = true;
  }
  EXPECT_TRUE(chosen_runs_here) << WaveletRowKernelsForThisCpu().name;
}

}  // namespace
}  // namespace velmorra
