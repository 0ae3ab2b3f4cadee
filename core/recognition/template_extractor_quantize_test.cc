// QuantizeStage against codes worked out by hand and against a plain scalar
// form written here from the precision rules.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "core/recognition/template_extractor.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace velmorra {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The tests build feature records as plain vectors, copy them into deliberately misaligned storage
// and run them through QuantizeStage. HalfValues describes one half, MakeHalf turns it into a
// RecognitionFeatureHalf whose arrays live in an OddStorage, and Records gathers finished halves
// into the array that QuantizeStage takes. The Records object must stay alive during that call,
// because the arrays do not keep their own bytes alive. Small cases compare with literal codes;
// the random case feeds the same HalfValues to ReferenceQuantize and expects identical bytes.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// One half of a record as plain vectors; projection row after row.
struct HalfValues {
  // The row count is also the number of projected values, the N in the 2N + 1 offset of negative
  // ordering codes.
  int32_t rows = 3;
  int32_t inputs = 3;
  // Holds rows x inputs coefficients; the one for row r and input k sits at r * inputs + k.
  std::vector<float> projection;
  // Input k is the product of the feature and the scale that entry k of these two lists selects,
  // so both need `inputs` entries.
  std::vector<int32_t> feature_indices;
  std::vector<int32_t> scale_indices;
  // Means and inverse deviations are needed only for a normalised record, one per input; Identity
  // leaves them empty.
  std::vector<float> means;
  std::vector<float> inverse_deviations;
  // Minima and inverse intervals are indexed by magnitude byte, that is by position in the
  // ranking, not by projection row. Each needs `magnitude_count` entries.
  std::vector<float> min_float_values;
  std::vector<float> inverse_intervals;
  // Both counts may be smaller than `rows`, which keeps only the codes of the leading ranks.
  int32_t ordering_count = 3;
  int32_t magnitude_count = 3;
};

// Arrays placed one byte off alignment in one buffer, as a mapped model
// file may place them.
class OddStorage {
 public:
  template <typename T>
  SharedArray<T> Place(const std::vector<T>& values) {
    // One byte in front shifts the values off alignment and one spare byte follows them. Even an
    // empty list thus has a buffer in which data() + 1 is a valid address.
    auto bytes = std::make_shared<std::vector<unsigned char>>(
        1 + values.size() * sizeof(T) + 1);
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (!values.empty()) {
      std::memcpy(bytes->data() + 1, values.data(), values.size() * sizeof(T));
    }
    // The array returned below gets an empty owner, so this entry is what keeps its bytes alive.
    // Holding each buffer through a pointer means growth of the list never moves bytes already
    // handed out.
    buffers_.push_back(bytes);
    return SharedArray<T>(reinterpret_cast<T*>(bytes->data() + 1),
                          values.size(), SharedPtr<void>());
  }

 private:
  std::vector<std::shared_ptr<std::vector<unsigned char>>> buffers_;
};

RecognitionFeatureHalf MakeHalf(const HalfValues& v, OddStorage* storage) {
  RecognitionFeatureHalf half;
  // The matrix takes its column count first: inputs are columns and projected values are rows.
  half.projection = Matrix<float>(storage->Place(v.projection), v.inputs,
                                  v.rows);
  half.feature_indices = storage->Place(v.feature_indices);
  half.scale_indices = storage->Place(v.scale_indices);
  half.means = storage->Place(v.means);
  half.inverse_deviations = storage->Place(v.inverse_deviations);
  half.min_float_values = storage->Place(v.min_float_values);
  half.inverse_intervals = storage->Place(v.inverse_intervals);
  half.ordering_count = v.ordering_count;
  half.magnitude_count = v.magnitude_count;
  return half;
}

