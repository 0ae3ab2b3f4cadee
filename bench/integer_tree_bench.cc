// Time per call of the integer-tree evaluators, the plain forms beside the
// fast ones: the method-10 codes of N = 8 to 35 inputs (projection,
// ranking, magnitude codes and the walk), the pairwise value of two
// precodes of 12 codes each, and the walk of an 8-byte tree on 20 ranks.
// A face search evaluates a few thousand of these per frame.
#include <cstdint>
#include <vector>

#include "benchmark/benchmark.h"
#include "core/general/cpu_features.h"
#include "core/quantization/integer_tree_common/integer_tree.h"
#include "core/quantization/integer_tree_common/integer_tree_kernels.h"
#include "core/quantization/integer_tree_common/integer_tree_parameters.h"
#include "testing/integer_tree_writer.h"

namespace velmorra {
namespace {

// Times integer-tree evaluation on synthetic data drawn from this small generator. Each runner
// builds its trees and inputs before the timed loop, validates the trees and aborts on failure,
// then steps through a pool so that successive calls see different data. Results are added to a
// sum that is handed to DoNotOptimize after the loop, which keeps the calls from being removed.
// The generator starts from the same state in every runner, so plain and fast forms of one size
// work on equal data.
class Random {
 public:
  // Advances the state modulo 2^32 and maps its upper 24 bits, which a float holds exactly, to
  // [-0.5, 0.5). From the initial state 7 the next state is 1025555898, the upper bits are
  // 4006077, and the result is about -0.261.
  float Uniform() {
    state_ = state_ * 1664525u + 1013904223u;
    return static_cast<float>(state_ >> 8) / 16777216.0f - 0.5f;
  }
  // Advances the same state as Uniform, so mixing the two changes what both return. The low 8 bits
  // are dropped because they repeat with short periods in such a generator.
  uint32_t Next() {
    state_ = state_ * 1664525u + 1013904223u;
    return state_ >> 8;
  }

 private:
  uint32_t state_ = 7;
};

// A block of count inputs over its own memory, with a bushy tree over the
// first categories, and a pool of input vectors.
struct Method10Fixture {
  // The block's arrays are built on the vectors' own memory. The initialiser list gives the
  // vectors their final sizes before data() is taken; resizing one later could leave the block
  // pointing at freed memory.
  explicit Method10Fixture(int32_t count)
      : transform(uint64_t(count) * count),
        mean(count),
        scale(count),
        min_values(count),
        inverse(count),
        nodes(testing::LayOutIntegerTree(
            testing::BalancedTreeSpec(3, 6, true))),
        inputs(kPool * count) {
    Random random;
    for (float& value : transform) value = random.Uniform();
    for (int32_t k = 0; k < count; ++k) {
      mean[k] = random.Uniform();
      // Scale factors lie in [0.5, 1.5), which keeps them positive and away from zero.
      scale[k] = 1.0f + random.Uniform();
      min_values[k] = 0.0f;
      inverse[k] = 40.0f;
    }
    for (float& value : inputs) value = random.Uniform() * 4.0f;
    block.use_coefficient_normalization = true;
    block.coefficient_mean = SharedArray<float>(mean.data(), count, {});
    block.coefficient_scale_factor =
        SharedArray<float>(scale.data(), count, {});
    block.precode_meta_data.precode_method = kRelativeMagnitude;
    block.precode_meta_data.min_float_values =
        SharedArray<float>(min_values.data(), count, {});
    block.precode_meta_data.inverse_intervals =
        SharedArray<float>(inverse.data(), count, {});
    block.linear_transform = Matrix<float>(
        SharedArray<float>(transform.data(), transform.size(), {}), count,
        count);
    block.tree = IntegerTree(nodes.data(), nodes.size());
    // The evaluators return a code and have no way to report a malformed block, so it is checked
    // once here, before any timing starts.
    if (ValidateIntegerTreeParameters(block, count, nullptr) != kNoError) {
      std::abort();
    }
  }

