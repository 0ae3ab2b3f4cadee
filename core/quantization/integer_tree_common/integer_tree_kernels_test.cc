/*
 * Holds the fast forms of the precode and the interleave to the bytes of the plain forms, and the
 * plain forms to codes worked out by hand. A Block supplies the parameters from memory of its own
 * and starts as the identity, so a test sets only the values it is about and hands block() to the
 * forms. The random tests draw parameters and inputs from a SpecialValues generator with a fixed
 * seed, run the plain form first and compare the others with it. The last tests cover the named
 * evaluators against the reference walk, the sorting networks and the interleave. No state passes
 * from one test to the next.
 */
#include "core/quantization/integer_tree_common/integer_tree_kernels.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "core/general/cpu_features.h"
#include "core/quantization/integer_tree_common/integer_tree.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/integer_tree_writer.h"

namespace velmorra {
namespace integer_tree_kernels {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A method-10 block over memory of its own. Every array and the transform
// start at an odd address when `misaligned`, as they may in a mapping.
class Block {
 public:
  // Carves one allocation into four arrays of `count` floats and a count x count transform. For
  // count 2 that is 12 floats, 48 bytes; the 8 spare bytes leave room for the one-byte shift.
  Block(int32_t count, bool misaligned)
      : count_(count),
        storage_(new uint8_t[(4 * count + count * count) * sizeof(float) +
                             8]) {
    uint8_t* at = storage_.get() + (misaligned ? 1 : 0);
    // Hands out the next `floats` elements and moves on, so the arrays lie back to back and one
    // odd start makes all of them odd. The pointers may be unaligned for float: read and write
    // through memcpy, never by dereferencing.
    auto take = [&at](uint64_t floats) {
      float* view = reinterpret_cast<float*>(at);
      at += floats * sizeof(float);
      return view;
    };
    float* mean = take(count);
    float* scale = take(count);
    float* min_values = take(count);
    float* inverse = take(count);
    float* transform = take(uint64_t(count) * count);
    block_.coefficient_mean = SharedArray<float>(mean, count, {});
    block_.coefficient_scale_factor = SharedArray<float>(scale, count, {});
    block_.precode_meta_data.min_float_values =
        SharedArray<float>(min_values, count, {});
    block_.precode_meta_data.inverse_intervals =
        SharedArray<float>(inverse, count, {});
    block_.linear_transform = Matrix<float>(
        SharedArray<float>(transform, uint64_t(count) * count, {}), count,
        count);
    // The allocation starts uninitialised, so every element is set here. With mean 0, scale 1 and
    // the identity transform, finite inputs pass through unchanged, and with minimum 0 and inverse
    // interval 1 an absolute magnitude m codes as m + 1.0001 truncated: 3 gives 4.
    for (int32_t k = 0; k < count; ++k) {
      SetMean(k, 0.0f);
      SetScale(k, 1.0f);
      SetMinimum(k, 0.0f);
      SetInverseInterval(k, 1.0f);
      for (int32_t j = 0; j < count; ++j) SetTransform(j, k, j == k ? 1 : 0);
    }
    // A tree of one leaf, enough for the precode tests, which call no evaluator. The evaluator
    // tests put their own tree in its place.
    block_.tree = IntegerTree(&leaf_, 1);
  }

  void SetMean(int32_t k, float v) { Store(block_.coefficient_mean, k, v); }
  void SetScale(int32_t k, float v) {
    Store(block_.coefficient_scale_factor, k, v);
  }
  void SetMinimum(int32_t k, float v) {
    Store(block_.precode_meta_data.min_float_values, k, v);
  }
  void SetInverseInterval(int32_t k, float v) {
    Store(block_.precode_meta_data.inverse_intervals, k, v);
  }
  // Row j is the output and column k the input, the order in which the projection reads
  // transform(j, k).
  void SetTransform(int32_t j, int32_t k, float v) {
    std::memcpy(block_.linear_transform.row(j) + k, &v, sizeof(v));
  }

  IntegerTreeParameters& block() { return block_; }
  int32_t count() const { return count_; }