// The identity projection of n inputs onto n values, inputs k = feature k
// times scale 0; magnitude codes with minimum 0 and interval 1.
HalfValues Identity(int32_t n) {
  // With minimum 0 and interval 1, byte 0 is the largest magnitude plus 1.0001, truncated, so 4
  // gives 5. Later bytes are 1 for a ratio clearly below 1 and 2 for equal nonzero magnitudes such
  // as 1 and 1: 0.999999 + 1.0001 = 2.000099.
  HalfValues v;
  v.rows = n;
  v.inputs = n;
  v.projection.assign(static_cast<size_t>(n * n), 0.0f);
  for (int32_t k = 0; k < n; ++k) {
    v.projection[static_cast<size_t>(k * n + k)] = 1.0f;
    // Features are counted from 0, so a second record meant to read other features has to replace
    // this list.
    v.feature_indices.push_back(k);
    v.scale_indices.push_back(0);
    v.min_float_values.push_back(0.0f);
    v.inverse_intervals.push_back(1.0f);
  }
  v.ordering_count = n;
  v.magnitude_count = n;
  return v;
}

// Owns both the records and the bytes their arrays point into. An array obtained from Array() is
// usable only while this object lives.
class Records {
 public:
  // A record whose halves are `first` and `second` (the same when only one
  // is given).
  void Add(const HalfValues& first, uint8_t is_normalized = 0) {
    // Using the same values for both halves makes the result independent of the argument block.
    Add(first, first, is_normalized);
  }
  void Add(const HalfValues& first, const HalfValues& second,
           uint8_t is_normalized) {
    RecognitionFeature record;
    record.is_normalized = is_normalized;
    record.halves[0] = MakeHalf(first, &storage_);
    record.halves[1] = MakeHalf(second, &storage_);
    records_.push_back(record);
  }
  SharedArray<RecognitionFeature> Array() const {
    // Copies the record structs into a fresh array, but their projections and lists still refer to
    // storage_.
    SharedArray<RecognitionFeature> array(records_.size());
    std::copy(records_.begin(), records_.end(), array.begin());
    return array;
  }

 private:
  OddStorage storage_;
  std::vector<RecognitionFeature> records_;
};

ArrayList<float> List(const std::vector<float>& values) {
  ArrayList<float> list(static_cast<int32_t>(values.size()));
  for (float v : values) list.PushBack(v);
  return list;
}

std::vector<uint8_t> Bytes(const SharedArray<uint8_t>& array) {
  return std::vector<uint8_t>(array.begin(), array.end());
}

// The codes of `values` under identity records of its size.
IntegerTreePrecode QuantizeValues(const std::vector<float>& values,
                                  const HalfValues& half) {
  // The single scale of 1 leaves each input equal to its feature, so an identity half projects
  // exactly `values`. The local Records outlives the call that reads it.
  Records records;
  records.Add(half);
  return QuantizeStage(List(values), List({1.0f}), records.Array(), 0);
}

TEST(QuantizeStageTest, ThreeValuesWorkedByHand) {
  HalfValues half = Identity(3);
  // Different settings per byte expose a wrong index: byte 0 must use entry 0 although the largest
  // magnitude stands in row 1. Entry 1 would give (2 - 0.25) x 100 + 1.0001, truncated to 176
  // instead of 21.
  half.min_float_values = {0.0f, 0.25f, 0.1f};
  half.inverse_intervals = {10.0f, 100.0f, 50.0f};
  const IntegerTreePrecode precode = QuantizeValues({0.5f, -2.0f, 1.0f}, half);
  // Ranks 1, 2, 0: 1 + 2N + 1 for the negative -2, then 2 + 1 and 0 + 1.
  EXPECT_THAT(Bytes(precode.ordering), ElementsAre(8, 3, 1));
  // Byte 0: (2 - 0) x 10 + 1.0001. Byte 1: 100 (1 / (2 + 1e-6) - 0.25) +
  // 1.0001 = 26.000075. Byte 2: 50 (0.5 / (1 + 1e-6) - 0.1f) + 1.0001 =
  // 21.000075.
  const double byte1 = 100.0 * (1.0 / (2.0 + 1e-6) - 0.25) + 1.0001;
  // The minimum is widened from 0.1f rather than written as a double, because the record stores it
  // as a float.
  const double byte2 =
      50.0 * (0.5 / (1.0 + 1e-6) - static_cast<double>(0.1f)) + 1.0001;
  // These confirm the arithmetic of the expectation itself. The 0.0001 in the offset matters here:
  // adding a plain 1 would give 25.999975 and 20.999975, which truncate to 25 and 20.
  EXPECT_EQ(static_cast<int>(byte1), 26);
  EXPECT_EQ(static_cast<int>(byte2), 21);
  EXPECT_THAT(Bytes(precode.magnitude), ElementsAre(21, 26, 21));
}

