// Fourier transforms beside FFTW's single-precision split-array transforms
// (FFTW_MEASURE plans, one thread), on the same data layout: one-dimensional
// rows out of place, two-dimensional square blocks in place. The in-place
// cases copy the input back before each transform, in both programs, so the
// values never grow without bound.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "core/image_transformation/fourier/fft_row.h"
#include "core/image_transformation/fourier/fourier_transform.h"

#if ZENTHARO_BENCH_HAVE_FFTW
#include <fftw3.h>
#endif

namespace velmorra {
namespace {

// Times the project's row and block transforms and, when ZENTHARO_BENCH_HAVE_FFTW is set, FFTW's
// at the same sizes. Both sides fill their inputs here from the same fixed seeds, 1 and 2 for
// rows, 3 and 4 for blocks, so they transform identical values. Buffers are prepared before the
// timed loop. FFTW's plans are also made outside it, while the project's block cases build theirs
// inside. Names match after the ours/ or fftw/ prefix, which pairs the results.
void FillRandom(float* values, size_t count, uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  for (size_t k = 0; k < count; ++k) values[k] = value(generator);
}

template <bool kForward>
void OursRow(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  std::vector<float> in_re(n), in_im(n), out_re(n), out_im(n);
  FillRandom(in_re.data(), n, 1);
  FillRandom(in_im.data(), n, 2);
  for (auto _ : state) {
    if (kForward) {
      ForwardFftRow(in_re.data(), in_im.data(), n, out_re.data(),
                    out_im.data());
    } else {
      InverseFftRow(in_re.data(), in_im.data(), n, out_re.data(),
                    out_im.data());
    }
    // Handing out the pointers and then clobbering memory makes the compiler treat the outputs as
    // read, so the transform's stores cannot be dropped.
    benchmark::DoNotOptimize(out_re.data());
    benchmark::DoNotOptimize(out_im.data());
    benchmark::ClobberMemory();
  }
}

template <bool kForward>
void OursBlock(benchmark::State& state) {
  const int32_t side = static_cast<int32_t>(state.range(0));
  // The smallest order with 2^order >= side: 32 gives 5 and 64 gives 6. A side of 48 would also
  // give 6, so sides must be powers of two for the plan to match the matrices.
  int32_t order = 0;
  while ((1 << order) < side) ++order;
  const size_t count = static_cast<size_t>(side) * side;
  std::vector<float> input_re(count), input_im(count);
  FillRandom(input_re.data(), count, 3);
  FillRandom(input_im.data(), count, 4);
  // Const covers the handles and not the elements, since the loop writes through data(). Copying
  // count floats at once relies on rows stored without gaps.
  const Matrix<float> re(Rect{0, 0, side, side});
  const Matrix<float> im(Rect{0, 0, side, side});
  for (auto _ : state) {
    // The tracker builds a plan for every transform.
    const FourierTransform plan(order);
    std::memcpy(re.data(), input_re.data(), count * sizeof(float));
    std::memcpy(im.data(), input_im.data(), count * sizeof(float));
    if (kForward) {
      plan.Transform2D(re, im);
    } else {
      plan.ScaledTransform2D(re, im);
    }
    benchmark::DoNotOptimize(re.data());
    benchmark::DoNotOptimize(im.data());
    benchmark::ClobberMemory();
  }
}

BENCHMARK_TEMPLATE(OursRow, true)
    ->Name("ours/FftRow")->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK_TEMPLATE(OursRow, false)
    ->Name("ours/InverseFftRow")->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK_TEMPLATE(OursBlock, true)
    ->Name("ours/Transform2D")->Arg(32)->Arg(64);
BENCHMARK_TEMPLATE(OursBlock, false)
    ->Name("ours/ScaledTransform2D")->Arg(32)->Arg(64);

#if ZENTHARO_BENCH_HAVE_FFTW

struct FftwArray {
  explicit FftwArray(size_t count)
      : values(static_cast<float*>(fftwf_malloc(count * sizeof(float)))) {}
  ~FftwArray() { fftwf_free(values); }
  float* values;
};

// The inverse is the forward split transform with real and imaginary parts
// exchanged; FFTW does not scale it.
template <bool kForward>
void FftwRow(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  FftwArray in_re(n), in_im(n), out_re(n), out_im(n);
  fftwf_iodim dim{n, 1, 1};
  // The guru split interface has no sign argument and computes the forward transform, hence the
  // exchange on both input and output. With n = 4 and the single input i at index 1, the exchanged
  // input is 1, its forward output at index 1 is -i, and exchanging back gives -1, the unscaled
  // inverse.
  float* ri = kForward ? in_re.values : in_im.values;
  float* ii = kForward ? in_im.values : in_re.values;
  float* ro = kForward ? out_re.values : out_im.values;
  float* io = kForward ? out_im.values : out_re.values;
  fftwf_plan plan = fftwf_plan_guru_split_dft(1, &dim, 0, nullptr, ri, ii, ro,
                                              io, FFTW_MEASURE);
  // The inputs are filled after planning because FFTW_MEASURE runs trial transforms that overwrite
  // the arrays. Filled earlier, they would lose their values.
  FillRandom(in_re.values, n, 1);
  FillRandom(in_im.values, n, 2);
  for (auto _ : state) {
    fftwf_execute(plan);
    benchmark::DoNotOptimize(out_re.values);
    benchmark::DoNotOptimize(out_im.values);
    benchmark::ClobberMemory();
  }
  fftwf_destroy_plan(plan);
}

template <bool kForward>
void FftwBlock(benchmark::State& state) {
  const int32_t side = static_cast<int32_t>(state.range(0));
  const size_t count = static_cast<size_t>(side) * side;
  std::vector<float> input_re(count), input_im(count);
  FillRandom(input_re.data(), count, 3);
  FillRandom(input_im.data(), count, 4);
  FftwArray re(count), im(count);
  // Each entry is length, input stride, output stride. For side 32, neighbours down a column lie
  // 32 floats apart and neighbours along a row 1 apart.
  fftwf_iodim dims[2] = {{side, side, side}, {side, 1, 1}};
  float* r = kForward ? re.values : im.values;
  float* i = kForward ? im.values : re.values;
  // Equal input and output pointers make the plan in place. Planning overwrites re and im, which
  // is harmless as the loop refills them before executing.
  fftwf_plan plan =
      fftwf_plan_guru_split_dft(2, dims, 0, nullptr, r, i, r, i, FFTW_MEASURE);
  for (auto _ : state) {
    std::memcpy(re.values, input_re.data(), count * sizeof(float));
    std::memcpy(im.values, input_im.data(), count * sizeof(float));
    fftwf_execute(plan);
    benchmark::DoNotOptimize(re.values);
    benchmark::DoNotOptimize(im.values);
    benchmark::ClobberMemory();
  }
  fftwf_destroy_plan(plan);
}

BENCHMARK_TEMPLATE(FftwRow, true)
    ->Name("fftw/FftRow")->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK_TEMPLATE(FftwRow, false)
    ->Name("fftw/InverseFftRow")->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK_TEMPLATE(FftwBlock, true)
    ->Name("fftw/Transform2D")->Arg(32)->Arg(64);
BENCHMARK_TEMPLATE(FftwBlock, false)
    ->Name("fftw/ScaledTransform2D")->Arg(32)->Arg(64);

#endif  // ZENTHARO_BENCH_HAVE_FFTW

}  // namespace
}  // namespace velmorra

BENCHMARK_MAIN();