 private:
  // Copies the bytes because the element may lie at an odd address, where a plain float assignment
  // would be undefined behaviour.
  static void Store(const SharedArray<float>& array, int32_t k, float v) {
    std::memcpy(array.data() + k, &v, sizeof(v));
  }

  int32_t count_;
  // Declared ahead of block_, as leaf_ is, so that both are destroyed after the block that was
  // built on their addresses.
  std::unique_ptr<uint8_t[]> storage_;
  IntegerTreeNode leaf_ = IntegerTreeNode::Leaf(0, 0);
  IntegerTreeParameters block_;
};

struct Codes {
  std::vector<uint8_t> ordering;
  std::vector<uint8_t> magnitude;
};

// Runs one single-vector form. The count comes from the size of `inputs`, which must therefore
// equal the count the block was built with; each output has exactly that many bytes.
template <typename Form>
Codes Precode(Form form, const IntegerTreeParameters& block,
              const std::vector<float>& inputs) {
  const int32_t count = static_cast<int32_t>(inputs.size());
  Codes codes{std::vector<uint8_t>(count), std::vector<uint8_t>(count)};
  form(block, inputs.data(), count, codes.ordering.data(),
       codes.magnitude.data());
  return codes;
}

// The four-lane and the chosen form, which must agree with the plain one;
// the plain form's codes.
Codes BothForms(const IntegerTreeParameters& block,
                const std::vector<float>& inputs) {
  // EXPECT and not ASSERT in this function: the fatal assertions return without a value, which a
  // function returning Codes cannot do.
  const Codes plain = Precode(PrecodeReference, block, inputs);
  const Codes fast = Precode(PrecodeLanes4, block, inputs);
  EXPECT_EQ(plain.ordering, fast.ordering);
  EXPECT_EQ(plain.magnitude, fast.magnitude);
  // The form picked for this processor can be one already run above or, where AVX2 is present, one
  // that BothForms would otherwise not reach.
  const Codes chosen =
      Precode(IntegerTreeKernelsForThisCpu().precode, block, inputs);
  EXPECT_EQ(plain.ordering, chosen.ordering);
  EXPECT_EQ(plain.magnitude, chosen.magnitude);
  return plain;
}

// Eight of the ten magnitudes are zero, so the result depends on how ties are broken. Ten inputs
// go through a sorting network, which is not stable by itself; the index inside each key has to
// supply the order.
TEST(IntegerTreePrecodeTest, EqualMagnitudesRankByAscendingIndex) {
  Block block(10, /*misaligned=*/false);
  const Codes codes =
      BothForms(block.block(), {0, 0, -3, 0, 0, 0, 0, 0, 0, 1});
  // Component 2 is negative: 2 + 10.
  EXPECT_THAT(codes.ordering, ElementsAre(12, 9, 0, 1, 3, 4, 5, 6, 7, 8));
  // 3 + 1.0001, 1 + 1.0001, then zeros at their minimum.
  EXPECT_THAT(codes.magnitude, ElementsAre(4, 2, 1, 1, 1, 1, 1, 1, 1, 1));
}

TEST(IntegerTreePrecodeTest, SignsAndSpecialMagnitudesRank) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float tiny = std::numeric_limits<float>::denorm_min();
  // Projection j is column 0 of row j times 1: the identity would turn
  // every component into NaN (0 x infinity).
  const float values[8] = {-0.0f, tiny, -inf, nan, -nan, 0.0f, -tiny, 5};
  Block block(8, /*misaligned=*/true);
  for (int32_t j = 0; j < 8; ++j) {
    // Clears the diagonal of the identity as well, so that column 0 alone decides the sum and
    // every other product is 0 * 1.
    for (int32_t k = 0; k < 8; ++k) block.SetTransform(j, k, 0.0f);
    block.SetTransform(j, 0, values[j]);
  }
  // Subnormals must survive the arithmetic: if they were flushed to zero, components 0, 1, 5 and 6
  // would all tie and the codes would end in 0, 1, 5, 6. Only the ordering is spelled out here;
  // BothForms compares the magnitude codes.
  const Codes codes = BothForms(block.block(), std::vector<float>(8, 1.0f));
  // NaNs rank above infinity (a negative NaN is not below 0); the
  // subnormals tie, as do the zeros (a sum from 0.0f), by ascending index.
  EXPECT_THAT(codes.ordering, ElementsAre(3, 4, 10, 7, 1, 14, 0, 5));
}

TEST(IntegerTreePrecodeTest, MagnitudeCodesClampAndTruncate) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float value;
    uint8_t code;
  };
  // The cases sit around the edges. 253.5 becomes 254.5001 and truncates to 254, while 254 becomes
  // 255.0001, just over the top, and is clamped to 255. -1.0001 lands at about 0 and -0.9999 at
  // about 0.0002; both truncate to 0.
  const Case cases[] = {
      {0.0f, 1},   {2.5f, 3},   {-0.5f, 0}, {-2.0f, 0},    {300.0f, 255},
      {254.0f, 255}, {253.5f, 254}, {nan, 0}, {inf, 255}, {-inf, 0},
      {-1.0001f, 0}, {-0.9999f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(MagnitudeCode(c.value, 0.0f, 1.0f), c.code);
  }
  // The subtraction and the product are single precision, the sum double.
  EXPECT_EQ(MagnitudeCode(5.0f, 5.0f, 3.0f), 1);
  // (1 - 0.5) * 4 = 2, and 3.0001 truncates to 3.
  EXPECT_EQ(MagnitudeCode(1.0f, 0.5f, 4.0f), 3);
}