TEST(QuantizeStageTest, MagnitudeCodeClampsAndMapsNaNToZero) {
  // x = (|p| - min) x interval for the largest |p|; the code is x + 1.0001
  // clamped into 0..255.
  struct Case {
    float magnitude;
    float min;
    float interval;
    uint8_t code;
  };
  // Truncation explains the neighbours of the limits: x = -0.5 sums to 0.5001 and gives 0, and x =
  // 253.5 sums to 254.5001 and gives 254. x = 254 already exceeds 255 by 0.0001 and is clamped.
  const Case cases[] = {
      {1.0f, 1.0f, 1.0f, 1},       // x = 0
      {0.5f, 1.0f, 1.0f, 0},       // x = -0.5: the sum lies in (0, 1)
      {1.0f, 3.0f, 1.0f, 0},       // x = -2
      {254.5f, 1.0f, 1.0f, 254},   // x = 253.5
      {255.0f, 1.0f, 1.0f, 255},   // x = 254
      {1001.0f, 1.0f, 1.0f, 255},  // x = 1000
      {1.0f, 0.0f, kNaN, 0},       // x = NaN
  };
  for (const Case& c : cases) {
    HalfValues half = Identity(3);
    // With one magnitude byte, a single minimum and interval are enough, while the ordering still
    // covers three values.
    half.magnitude_count = 1;
    half.min_float_values = {c.min};
    half.inverse_intervals = {c.interval};
    // The two zeros keep the tested magnitude at rank 0, the one byte coded from a magnitude
    // instead of a ratio.
    const IntegerTreePrecode precode =
        QuantizeValues({c.magnitude, 0.0f, 0.0f}, half);
    EXPECT_THAT(Bytes(precode.magnitude), ElementsAre(c.code))
        << "magnitude " << c.magnitude << " min " << c.min;
  }
}

TEST(QuantizeStageTest, RecordsFollowEachOtherAtTheirCounts) {
  // The records differ in rows and in both counts, so a fixed stride or a shared N would shift or
  // change the second record's bytes. The negative offset is 2 x 4 + 1 = 9 in the first and 2 x 3
  // + 1 = 7 in the second.
  HalfValues first = Identity(4);
  first.ordering_count = 4;
  first.magnitude_count = 1;
  HalfValues second = Identity(3);
  // Selects the last three features, -5, 6 and 7, leaving the first four to the other record.
  second.feature_indices = {4, 5, 6};
  second.ordering_count = 3;
  second.magnitude_count = 2;
  Records records;
  records.Add(first);
  records.Add(second);
  const IntegerTreePrecode precode = QuantizeStage(
      List({1.0f, 4.0f, -3.0f, 2.0f, -5.0f, 6.0f, 7.0f}), List({1.0f}),
      records.Array(), 0);
  // First record: ranks 1, 2 (negative, 2 + 9), 3, 0. Second: ranks 2, 1,
  // 0 (negative, 0 + 7).
  EXPECT_THAT(Bytes(precode.ordering), ElementsAre(2, 11, 4, 1, 3, 2, 7));
  // magnitude_count 1 gives only the largest magnitude: 4 + 1.0001. Then
  // 7 + 1.0001 and 6 / (7 + 1e-6) + 1.0001.
  EXPECT_THAT(Bytes(precode.magnitude), ElementsAre(5, 8, 1));
}

