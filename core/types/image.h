// The engine's picture: one plane (GRAY) or three (RGB, YUV) of byte or
// float pixels.
//
// An image is built from one plane list and keeps it; every other form is
// made on the first request and cached for the image's life:
//   - bytes and floats into each other (floats to bytes round to nearest and
//     clamp to 0..255, see FloatToByteMatrix);
//   - GRAY into YUV (the grey plane is Y, U and V are one matrix of 128);
//   - YUV into GRAY (the Y plane itself).
// Float planes exist only in GRAY and in the colour space the image was
// built from; RGB planes are handed back as given and never converted. A
// request outside these is fatal.
//
// Ownership: the planes given to a constructor are kept, not copied; lists
// handed out share their buffers and planes with the image. Copying an Image
// shares every plane. The image never writes into a plane.
//
// Threads: the first request for a form not yet cached writes the cache, so
// it must not race with another request on the same image. Requests for
// cached forms only read.
#ifndef CORE_TYPES_IMAGE_H_
#define CORE_TYPES_IMAGE_H_

#include <cstdint>

#include "core/types/array_list.h"
#include "core/types/image.pb.h"
#include "core/types/matrix.h"
#include "core/types/shared_ptr.h"

namespace velmorra {

using FloatPlanes = ArrayList<Matrix<float>>;
using BytePlanes = ArrayList<Matrix<uint8_t>>;

class Image {
 public:
  // Numbered as the schema's enumeration, with which callers compare them.
  enum Colorspace : int32_t { GRAY = 0, RGB = 1, YUV = 2 };
  enum PixelType : int32_t { BYTE = 0, FLOAT = 1 };

  // 1 for GRAY, 3 for RGB and YUV; any other value is fatal.
  static int num_channels(Colorspace colorspace);

  // Keeps `img` (its planes are not copied) as the image's planes in
  // `colorspace`. The list must hold num_channels(colorspace) planes (fatal
  // otherwise), all over the same rows and columns (not checked).
  Image(const FloatPlanes& img, Colorspace colorspace);
  Image(const BytePlanes& img, Colorspace colorspace);

  static SharedPtr<Image> CreateFromFloatPlanes(const FloatPlanes& planes,
                                                Colorspace colorspace);
  static SharedPtr<Image> CreateFromBytePlanes(const BytePlanes& planes,
                                               Colorspace colorspace);
  // A GRAY float image whose one plane is `matrix` (storage shared).
  static SharedPtr<Image> CreateGrayFromMatrix(const Matrix<float>& matrix);

  // The rows and columns of the first plane the image was built from.
  ::velmorra::Rect Rect() const;
  int32_t width() const;
  int32_t height() const;

  // The colour space and pixel type the image was built from.
  Colorspace colorspace() const { return source_color_; }
  PixelType pixel_type() const { return source_type_; }

  // The planes in `colorspace`, made on the first request (see above).
  BytePlanes GetBytePlanes(Colorspace colorspace);
  FloatPlanes GetFloatPlanes(Colorspace colorspace);

  // `img` seen in `output_color`: the list itself when the colour spaces are
  // equal, its Y plane for YUV to GRAY, ConvertGrayToYuv for GRAY to YUV;
  // anything else is fatal.
  static BytePlanes ConvertColorspace(const BytePlanes& img,
                                      Colorspace input_color,
                                      Colorspace output_color);
  // Y = the grey plane, U = V = one new matrix over its rectangle, all 128.
  static BytePlanes ConvertGrayToYuv(const BytePlanes& img);

 private:
  // Records the planes given to a constructor as the only cached ones.
  void SetSource(Colorspace colorspace, PixelType type);
  bool IsCached(PixelType type, Colorspace colorspace) const;
  void EnsureBytePlanes(Colorspace colorspace);
  void EnsureFloatPlanes(Colorspace colorspace);

  FloatPlanes float_planes_[3];
  BytePlanes byte_planes_[3];
  bool cached_[2][3];
  Colorspace source_color_;
  PixelType source_type_;
};

// Per element: 0 below 0.1 and for NaN, 255 from 254.9 up, otherwise the
// integer part of v + 0.5, all in single precision.
uint8_t FloatToByte(float value);

// New matrices over the source's rows and columns.
Matrix<uint8_t> FloatToByteMatrix(const Matrix<float>& m);
Matrix<float> ByteToFloatMatrix(const Matrix<uint8_t>& m);

// New lists with one converted plane per given plane, in order.
BytePlanes FloatToBytePlanes(const FloatPlanes& planes);
FloatPlanes ByteToFloatPlanes(const BytePlanes& planes);

static_assert(int{Image::GRAY} == int{proto::GRAY} &&
                  int{Image::RGB} == int{proto::RGB} &&
                  int{Image::YUV} == int{proto::YUV},
              "the engine numbers colour spaces as the schema does");

}  // namespace velmorra

#endif  // CORE_TYPES_IMAGE_H_