TEST(IntegerTreePrecodeTest, RelativeMagnitudesDivideByThePreviousRank) {
  Block block(4, /*misaligned=*/false);
  block.block().precode_meta_data.precode_method = kRelativeMagnitude;
  // A ratio of 0.5 now gives 0.5 * 10 + 1.0001 = 6.0001, code 6. With the interval left at 1 it
  // would give 1.5001, code 1, the same as a zero.
  for (int32_t r = 0; r < 4; ++r) block.SetInverseInterval(r, 10.0f);
  // Sorted magnitudes 8, 4, 2, 1 code as 8, 0.5, 0.5, 0.5.
  const Codes codes = BothForms(block.block(), {1, -8, 2, 4});
  // -8 at index 1 ranks first and codes as 1 + 4 = 5. The sign lives only in the ordering code;
  // the division uses absolute values.
  EXPECT_THAT(codes.ordering, ElementsAre(5, 3, 2, 0));
  EXPECT_THAT(codes.magnitude, ElementsAre(81, 6, 6, 6));

  // Any method other than 1 codes absolute magnitudes.
  block.block().precode_meta_data.precode_method = 2;
  // The same ranks without division: 80, 40, 20 and 10, each plus 1.0001 and truncated.
  EXPECT_THAT(BothForms(block.block(), {1, -8, 2, 4}).magnitude,
              ElementsAre(81, 41, 21, 11));
}

TEST(IntegerTreePrecodeTest, AllZeroRelativeMagnitudesAreNaNFromRankOne) {
  Block block(10, /*misaligned=*/false);
  block.block().precode_meta_data.precode_method = kRelativeMagnitude;
  // Rank 0 has no predecessor to divide by, so it keeps its absolute value 0 and codes as 1. The
  // later ranks each divide by the zero before them.
  const Codes codes = BothForms(block.block(), std::vector<float>(10, 0.0f));
  EXPECT_THAT(codes.ordering, ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 9));
  // 0 / 0 is NaN, which codes as 0.
  EXPECT_THAT(codes.magnitude, ElementsAre(1, 0, 0, 0, 0, 0, 0, 0, 0, 0));
}