TEST(QuantizeStageTest, SignsAndTies) {
  struct Case {
    std::vector<float> values;
    std::vector<uint8_t> ordering;
  };
  // With three rows a negative value adds 7 to its rank and any other adds 1. The last case holds
  // a subnormal: if it were flushed to zero, its code would become 1 instead of 7.
  const Case cases[] = {
      // -0.0 is not below 0.
      {{-0.0f, 2.0f, 1.0f}, {2, 3, 1}},
      // Equal magnitudes: the lower index first, whatever the sign.
      {{1.0f, -1.0f, 1.0f}, {1, 8, 3}},
      {{-3.0f, 3.0f, -3.0f}, {7, 2, 9}},
      // The smallest negative value still codes as negative.
      {{-1e-45f, 0.0f, 0.0f}, {7, 2, 3}},
  };
  for (const Case& c : cases) {
    const IntegerTreePrecode precode = QuantizeValues(c.values, Identity(3));
    EXPECT_THAT(Bytes(precode.ordering), ElementsAreArray(c.ordering))
        << c.values[0] << " " << c.values[1] << " " << c.values[2];
  }
}

TEST(QuantizeStageTest, NaNProjectionsCodeAsNotBelowZero) {
  // One NaN input makes every projected value NaN: equal magnitudes, so
  // ranks by index, none below 0, and magnitude codes 0.
  HalfValues half;
  // One input against the default three rows gives a 3 x 1 projection. The row with coefficient -1
  // also yields NaN, which compares false with < 0 and so takes the code for not below zero.
  half.inputs = 1;
  half.projection = {1.0f, -1.0f, 2.0f};
  half.feature_indices = {0};
  half.scale_indices = {0};
  half.min_float_values = {0.0f, 0.0f, 0.0f};
  half.inverse_intervals = {1.0f, 1.0f, 1.0f};
  const IntegerTreePrecode precode = QuantizeValues({kNaN}, half);
  EXPECT_THAT(Bytes(precode.ordering), ElementsAre(1, 2, 3));
  EXPECT_THAT(Bytes(precode.magnitude), ElementsAre(0, 0, 0));
}

TEST(QuantizeStageTest, NormalisationAndScalesShapeTheInputs) {
  HalfValues half = Identity(3);
  // Each input gets its own scale, mean and deviation, so a swapped index changes the result.
  // Without normalisation the inputs would be 3, 2 and 8, and the ordering 3, 1, 2.
  half.scale_indices = {0, 1, 2};
  half.means = {1.0f, 2.0f, 3.0f};
  half.inverse_deviations = {2.0f, 0.5f, -1.0f};
  half.magnitude_count = 1;
  Records records;
  records.Add(half, 1);
  // Inputs: (3 x 1 - 1) 2 = 4, (1 x 2 - 2) 0.5 = 0, (2 x 4 - 3) (-1) = -5.
  const IntegerTreePrecode precode =
      QuantizeStage(List({1.0f, 2.0f, 4.0f}), List({3.0f, 1.0f, 2.0f}),
                    records.Array(), 0);
  // The largest magnitude is 5 in row 2 and negative, so its code is 2 + 7 = 9, and its magnitude
  // byte is 5 + 1.0001 truncated to 6.
  EXPECT_THAT(Bytes(precode.ordering), ElementsAre(9, 1, 2));
  EXPECT_THAT(Bytes(precode.magnitude), ElementsAre(6));
}

