/*
 * Copies the byte planes of an image into one packed buffer for an encoder. ConvertImageToRaw
 * picks the conversion by colour space, and that conversion has Allocate size the buffer before it
 * fills the rows. The caller must Free the result, and must do so before using the same RawImage
 * again, because Allocate drops the old pointer.
 */
#include "core/general/io/image_raw_io.h"

#include <cstring>
#include <new>

#include "core/general/logging.h"

namespace velmorra {

int32_t RawImage::BytesPerPixel(int32_t format) {
  switch (format) {
    case 0:
      return 1;
    case 1:
    case 2:
    case 4:
      return 3;
    case 3:
      return 4;
    default:
      return 0;
  }
}

Status RawImage::Allocate(int32_t width, int32_t height, int32_t format) {
  this->width = width;
  this->height = height;
  this->format = format;
  // Cleared before any check, so each failing return leaves `data` null.
  data = nullptr;
  const int64_t bytes_per_pixel = BytesPerPixel(format);
  // Computed in 64 bits because a width of 1000000000 with 3 bytes per pixel gives 3000000000,
  // beyond INT32_MAX.
  const int64_t row_bytes = int64_t{width} * bytes_per_pixel;
  stride = 0;
  if (bytes_per_pixel == 0 || width < 0 || height < 0 ||
      row_bytes > INT32_MAX) {
    return kIoError;
  }
  stride = static_cast<int32_t>(row_bytes);
  // Both factors fit in 31 bits, so the product cannot overflow.
  const int64_t size = row_bytes * height;
  if (size > INT32_MAX) return kIoError;
  // A size of 0 still yields a non-null pointer, so an empty image succeeds.
  data = new (std::nothrow) uint8_t[static_cast<size_t>(size)];
  return data != nullptr ? kNoError : kIoError;
}

void RawImage::Free() {
  delete[] data;
  // A second Free, or a Free after a failed conversion, must not release
  // the buffer again.
  data = nullptr;
}

Status ConvertGrayImageToRaw(const SharedPtr<Image>& image, RawImage* raw) {
  const BytePlanes planes = image->GetBytePlanes(Image::GRAY);
  const Matrix<uint8_t>& plane = planes[0];
  if (raw->Allocate(plane.width(), plane.height(), 0) != kNoError) {
    return kIoError;
  }
  for (int32_t r = 0; r < raw->height; ++r) {
    if (raw->width == 0) break;
    // A plane whose first row is 10 supplies raw row 0 from its row 10.
    std::memcpy(raw->data + int64_t{r} * raw->stride,
                plane.row(plane.row_first() + r) + plane.col_first(),
                static_cast<size_t>(raw->width));
  }
  return kNoError;
}

Status ConvertYuvImageToRaw(const SharedPtr<Image>& image, RawImage* raw) {
  const BytePlanes planes = image->GetBytePlanes(Image::YUV);
  const Matrix<uint8_t>& y = planes[0];
  const Matrix<uint8_t>& u = planes[1];
  const Matrix<uint8_t>& v = planes[2];
  if (raw->Allocate(y.width(), y.height(), 4) != kNoError) return kIoError;
  for (int32_t r = 0; r < raw->height; ++r) {
    const int32_t row = y.row_first() + r;
    const uint8_t* y_row = y.row(row) + y.col_first();
    const uint8_t* u_row = u.row(row) + y.col_first();
    const uint8_t* v_row = v.row(row) + y.col_first();
    uint8_t* target = raw->data + int64_t{r} * raw->stride;
    for (int32_t c = 0; c < raw->width; ++c) {
      // Pixel 2 of a row fills bytes 6, 7 and 8.
      target[3 * c] = y_row[c];
      target[3 * c + 1] = u_row[c];
      target[3 * c + 2] = v_row[c];
    }
  }
  return kNoError;
}

Status ConvertImageToRaw(const SharedPtr<Image>& image, RawImage* raw) {
  Status status = kNoError;
  switch (image->colorspace()) {
    case Image::GRAY:
      status = ConvertGrayImageToRaw(image, raw);
      // The conversions themselves log nothing, so a direct caller must report failures.
      if (status != kNoError) LOG(ERROR) << ErrorCodeToString(status);
      break;
    case Image::YUV:
      status = ConvertYuvImageToRaw(image, raw);
      if (status != kNoError) LOG(ERROR) << ErrorCodeToString(status);
      break;
    default:
      LOG(FATAL) << ": colorspace is " << image->colorspace();
  }
  return status;
}

}  // namespace velmorra