TEST(IntegerTreePrecodeTest, StandardisesThenProjects) {
  Block block(2, /*misaligned=*/true);
  block.block().use_coefficient_normalization = true;
  block.SetMean(0, 1.0f);
  block.SetScale(0, 2.0f);
  block.SetMean(1, -1.0f);
  block.SetScale(1, 0.5f);
  // y0 = 1 * x'0 - 1 * x'1, y1 = 3 * x'1.
  block.SetTransform(0, 1, -1.0f);
  // The values tell the two orders apart. Projecting first would give (3, 3), then standardised
  // (4, 2) and codes 5 and 3 in place of 6 and 4.
  block.SetTransform(1, 1, 3.0f);
  // x' = ((4 - 1) * 2, (1 + 1) * 0.5) = (6, 1); y = (5, 3).
  const Codes codes = BothForms(block.block(), {4.0f, 1.0f});
  EXPECT_THAT(codes.ordering, ElementsAre(0, 1));
  EXPECT_THAT(codes.magnitude, ElementsAre(6, 4));
}

// Values that make ties, signed zeros, NaNs, infinities and subnormals
// common, mixed with ordinary ones.
class SpecialValues {
 public:
  // The same seed gives the same sequence, so a failing trial can be repeated. Adding, removing or
  // reordering a draw changes every case drawn after it.
  explicit SpecialValues(uint32_t seed) : state_(seed) {}

  uint32_t Next() {
    // The product and sum wrap modulo 2^32, which is defined for unsigned values. The low bits of
    // such a generator repeat quickly, the lowest simply alternating, so the result drops the
    // bottom eight and keeps 24.
    state_ = state_ * 1664525u + 1013904223u;
    return state_ >> 8;
  }

  float Value() {
    switch (Next() % 12) {
      case 0:
        return 0.0f;
      case 1:
        return -0.0f;
      case 2:
        return std::numeric_limits<float>::quiet_NaN();
      case 3:
        return (Next() & 1) ? std::numeric_limits<float>::infinity()
                            : -std::numeric_limits<float>::infinity();
      case 4:
        // Small multiples of the least subnormal, -3 to 3, so equal magnitudes of either sign turn
        // up often. The cast to a signed type comes before the subtraction, since 0u - 3 would
        // wrap to a huge positive number.
        return static_cast<float>(static_cast<int32_t>(Next() % 7) - 3) *
               std::numeric_limits<float>::denorm_min();
      case 5:
      case 6:
        return static_cast<float>(static_cast<int32_t>(Next() % 5) - 2);
      default: {
        const float unit = static_cast<float>(Next() % 100000) / 100000.0f;
        // `unit` is in [0, 1), so the value lies within 1024 of zero, at a scale of 2^0 to 2^11
        // drawn separately.
        return (unit - 0.5f) * static_cast<float>(1 << (Next() % 12));
      }
    }
  }

  // Mostly ordinary values, so that the projections stay finite now and
  // then.
  float Tame() {
    // One draw in four comes from Value(), two of whose twelve cases are NaN or infinity, so about
    // one result in 24 is not finite. The others are steps of 0.002 from -2 to 2.
    return (Next() % 4 == 0) ? Value()
                             : static_cast<float>(Next() % 2001) / 500.0f -
                                   2.0f;
  }

 private:
  uint32_t state_;
};

// A random block: standardised or not, any precode method, the transform
// dense or mostly zeros.
void FillRandomly(Block* block, SpecialValues* random) {
  // Every setting a precode reads is drawn anew, so nothing of the identity block remains. Block
  // and inputs share one generator, and the block must be filled before the inputs to keep the
  // sequence of cases.
  IntegerTreeParameters& parameters = block->block();
  parameters.use_coefficient_normalization = random->Next() % 2 == 0;
  // Gives 0, 1 or 2, of which only 1 divides by the previous rank.
  parameters.precode_meta_data.precode_method =
      static_cast<int32_t>(random->Next() % 3);
  const bool sparse = random->Next() % 3 == 0;
  const int32_t count = block->count();
  for (int32_t k = 0; k < count; ++k) {
    block->SetMean(k, random->Tame());
    block->SetScale(k, random->Tame());
    block->SetMinimum(k, random->Tame());
    block->SetInverseInterval(k, random->Tame() * 30.0f);
    for (int32_t j = 0; j < count; ++j) {
      // In a sparse block about three entries in four are zero. Rows of few or no products make
      // equal projections common, which exercises the tie-break by index.
      block->SetTransform(
          j, k, sparse && random->Next() % 4 != 0 ? 0.0f : random->Tame());
    }
  }
}