// The plain form: every step in the precision the rules give, ranking by a
// stable sort of |p| from largest down.
void ReferenceQuantize(const std::vector<float>& features,
                       const std::vector<float>& scales,
                       const HalfValues& h, bool normalized,
                       std::vector<uint8_t>* ordering,
                       std::vector<uint8_t>* magnitude) {
  std::vector<float> v(static_cast<size_t>(h.inputs));
  for (int32_t k = 0; k < h.inputs; ++k) {
    // Scaling comes before normalisation: the mean is subtracted from the scaled feature, not from
    // the raw one.
    v[k] = scales[h.scale_indices[k]] * features[h.feature_indices[k]];
    if (normalized) v[k] = (v[k] - h.means[k]) * h.inverse_deviations[k];
  }
  std::vector<float> p(static_cast<size_t>(h.rows));
  for (int32_t r = 0; r < h.rows; ++r) {
    float sum = 0.0f;
    for (int32_t k = 0; k < h.inputs; ++k) {
      // The product is rounded to float before it is added. A fused multiply-add would round once
      // and could differ in the last bit, enough to change a rank or a code.
      const float product = h.projection[r * h.inputs + k] * v[k];
      sum = sum + product;
    }
    p[r] = sum;
  }
  std::vector<int32_t> rank(static_cast<size_t>(h.rows));
  for (int32_t r = 0; r < h.rows; ++r) rank[r] = r;
  // The strict comparison with a stable sort leaves equal magnitudes in ascending row order. It is
  // a valid ordering only without NaN among numbers, which holds for the finite random inputs.
  std::stable_sort(rank.begin(), rank.end(), [&](int32_t a, int32_t b) {
    return std::fabs(p[a]) > std::fabs(p[b]);
  });
  for (int32_t i = 0; i < h.ordering_count; ++i) {
    ordering->push_back(static_cast<uint8_t>(
        p[rank[i]] < 0.0f ? rank[i] + 2 * h.rows + 1 : rank[i] + 1));
  }
  auto code = [](float sum) -> uint8_t {
    // NaN needs its own test because it fails both range comparisons, and converting it to an
    // integer is undefined.
    if (sum < 0.0f || std::isnan(sum)) return 0;
    if (sum > 255.0f) return 255;
    return static_cast<uint8_t>(std::trunc(sum));
  };
  // Byte 0 is computed in float up to x0, and only the offset is added in double. The later bytes
  // use double until the final rounding to float, so the two paths cannot be merged without
  // risking different codes.
  const float x0 =
      (std::fabs(p[rank[0]]) - h.min_float_values[0]) * h.inverse_intervals[0];
  // Written without checking the count, so a half passed here needs `magnitude_count` of at least
  // 1.
  magnitude->push_back(
      code(static_cast<float>(static_cast<double>(x0) + 1.0001)));
  for (int32_t i = 1; i < h.magnitude_count; ++i) {
    // The small addend keeps the divisor above zero: when the previous magnitude is 0, so is this
    // one, and the ratio is 0 / 1e-6 = 0 rather than NaN.
    const double ratio = static_cast<double>(std::fabs(p[rank[i]])) /
                         (static_cast<double>(std::fabs(p[rank[i - 1]])) + 1e-6);
    const double x =
        static_cast<double>(h.inverse_intervals[i]) *
        (ratio - static_cast<double>(h.min_float_values[i]));
    magnitude->push_back(code(static_cast<float>(x + 1.0001)));
  }
}

