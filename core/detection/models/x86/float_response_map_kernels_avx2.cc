// The float response-map kernels over eight float lanes; compiled with
// -mavx2 -mfma alone. The quantisers are the byte map's eight-lane ones.
#include <immintrin.h>

#include "core/detection/models/byte_response_map_kernels_lanes.h"
#include "core/detection/models/float_response_map_kernels.h"
#include "core/detection/models/float_response_map_kernels_lanes.h"

namespace velmorra {
namespace float_response_map {
namespace {

typedef float Lanes8 __attribute__((vector_size(32)));

inline __m256i EightCodes(const uint8_t* codes) {
  return _mm256_cvtepu8_epi32(
      _mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes)));
}

inline Lanes8 FromM256(__m256 v) {
  Lanes8 result;
  std::memcpy(&result, &v, sizeof(result));
  return result;
}

// Indices below 16: two in-register permutes of the table's halves and a
// blend by the index's bit 3.
struct SmallTableLookup {
  static Lanes8 Apply(const float* table, const uint8_t* codes) {
    const __m256i index = EightCodes(codes);
    const __m256 low = _mm256_permutevar8x32_ps(_mm256_loadu_ps(table), index);
    const __m256 high =
        _mm256_permutevar8x32_ps(_mm256_loadu_ps(table + 8), index);
    const __m256 upper = _mm256_castsi256_ps(
        _mm256_slli_epi32(index, 28));  // bit 3 becomes the sign bit
    return FromM256(_mm256_blendv_ps(low, high, upper));
  }
};

template <int32_t W, int32_t H>
void SmallCodeWindowSumsAvx2(const WindowSumJob& job) {
  WindowSumsLanes<W, H, Lanes8, SmallTableLookup>(job,
                                                  CopiedTables{job.tables});
}


const FloatResponseMapKernels kAvx2 = {
    "Avx2",
    byte_response_map::QuantizeOneLanes<Lanes8>,
    byte_response_map::QuantizeThreeLanes<Lanes8>,
    VELMORRA_ALL_SHAPES(SmallCodeWindowSumsAvx2),
    // Large codes: one window at a time. Eight lanes of single loads (or
    // gathers) measured no faster, and slower on the small maps of the
    // upper levels.
    VELMORRA_ALL_SHAPES(LargeCodeWindowSumsPlain),
};

}  // namespace

const FloatResponseMapKernels& FloatResponseMapKernelsAvx2() { return kAvx2; }

}  // namespace float_response_map
}  // namespace velmorra