// Every single-vector form against the plain one on random blocks whose
// arrays lie at even and odd addresses.
TEST(IntegerTreePrecodeTest, FastFormsHaveThePlainBitsOnRandomBlocks) {
  struct Form {
    const char* name;
    void (*precode)(const IntegerTreeParameters&, const float*, int32_t,
                    uint8_t*, uint8_t*);
  };
  std::vector<Form> forms = {{"Lanes4", PrecodeLanes4},
                             {"chosen", IntegerTreeKernelsForThisCpu().precode}};
#if defined(__x86_64__)
  // The AVX2 form may be called only where the processor has those instructions; elsewhere it
  // would stop the whole test program.
  if (CpuHasAvx2Fma()) forms.push_back({"Avx2", PrecodeAvx2});
#endif
  SpecialValues random(2024);
  // 8, 10, 16 and 20 take the networks and the rest take the sort. Many counts are not multiples
  // of four, so work done four lanes at a time also meets its remainders.
  const int32_t counts[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                            12, 13, 15, 16, 17, 19, 20, 21, 33, 35, 40, 64};
  for (const int32_t count : counts) {
    for (int trial = 0; trial < 60; ++trial) {
      SCOPED_TRACE(::testing::Message() << count << " " << trial);
      Block block(count, /*misaligned=*/trial % 2 == 1);
      IntegerTreeParameters& parameters = block.block();
      FillRandomly(&block, &random);
      std::vector<float> inputs(count);
      for (float& input : inputs) {
        // The first trials use the full mix of special values, in which NaN soon spreads through
        // the sums; the later ones keep more projections finite, so that ranks and codes vary.
        input = trial < 20 ? random.Value() : random.Tame();
      }
      const Codes plain = Precode(PrecodeReference, parameters, inputs);
      for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        const Codes fast = Precode(form.precode, parameters, inputs);
        ASSERT_EQ(plain.ordering, fast.ordering);
        ASSERT_EQ(plain.magnitude, fast.magnitude);
      }
    }
  }
}

// Every batched form against the plain precode of each vector alone, on
// random blocks and inputs full of ties, signed zeros, NaNs, infinities and
// subnormals; batches of every size, the columns past a batch's vectors
// holding NaNs that must change nothing.
TEST(IntegerTreePrecodeTest, BatchFormsHaveThePlainBitsOnRandomBlocks) {
  using BatchForm = void (*)(const IntegerTreeParameters&, const float*,
                             int32_t, int32_t, uint8_t*, uint8_t*);
  struct Form {
    const char* name;
    BatchForm precode;
  };
  std::vector<Form> forms = {{"Reference", PrecodeBatchReference},
                             {"Lanes4", PrecodeBatchLanes4},
                             {"chosen", IntegerTreeKernelsForThisCpu().precode_batch}};
#if defined(__x86_64__)
  if (CpuHasAvx2Fma()) forms.push_back({"Avx2", PrecodeBatchAvx2});
#endif
  SpecialValues random(4711);
  const int32_t counts[] = {8, 10, 16, 20, 3, 12, 35};
  for (const int32_t count : counts) {
    for (int trial = 0; trial < 40; ++trial) {
      SCOPED_TRACE(::testing::Message() << count << " " << trial);
      Block block(count, /*misaligned=*/trial % 2 == 1);
      IntegerTreeParameters& parameters = block.block();
      FillRandomly(&block, &random);
      // Runs through 1 to kBatch vectors. The split in PrecodeBatchOf depends on this number:
      // seven vectors are a full group and three single ones with four lanes, but one padded group
      // with eight.
      const int32_t vectors = 1 + trial % kBatch;
      std::vector<float> batch(static_cast<size_t>(count) * kBatch,
                               std::numeric_limits<float>::quiet_NaN());
      std::vector<Codes> plain;
      for (int32_t v = 0; v < vectors; ++v) {
        std::vector<float> inputs(count);
        for (int32_t k = 0; k < count; ++k) {
          inputs[k] = trial < 15 ? random.Value() : random.Tame();
          // Input k of vector v goes to row k, column v. The plain form gets the same values as
          // one contiguous vector.
          batch[static_cast<size_t>(k) * kBatch + v] = inputs[k];
        }
        plain.push_back(Precode(PrecodeReference, parameters, inputs));
      }
      for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        // Sized for the full batch, since vector v's codes start at v * kMaxInputs whatever the
        // count: vector 2 starts at 128 even when only 8 codes follow.
        std::vector<uint8_t> ordering(kBatch * kMaxInputs, 0);
        std::vector<uint8_t> magnitude(kBatch * kMaxInputs, 0);
        form.precode(parameters, batch.data(), count, vectors,
                     ordering.data(), magnitude.data());
        for (int32_t v = 0; v < vectors; ++v) {
          SCOPED_TRACE(v);
          const uint8_t* o = ordering.data() + v * kMaxInputs;
          const uint8_t* m = magnitude.data() + v * kMaxInputs;
          ASSERT_EQ(plain[v].ordering, std::vector<uint8_t>(o, o + count));
          ASSERT_EQ(plain[v].magnitude, std::vector<uint8_t>(m, m + count));
        }
      }
    }
  }
}

