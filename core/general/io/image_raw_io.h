// RawImage: one interleaved 8-bit pixel buffer, the form in which an Image
// is handed to an encoder, and the conversions that make one.
//
// Row r starts at byte r * stride, pixel c of a row at byte c * bytes per
// pixel; rows are packed. Formats (bytes per pixel): 0 grey (1), 1 and 2
// three channels (3), 3 four channels (4), 4 Y, U, V per pixel (3). Only 0
// and 4 are produced here.
//
// The record owns `data` (an array allocation) but frees it only in Free();
// it is a plain value and copies alias the buffer. Not locked.
#ifndef CORE_GENERAL_IO_IMAGE_RAW_IO_H_
#define CORE_GENERAL_IO_IMAGE_RAW_IO_H_

#include <cstdint>

#include "core/general/status.h"
#include "core/types/image.h"
#include "core/types/shared_ptr.h"

namespace velmorra {

struct RawImage {
  // Bytes per pixel of `format`, or 0 for a value outside 0 to 4.
  static int32_t BytesPerPixel(int32_t format);

  // Stores the size and format, stride = width * bytes per pixel, and sets
  // `data` to a new uninitialised buffer of height * stride bytes; 0 then.
  // A previous buffer is not released. A format outside 0 to 4, a negative
  // side, a stride or size beyond 32 bits, or a failed allocation leave
  // `data` null and give kIoError.
  Status Allocate(int32_t width, int32_t height, int32_t format);

  // Releases the buffer when there is one and sets `data` to null; the
  // other fields keep their values. Safe to call again.
  void Free();

  uint8_t* data = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  int32_t stride = 0;
  int32_t format = 0;
};

// By the image's own colour space: GRAY gives format 0, YUV format 4; an RGB
// image is fatal. A failed conversion is logged at error priority and its
// status returned; `raw` may then hold a buffer to Free().
Status ConvertImageToRaw(const SharedPtr<Image>& image, RawImage* raw);

// Format 0 from the image's byte GRAY plane, whatever its first row and
// column: raw row 0 is the plane's first row.
Status ConvertGrayImageToRaw(const SharedPtr<Image>& image, RawImage* raw);

// Format 4 from the image's byte YUV planes. Size and first row and column
// are the Y plane's, and U and V are read over the same rows and columns
// (the planes of an image cover the same ranges).
Status ConvertYuvImageToRaw(const SharedPtr<Image>& image, RawImage* raw);

}  // namespace velmorra

#endif  // CORE_GENERAL_IO_IMAGE_RAW_IO_H_
