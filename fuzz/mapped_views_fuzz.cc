// Feeds arbitrary array and matrix references to the mapped view readers
// over a region that is exactly the rest of the input, then loads every
// element of each view that was made: a reference that reaches outside the
// region must be refused, never read through.
//
// Input: an array reference (8 bytes), a matrix reference (20 bytes), then
// the region.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/general/drovane_support/log.h"
#include "core/general/io/reader.h"
#include "core/general/io/unaligned_load.h"

namespace {

class BytesReader : public velmorra::Reader {
 public:
  BytesReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  velmorra::Status Read(void* dst, size_t n) override {
    if (n > size_ - position_) return velmorra::kReadError;
    if (n != 0) std::memcpy(dst, data_ + position_, n);
    position_ += n;
    return velmorra::kNoError;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

void DropRecord(int, const char*, const char*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velmorra::drovane_support::SetLogSink(DropRecord);
  constexpr size_t kDescriptors = 28;
  const size_t descriptor_bytes = size < kDescriptors ? size : kDescriptors;
  // The region gets its own allocation of exactly its size, so that the
  // address sanitizer sees any byte read beyond it.
  const size_t region_size = size - descriptor_bytes;
  std::unique_ptr<uint8_t[]> region(new uint8_t[region_size]);
  if (region_size != 0) {
    std::memcpy(region.get(), data + descriptor_bytes, region_size);
  }
  const uint8_t* base = region.get();
  const uint8_t* end = base + region_size;

  BytesReader reader(data, descriptor_bytes);
  float sum = 0;
  velmorra::SharedArray<float> array;
  if (velmorra::ReadMappedArrayView(&reader, base, end, &array) ==
      velmorra::kNoError) {
    for (uint64_t i = 0; i < array.size(); ++i) {
      sum += velmorra::LoadUnaligned(array.data(), i);
    }
  }
  velmorra::Matrix<float> matrix;
  if (velmorra::ReadMappedMatrixView(&reader, base, end, &matrix) ==
          velmorra::kNoError &&
      !matrix.empty()) {
    for (int32_t r = matrix.row_first(); r <= matrix.row_last(); ++r) {
      for (int32_t c = matrix.col_first(); c <= matrix.col_last(); ++c) {
        sum += velmorra::LoadUnaligned<float>(&matrix.row(r)[c]);
      }
    }
  }
  volatile float keep = sum;
  (void)keep;
  return 0;
}