TEST(IntegerTreeEvaluatorTest, NamedEvaluatorsGiveThePlainCodes) {
  using Evaluator = uint8_t (*)(const IntegerTreeParameters&, const float*);
  // The evaluators take no count, so each is paired here with the number of inputs it reads; the
  // block and the input vector are both sized from it.
  struct Case {
    int32_t count;
    Evaluator evaluate;
  };
  const Case cases[] = {{8, EvaluateIntegerTree8},
                        {10, EvaluateIntegerTree10},
                        {16, EvaluateIntegerTree16},
                        {20, EvaluateIntegerTree20},
                        {35, EvaluateIntegerTree35}};
  SpecialValues random(77);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    // Three levels over the first four categories, with a magnitude test
    // under each deepest match; categories come from the small inputs.
    const std::vector<IntegerTreeNode> nodes =
        testing::LayOutIntegerTree(testing::BalancedTreeSpec(3, 4, true));
    Block block(c.count, /*misaligned=*/true);
    block.block().tree = IntegerTree(nodes.data(), nodes.size());
    ASSERT_EQ(ValidateIntegerTreeParameters(block.block(), c.count, nullptr),
              kNoError);
    for (int32_t r = 0; r < c.count; ++r) {
      block.SetInverseInterval(r, 20.0f);
    }
    std::vector<uint32_t> seen(256, 0);
    for (int trial = 0; trial < 400; ++trial) {
      std::vector<float> inputs(c.count);
      // Ordinary values shrink to within 0.2 of zero, well below the large ones planted next. NaN
      // and infinity are unaffected by the factor and can still take the first ranks.
      for (float& input : inputs) input = random.Tame() * 0.1f;
      // The largest magnitudes among the first components, so that walks
      // descend.
      for (int32_t k = 0; k < 3; ++k) {
        // Plants 10, 7 and 4, each possibly times 1.5, among components 0 to 3. A slot drawn twice
        // keeps the later, usually smaller value. The right side of the assignment is evaluated
        // first, so the factor is drawn before the index.
        inputs[random.Next() % 4] = (random.Next() % 2 ? 1.0f : 1.5f) *
                                    static_cast<float>(10 - 3 * k);
      }
      const uint8_t plain =
          EvaluateIntegerTreeReference(block.block(), inputs.data(), c.count);
      ASSERT_EQ(c.evaluate(block.block(), inputs.data()), plain) << trial;
      ++seen[plain];
    }
    // The walks ended at more than a few places.
    int32_t distinct = 0;
    for (uint32_t hits : seen) distinct += hits != 0;
    // Guards the comparison above: if every walk stopped at the same node, agreement between the
    // evaluators would say little.
    EXPECT_GT(distinct, 5);
  }
}

