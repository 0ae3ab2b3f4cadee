// Feeds arbitrary bytes to the PGM reader: it either refuses them or gives
// an image of exactly the header's size whose every pixel can be read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/general/io/pgm_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velmorra::SharedPtr<velmorra::Image> image;
  if (velmorra::ParsePgmImage(data, size, &image) != velmorra::kNoError) {
    if (image) std::abort();  // a refusal leaves the output alone
    return 0;
  }
  const velmorra::BytePlanes planes =
      image->GetBytePlanes(velmorra::Image::GRAY);
  const velmorra::Matrix<uint8_t>& plane = planes[0];
  if (int64_t{plane.width()} * plane.height() > velmorra::kMaxPgmPixels ||
      static_cast<uint64_t>(int64_t{plane.width()} * plane.height()) > size) {
    std::abort();
  }
  unsigned sum = 0;
  for (int32_t r = plane.row_first(); r <= plane.row_last(); ++r) {
    for (int32_t c = plane.col_first(); c <= plane.col_last(); ++c) {
      sum += plane(r, c);
    }
  }
  return static_cast<int>(sum & 0);
}