TEST(QuantizeStageTest, RandomRecordsOfEverySizeMatchThePlainForm) {
  // A fixed seed makes a failure repeatable with the same standard library. The engine's sequence
  // is standardised, but the distribution's mapping to floats is not.
  std::mt19937 random(25);
  std::uniform_real_distribution<float> uniform(-2.0f, 2.0f);
  std::vector<float> features(40);
  for (float& f : features) f = uniform(random);
  // Repeated magnitudes, so that ties occur.
  features[3] = -features[7];
  features[11] = features[7];
  std::vector<float> scales(24);
  for (float& s : scales) s = uniform(random);

  for (int block = 0; block < 2; ++block) {
    // Covers each row count that QuantizeStage accepts.
    for (int32_t rows = 3; rows <= 12; ++rows) {
      Records records;
      std::vector<HalfValues> halves;
      std::vector<bool> normalized;
      // Record 0 is plain random, record 1 adds normalisation, and record 2 is built to produce
      // ties.
      for (int record = 0; record < 3; ++record) {
        HalfValues pair[2];
        for (HalfValues& h : pair) {
          h.rows = rows;
          h.inputs = 1 + static_cast<int32_t>(random() % 9);
          h.projection.clear();
          for (int32_t i = 0; i < rows * h.inputs; ++i) {
            // Some rows of whole numbers on tied inputs give equal values.
            h.projection.push_back(record == 2 ? float(int(random() % 3) - 1)
                                               : uniform(random));
          }
          for (int32_t k = 0; k < h.inputs; ++k) {
            // Features 7 and 11 are equal and share scale 0, so all inputs of record 2 are the
            // same value. Coefficients of -1, 0 and 1 then give small whole multiples of it, with
            // many repeated, opposite and zero results.
            h.feature_indices.push_back(record == 2 ? (k % 2 == 0 ? 7 : 11)
                                                    : int32_t(random() % 40));
            h.scale_indices.push_back(record == 2 ? 0 : int32_t(random() % 24));
            h.means.push_back(uniform(random));
            h.inverse_deviations.push_back(uniform(random));
          }
          // Between 1 and `rows` ordering codes, and below that between 1 and as many magnitude
          // codes, so no rank past the last row is requested.
          h.ordering_count = 1 + static_cast<int32_t>(random() % rows);
          h.magnitude_count =
              1 + static_cast<int32_t>(random() % h.ordering_count);
          for (int32_t i = 0; i < h.magnitude_count; ++i) {
            // Minima lie within about 0.2 of zero and intervals between about 0 and 80. A ratio is
            // at most 1, so later bytes stay near 97 or lower and may clamp at 0; byte 0 has no
            // such bound.
            h.min_float_values.push_back(uniform(random) * 0.1f);
            h.inverse_intervals.push_back(40.0f + uniform(random) * 20.0f);
          }
        }
        // Both halves share the counts.
        pair[1].ordering_count = pair[0].ordering_count;
        pair[1].magnitude_count = pair[0].magnitude_count;
        // The second half drew its lists for its own count. Resizing cuts the surplus or pads with
        // minimum 0 and interval 50, so each list again matches the shared count.
        pair[1].min_float_values.resize(pair[0].magnitude_count, 0.0f);
        pair[1].inverse_intervals.resize(pair[0].magnitude_count, 50.0f);
        const bool is_normalized = record == 1;
        records.Add(pair[0], pair[1], is_normalized ? 1 : 0);
        // Only the half of the block under test goes to the plain form. The other half holds
        // different random values, so reading the wrong one would show.
        halves.push_back(pair[block]);
        normalized.push_back(is_normalized);
      }
      std::vector<uint8_t> ordering;
      std::vector<uint8_t> magnitude;
      // Both outputs are appended to across the records, giving the same concatenation in record
      // order that the precode uses.
      for (size_t r = 0; r < halves.size(); ++r) {
        ReferenceQuantize(features, scales, halves[r], normalized[r],
                          &ordering, &magnitude);
      }
      const IntegerTreePrecode precode =
          QuantizeStage(List(features), List(scales), records.Array(), block);
      EXPECT_EQ(Bytes(precode.ordering), ordering) << rows << " rows";
      EXPECT_EQ(Bytes(precode.magnitude), magnitude) << rows << " rows";
    }
  }
}

TEST(QuantizeStageTest, StageWithoutRecordsGivesEmptyStrings) {
  // A default-constructed record array is a valid stage: the result is two empty strings, not a
  // fatal error.
  const IntegerTreePrecode precode = QuantizeStage(
      List({1.0f}), List({1.0f}), SharedArray<RecognitionFeature>(), 0);
  EXPECT_EQ(precode.ordering.size(), 0u);
  EXPECT_EQ(precode.magnitude.size(), 0u);
}

TEST(QuantizeStageDeathTest, ProjectionOfFewerThanThreeRowsIsFatal) {
  // Indices and counts all fit two rows, so the row count is the only thing that can stop the
  // call.
  HalfValues half = Identity(2);
  half.ordering_count = 2;
  half.magnitude_count = 1;
  Records records;
  records.Add(half);
  // The call runs in a child process, which must exit with code 1 rather than die by a signal. The
  // pattern accepts any source line number but requires the row count in the message.
  EXPECT_EXIT(
      QuantizeStage(List({1.0f, 2.0f}), List({1.0f}), records.Array(), 0),
      ::testing::ExitedWithCode(1),
      "template_extractor.cc:[0-9]+\\] : input_size is 2");
}

}  // namespace
}  // namespace velmorra