TEST(IntegerTreeEvaluatorTest, CategoriesAboveSixtyThreeMatchNoChild) {
  // With 35 inputs a negative component 30 has category 65; node indices
  // have 6 bits, and 65 is not the index 1 it would wrap to.
  const std::vector<IntegerTreeNode> nodes = testing::LayOutIntegerTree(
      testing::OrdinalSpec(0, 200, {testing::LeafSpec(1, 11)}));
  Block block(35, /*misaligned=*/false);
  block.block().tree = IntegerTree(nodes.data(), nodes.size());
  std::vector<float> inputs(35, 0.0f);
  inputs[30] = -5.0f;
  // -5 is the only nonzero input, so component 30 ranks first with code 30 + 35 = 65. The low six
  // bits of 65 are 1, the index of the only child, yet the result must be the parent's own 200.
  EXPECT_EQ(EvaluateIntegerTree35(block.block(), inputs.data()), 200);
  EXPECT_EQ(EvaluateIntegerTreeReference(block.block(), inputs.data(), 35),
            200);
  // The counterpart on the same tree: component 1 now ranks first with code 1, and the walk
  // reaches the child's 11. This shows that the 200 above came from the category and not from an
  // unreachable child.
  inputs[30] = 0.0f;
  inputs[1] = 5.0f;
  EXPECT_EQ(EvaluateIntegerTree35(block.block(), inputs.data()), 11);
}

TEST(IntegerTreeNetworkTest, SortsEveryZeroOneInput) {
  // A compare-and-exchange network that sorts every 0/1 input sorts every
  // input.
  for (const int32_t count : {8, 10, 16, 20}) {
    SCOPED_TRACE(count);
    // Exhaustive, up to 2^20 inputs for 20 elements. This proves the general case because the
    // comparators are fixed by the count and do not depend on the keys.
    for (uint32_t bits = 0; bits < (1u << count); ++bits) {
      uint64_t keys[20];
      int32_t ones = 0;
      for (int32_t i = 0; i < count; ++i) {
        keys[i] = (bits >> i) & 1u;
        ones += static_cast<int32_t>(keys[i]);
      }
      SortDescendingByNetwork(keys, count);
      for (int32_t i = 0; i < count; ++i) {
        // Descending order puts the ones first: bits 5 has two ones, so positions 0 and 1 must
        // hold 1 and the rest 0. The test ends at the first wrong position.
        if (keys[i] != (i < ones ? 1u : 0u)) {
          FAIL() << "input " << bits << " position " << i;
        }
      }
    }
  }
}

TEST(IntegerTreeInterleaveTest, FastFormMatchesThePlainOne) {
  SpecialValues random(5);
  // Includes 0, where nothing may be compared, and 16, the largest count allowed, which fills
  // `out` completely.
  for (int32_t count = 0; count <= 16; ++count) {
    // The large deltas make the byte sum wrap: 100 + 200 is stored as 44.
    for (const uint8_t delta : {0, 1, 16, 200, 255}) {
      uint8_t first[16];
      uint8_t second[16];
      for (int32_t i = 0; i < 16; ++i) {
        first[i] = static_cast<uint8_t>(random.Next());
        second[i] = static_cast<uint8_t>(random.Next());
      }
      uint8_t plain[32] = {};
      // All 32 bytes are needed at every count, since the fast form may write whole vectors. Only
      // the first 2 * count are compared; the rest are unspecified.
      uint8_t fast[32] = {};
      InterleaveReference(first, second, count, delta, plain);
      InterleaveLanes4(first, second, count, delta, fast);
      EXPECT_THAT(std::vector<uint8_t>(fast, fast + 2 * count),
                  ElementsAreArray(plain, 2 * count))
          << count << " " << int{delta};
    }
  }
  const uint8_t first[2] = {3, 1};
  const uint8_t second[2] = {0, 2};
  uint8_t out[32];
  // The delta goes to the second sequence only: 0 and 2 become 16 and 18 at the odd positions,
  // while 3 and 1 stay as they are.
  InterleaveLanes4(first, second, 2, 16, out);
  EXPECT_THAT(std::vector<uint8_t>(out, out + 4), ElementsAre(3, 16, 1, 18));
}

}  // namespace
}  // namespace integer_tree_kernels
}  // namespace velmorra