  static constexpr int32_t kPool = 64;
  std::vector<float> transform, mean, scale, min_values, inverse;
  std::vector<IntegerTreeNode> nodes;
  std::vector<float> inputs;
  IntegerTreeParameters block;
};

using Evaluator = uint8_t (*)(const IntegerTreeParameters&, const float*);

// The evaluator receives no length, so N must be the input count it is built for. N is also the
// stride through the pool: with N = 8 the last vector starts at float 504 and ends at 512, the
// pool's size.
template <int32_t N>
void RunFast(benchmark::State& state, Evaluator evaluate) {
  const Method10Fixture fixture(N);
  uint32_t sum = 0;
  int32_t at = 0;
  for (auto _ : state) {
    sum += evaluate(fixture.block, fixture.inputs.data() + at * N);
    at = (at + 1) % Method10Fixture::kPool;
  }
  benchmark::DoNotOptimize(sum);
}

template <int32_t N>
void RunPlain(benchmark::State& state) {
  const Method10Fixture fixture(N);
  uint32_t sum = 0;
  int32_t at = 0;
  for (auto _ : state) {
    sum += EvaluateIntegerTreeReference(fixture.block,
                                        fixture.inputs.data() + at * N, N);
    at = (at + 1) % Method10Fixture::kPool;
  }
  benchmark::DoNotOptimize(sum);
}

void BM_IntegerTree8Fast(benchmark::State& s) { RunFast<8>(s, EvaluateIntegerTree8); }
void BM_IntegerTree10Fast(benchmark::State& s) { RunFast<10>(s, EvaluateIntegerTree10); }
void BM_IntegerTree16Fast(benchmark::State& s) { RunFast<16>(s, EvaluateIntegerTree16); }
void BM_IntegerTree20Fast(benchmark::State& s) { RunFast<20>(s, EvaluateIntegerTree20); }
void BM_IntegerTree35Fast(benchmark::State& s) { RunFast<35>(s, EvaluateIntegerTree35); }
void BM_IntegerTree8Plain(benchmark::State& s) { RunPlain<8>(s); }
void BM_IntegerTree10Plain(benchmark::State& s) { RunPlain<10>(s); }
void BM_IntegerTree16Plain(benchmark::State& s) { RunPlain<16>(s); }
void BM_IntegerTree20Plain(benchmark::State& s) { RunPlain<20>(s); }
void BM_IntegerTree35Plain(benchmark::State& s) { RunPlain<35>(s); }
BENCHMARK(BM_IntegerTree8Fast);
BENCHMARK(BM_IntegerTree8Plain);
BENCHMARK(BM_IntegerTree10Fast);
BENCHMARK(BM_IntegerTree10Plain);
BENCHMARK(BM_IntegerTree16Fast);
BENCHMARK(BM_IntegerTree16Plain);
BENCHMARK(BM_IntegerTree20Fast);
BENCHMARK(BM_IntegerTree20Plain);
BENCHMARK(BM_IntegerTree35Fast);
BENCHMARK(BM_IntegerTree35Plain);

// The precodes of a batch of `vectors` input vectors (a feature's
// candidates at one level), per call of the batched form: the plain one,
// four lanes, and the one chosen here (eight lanes under AVX2). Most calls
// of a face search's later stages see one or two candidates.
using BatchForm = void (*)(const IntegerTreeParameters&, const float*,
                           int32_t, int32_t, uint8_t*, uint8_t*);

template <int32_t N>
void RunBatch(benchmark::State& state, BatchForm form) {
  const Method10Fixture fixture(N);
  const int32_t vectors = static_cast<int32_t>(state.range(0));
  using integer_tree_kernels::kBatch;
  using integer_tree_kernels::kMaxInputs;
  // The division rounds down, so this holds at most kPool * N floats and the copy below cannot
  // read past fixture.inputs. Each batch keeps room for kBatch vectors even when fewer are used.
  std::vector<float> batches(Method10Fixture::kPool / kBatch * N * kBatch);
  for (size_t i = 0; i < batches.size(); ++i) {
    batches[i] = fixture.inputs[i];
  }
  uint8_t ordering[kBatch * kMaxInputs];
  uint8_t magnitude[kBatch * kMaxInputs];
  uint32_t sum = 0;
  int32_t at = 0;
  for (auto _ : state) {
    form(fixture.block, batches.data() + at * N * kBatch, N, vectors,
         ordering, magnitude);
    // Output rows are kMaxInputs apart whatever N is, so this reads the first magnitude code of
    // the last vector: index 0 for one vector, 2 * kMaxInputs for three. vectors must stay within
    // 1 to kBatch.
    sum += ordering[0] + magnitude[(vectors - 1) * kMaxInputs];
    at = (at + 1) % (Method10Fixture::kPool / kBatch);
  }
  benchmark::DoNotOptimize(sum);
}

void BM_PrecodeBatch10Plain(benchmark::State& s) {
  RunBatch<10>(s, integer_tree_kernels::PrecodeBatchReference);
}
void BM_PrecodeBatch10Lanes4(benchmark::State& s) {
  RunBatch<10>(s, integer_tree_kernels::PrecodeBatchLanes4);
}
void BM_PrecodeBatch10Chosen(benchmark::State& s) {
  // The kernel is looked up once, as an argument, so the timed loop contains the indirect call and
  // not the choice of kernel.
  RunBatch<10>(s, integer_tree_kernels::IntegerTreeKernelsForThisCpu()
                      .precode_batch);
}
void BM_PrecodeBatch20Plain(benchmark::State& s) {
  RunBatch<20>(s, integer_tree_kernels::PrecodeBatchReference);
}
void BM_PrecodeBatch20Lanes4(benchmark::State& s) {
  RunBatch<20>(s, integer_tree_kernels::PrecodeBatchLanes4);
}
void BM_PrecodeBatch20Chosen(benchmark::State& s) {
  RunBatch<20>(s, integer_tree_kernels::IntegerTreeKernelsForThisCpu()
                      .precode_batch);
}
BENCHMARK(BM_PrecodeBatch10Plain)->DenseRange(1, 8);
BENCHMARK(BM_PrecodeBatch10Lanes4)->DenseRange(1, 8);
BENCHMARK(BM_PrecodeBatch10Chosen)->DenseRange(1, 8);
BENCHMARK(BM_PrecodeBatch20Plain)->DenseRange(1, 8);
BENCHMARK(BM_PrecodeBatch20Lanes4)->DenseRange(1, 8);
BENCHMARK(BM_PrecodeBatch20Chosen)->DenseRange(1, 8);

// One candidate's precode alone (the most common call of a cascade's later
// stages): four lanes against eight outputs per AVX2 vector.
using SingleForm = void (*)(const IntegerTreeParameters&, const float*,
                            int32_t, uint8_t*, uint8_t*);

template <int32_t N>
void RunSingle(benchmark::State& state, SingleForm form) {
  const Method10Fixture fixture(N);
  using integer_tree_kernels::kMaxInputs;
  uint8_t ordering[kMaxInputs];
  uint8_t magnitude[kMaxInputs];
  uint32_t sum = 0;
  int32_t at = 0;
  for (auto _ : state) {
    form(fixture.block, fixture.inputs.data() + at * N, N, ordering,
         magnitude);
    sum += ordering[0] + magnitude[N - 1];
    at = (at + 1) % Method10Fixture::kPool;
  }
  benchmark::DoNotOptimize(sum);
}

void BM_Precode10Lanes4(benchmark::State& s) {
  RunSingle<10>(s, integer_tree_kernels::PrecodeLanes4);
}
void BM_Precode20Lanes4(benchmark::State& s) {
  RunSingle<20>(s, integer_tree_kernels::PrecodeLanes4);
}
BENCHMARK(BM_Precode10Lanes4);
BENCHMARK(BM_Precode20Lanes4);
#if defined(__x86_64__)
void BM_Precode10Avx2(benchmark::State& s) {
  // The preprocessor test settles the architecture but not whether this processor has AVX2.
  // Without the run-time check the kernel could stop the program with an illegal instruction.
  if (!CpuHasAvx2Fma()) return s.SkipWithError("no AVX2");
  RunSingle<10>(s, integer_tree_kernels::PrecodeAvx2);
}
void BM_Precode20Avx2(benchmark::State& s) {
  if (!CpuHasAvx2Fma()) return s.SkipWithError("no AVX2");
  RunSingle<20>(s, integer_tree_kernels::PrecodeAvx2);
}
BENCHMARK(BM_Precode10Avx2);
BENCHMARK(BM_Precode20Avx2);
#endif

// Pairs of precodes of 12 ordering and 12 magnitude codes over a tree of
// five levels.
void RunPairwise(benchmark::State& state, bool fast) {
  constexpr int32_t kCodes = 12;
  constexpr int32_t kPool = 64;
  const std::vector<IntegerTreeNode> nodes =
      testing::LayOutIntegerTree(testing::BalancedTreeSpec(5, 3, true));
  const IntegerTree tree(nodes.data(), nodes.size());
  if (!ValidateIntegerTree(tree, 2 * kCodes, 2 * kCodes, nullptr)) {
    std::abort();
  }
  Random random;
  std::vector<uint8_t> codes(kPool * kCodes * 2);
  for (uint8_t& code : codes) code = static_cast<uint8_t>(random.Next() % 5);
  float sum = 0.0f;
  int32_t first = 0;
  int32_t second = 1;
  for (auto _ : state) {
    // A precode takes 24 bytes, 12 ordering codes followed by 12 magnitude codes, which is why the
    // second half starts at a + kCodes.
    const uint8_t* a = codes.data() + first * 2 * kCodes;
    const uint8_t* b = codes.data() + second * 2 * kCodes;
    sum += fast ? tree.Evaluate(kCodes, kCodes, 0, 0.25f, -1.0f, a,
                                a + kCodes, b, b + kCodes)
                : tree.EvaluateReference(kCodes, kCodes, 0, 0.25f, -1.0f, a,
                                         a + kCodes, b, b + kCodes);
    // After i steps first is i and second is 1 + 3i, modulo 64. Their difference 2i + 1 is odd, so
    // a precode is never paired with itself, and the 64 pairs of a cycle all differ. At i = 21 the
    // pair is 21 and 0.
    first = (first + 1) % kPool;
    second = (second + 3) % kPool;
  }
  benchmark::DoNotOptimize(sum);
}

void BM_PairwiseFast(benchmark::State& s) { RunPairwise(s, true); }
void BM_PairwisePlain(benchmark::State& s) { RunPairwise(s, false); }
BENCHMARK(BM_PairwiseFast);
BENCHMARK(BM_PairwisePlain);

// An 8-byte tree that alternates categorical tests on ranks 0, 2, 4, ...
// with threshold tests on the ranks after them, four levels deep, on 20
// ranks.
testing::FloatTreeSpec FloatLevel(uint32_t category, uint32_t level,
                                  uint16_t* code) {
  // Counts calls across the whole recursion. Each level below 4 makes six calls to the next, so
  // the total is 1 + 6 + 36 + 216 + 1296 = 1555, well within uint16_t.
  ++*code;
  if (level == 4) return testing::FloatLeafSpec(category, *code);
  std::vector<testing::FloatTreeSpec> children;
  for (uint32_t c = 0; c < 3; ++c) {
    // One threshold node per category value c, with a subtree on either side of 0.5. The deepest
    // tests, at level 3, use ranks 6 and 7, so the tree leaves ranks 8 to 19 unread.
    children.push_back(testing::FloatThresholdSpec(
        c, 2 * level + 1, 0.5f, FloatLevel(0, level + 1, code),
        FloatLevel(1, level + 1, code)));
  }
  // The children are already built here, so *code holds the last number given out inside this
  // subtree, not the one counted on entry.
  return testing::FloatCategoricalSpec(category, 2 * level, *code,
                                       std::move(children));
}

void BM_FloatTreeWalk(benchmark::State& state) {
  constexpr int32_t kRanks = 20;
  constexpr int32_t kPool = 64;
  uint16_t code = 0;
  const std::vector<FloatIntegerTreeNode> nodes =
      testing::LayOutFloatIntegerTree(FloatLevel(0, 0, &code));
  // The walk below receives bare pointers, with neither node count nor rank count, so both are
  // checked here against the tree first.
  if (!ValidateFloatIntegerTree(nodes.data(), nodes.size(), kRanks,
                                nullptr)) {
    std::abort();
  }
  Random random;
  std::vector<uint8_t> categories(kPool * kRanks);
  std::vector<float> magnitudes(kPool * kRanks);
  // Categories 0 to 2 match the three children of a categorical node, so the walk finds a branch
  // at each one.
  for (uint8_t& c : categories) c = static_cast<uint8_t>(random.Next() % 3);
  // Shifted to [0, 1), so the magnitudes fall about equally on both sides of the tree's 0.5
  // threshold.
  for (float& m : magnitudes) m = random.Uniform() + 0.5f;
  uint32_t sum = 0;
  int32_t at = 0;
  for (auto _ : state) {
    sum += EvaluateFloatIntegerTree(categories.data() + at * kRanks,
                                    magnitudes.data() + at * kRanks,
                                    nodes.data());
    at = (at + 1) % kPool;
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_FloatTreeWalk);

}  // namespace
}  // namespace velmorra

BENCHMARK_MAIN();
