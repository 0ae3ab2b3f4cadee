// The byte response-map kernels over eight float lanes and the 16-byte
// shuffle of SSSE3 (VEX-encoded here); compiled with -mavx2 -mfma alone.
#include <immintrin.h>

#include "core/detection/models/byte_response_map_kernels.h"
#include "core/detection/models/byte_response_map_kernels_lanes.h"

namespace velmorra {
namespace byte_response_map {
namespace {

typedef float Lanes8 __attribute__((vector_size(32)));

struct ByteShuffle {
  static Bytes16 Apply(Bytes16 table, Bytes16 index) {
    __m128i t;
    __m128i i;
    std::memcpy(&t, &table, sizeof(t));
    std::memcpy(&i, &index, sizeof(i));
    const __m128i looked_up = _mm_shuffle_epi8(t, i);
    Bytes16 result;
    std::memcpy(&result, &looked_up, sizeof(result));
    return result;
  }
};

template <int32_t W, int32_t H>
void SmallCodeWindowSumsAvx2(const WindowSumJob& job) {
  SmallCodeWindowSumsLanes<W, H, ByteShuffle>(job);
}

const ByteResponseMapKernels kAvx2 = {
    "Avx2",
    QuantizeOneLanes<Lanes8>,
    QuantizeThreeLanes<Lanes8>,
    VELMORRA_ALL_SHAPES(SmallCodeWindowSumsAvx2),
    VELMORRA_ALL_SHAPES(WindowSumsPlain),
};

}  // namespace

const ByteResponseMapKernels& ByteResponseMapKernelsAvx2() { return kAvx2; }

}  // namespace byte_response_map
}  // namespace velmorra
