/*
 * Serves planes in a requested pixel type and colour space from the one list an image was built
 * with. A request goes from a Get method to its Ensure method, which returns at once when the flag
 * in cached_ is set and otherwise builds the list. Colour conversion works on bytes only, so float
 * sources first become bytes in their own colour space, and grey floats that were not given are
 * made from grey bytes. A flag is set only after its list is stored, so a set flag means the list
 * can be handed out.
 */
#include "core/types/image.h"

#include <array>

#include "core/general/logging.h"

namespace velmorra {
namespace {

// Evaluated at compile time for the constant below. Whole numbers up to 255 are exact in a float,
// so entry 200 is precisely 200.0f.
constexpr std::array<float, 256> MakeByteToFloatTable() {
  std::array<float, 256> table{};
  for (int i = 0; i < 256; ++i) table[i] = static_cast<float>(i);
  return table;
}

constexpr std::array<float, 256> kByteToFloat = MakeByteToFloatTable();

// Takes a plain integer so that values cast into the enumeration can be tested. The range test
// relies on GRAY being the lowest enumerator, YUV the highest, and no gaps between them.
bool IsColorspace(int32_t colorspace) {
  return colorspace >= Image::GRAY && colorspace <= Image::YUV;
}

}  // namespace

uint8_t FloatToByte(float value) {
  // Written so that NaN takes the first branch: a bare conversion of NaN or
  // of an out-of-range float differs between x86-64 and 64-bit ARM.
  if (!(value >= 0.1f)) return 0;
  // Infinity ends here too. 254.5 does not, yet still gives 255, because 254.5 + 0.5 is exactly
  // 255 before truncation.
  if (value >= 254.9f) return 255;
  // value + 0.5f lies in [0.6, 255.4); the single-precision sum is what is
  // truncated, so 0.49999997f rounds up to 1.
  return static_cast<uint8_t>(static_cast<int32_t>(value + 0.5f));
}

Matrix<uint8_t> FloatToByteMatrix(const Matrix<float>& m) {
  Matrix<uint8_t> result;
  // The result takes over the source's numbering, so the same r and c address both matrices even
  // when the source is a view with a wider stride.
  result.Allocate(m.rect());
  for (int32_t r = m.row_first(); r <= m.row_last(); ++r) {
    const float* source = m.row(r);
    uint8_t* target = result.row(r);
    for (int32_t c = m.col_first(); c <= m.col_last(); ++c) {
      target[c] = FloatToByte(source[c]);
    }
  }
  return result;
}

Matrix<float> ByteToFloatMatrix(const Matrix<uint8_t>& m) {
  Matrix<float> result;
  result.Allocate(m.rect());
  for (int32_t r = m.row_first(); r <= m.row_last(); ++r) {
    const uint8_t* source = m.row(r);
    float* target = result.row(r);
    for (int32_t c = m.col_first(); c <= m.col_last(); ++c) {
      // A uint8_t index cannot exceed 255, so the lookup needs no bounds check.
      target[c] = kByteToFloat[source[c]];
    }
  }
  return result;
}

BytePlanes FloatToBytePlanes(const FloatPlanes& planes) {
  BytePlanes result = BytePlanes::Create(planes.size());
  for (const Matrix<float>& plane : planes) {
    result.PushBack(FloatToByteMatrix(plane));
  }
  return result;
}

FloatPlanes ByteToFloatPlanes(const BytePlanes& planes) {
  FloatPlanes result = FloatPlanes::Create(planes.size());
  for (const Matrix<uint8_t>& plane : planes) {
    result.PushBack(ByteToFloatMatrix(plane));
  }
  return result;
}

int Image::num_channels(Colorspace colorspace) {
  switch (colorspace) {
    case GRAY:
      return 1;
    case RGB:
    case YUV:
      return 3;
  }
  // The fatal log ends the process, so no value has to be returned for a number outside the
  // enumeration.
  LOG(FATAL) << ": colorspace is " << colorspace;
}

Image::Image(const FloatPlanes& img, Colorspace colorspace) {
  // This must come before the assignment: num_channels is fatal for an unknown colour space, so
  // the array index below is in range, and a passed check also means that plane 0 exists for Rect.
  CHECK_EQ(img.size(), Image::num_channels(colorspace));
  float_planes_[colorspace] = img;
  SetSource(colorspace, FLOAT);
}

Image::Image(const BytePlanes& img, Colorspace colorspace) {
  CHECK_EQ(img.size(), Image::num_channels(colorspace));
  byte_planes_[colorspace] = img;
  SetSource(colorspace, BYTE);
}

void Image::SetSource(Colorspace colorspace, PixelType type) {
  source_color_ = colorspace;
  source_type_ = type;
  // The flags have no initialiser, so this loop gives them their first defined values.
  for (auto& flags : cached_) {
    for (bool& flag : flags) flag = false;
  }
  cached_[source_type_][source_color_] = true;
}

SharedPtr<Image> Image::CreateFromFloatPlanes(const FloatPlanes& planes,
                                              Colorspace colorspace) {
  return MakeShared(new Image(planes, colorspace));
}

SharedPtr<Image> Image::CreateFromBytePlanes(const BytePlanes& planes,
                                             Colorspace colorspace) {
  return MakeShared(new Image(planes, colorspace));
}

SharedPtr<Image> Image::CreateGrayFromMatrix(const Matrix<float>& matrix) {
  FloatPlanes planes = FloatPlanes::Create(1);
  planes.PushBack(matrix);
  return CreateFromFloatPlanes(planes, GRAY);
}

::velmorra::Rect Image::Rect() const {
  // The source list is cached from construction on and no later request replaces it, so the
  // rectangle stays the same.
  return source_type_ == FLOAT ? float_planes_[source_color_][0].rect()
                               : byte_planes_[source_color_][0].rect();
}

int32_t Image::width() const { return Rect().width; }
int32_t Image::height() const { return Rect().height; }

BytePlanes Image::GetBytePlanes(Colorspace colorspace) {
  // Has to run before the indexing: a colour space outside the enumeration ends the process in
  // there and never reaches the array.
  EnsureBytePlanes(colorspace);
  return byte_planes_[colorspace];
}

FloatPlanes Image::GetFloatPlanes(Colorspace colorspace) {
  EnsureFloatPlanes(colorspace);
  return float_planes_[colorspace];
}

// A colour space outside the enumeration is never cached, so the request
// goes on to the conversion's own fatal report instead of reading past the
// table.
bool Image::IsCached(PixelType type, Colorspace colorspace) const {
  return IsColorspace(colorspace) && cached_[type][colorspace];
}

void Image::EnsureBytePlanes(Colorspace colorspace) {
  if (IsCached(BYTE, colorspace)) return;
  // First stage: get the source colour space into bytes. A GRAY float image asked for YUV fills
  // the byte GRAY entry here and the YUV entry below, so a later byte GRAY request finds its
  // planes ready.
  if (!cached_[BYTE][source_color_]) {
    CHECK(cached_[FLOAT][source_color_])
        << ": source_color_ is " << source_color_;
    byte_planes_[source_color_] =
        FloatToBytePlanes(float_planes_[source_color_]);
    cached_[BYTE][source_color_] = true;
  }
  // Only returns for a colour space of the enumeration.
  BytePlanes converted =
      ConvertColorspace(byte_planes_[source_color_], source_color_, colorspace);
  byte_planes_[colorspace] = converted;
  cached_[BYTE][colorspace] = true;
}

void Image::EnsureFloatPlanes(Colorspace colorspace) {
  if (IsCached(FLOAT, colorspace)) return;
  // The source's own float planes have already returned above, which leaves GRAY as the one form
  // that can still be made.
  CHECK_EQ(static_cast<int>(colorspace), static_cast<int>(GRAY));
  // Going through bytes rounds the result: a Y value of 17.49f in a YUV float image comes back as
  // 17.0f in GRAY.
  EnsureBytePlanes(GRAY);
  float_planes_[GRAY] = ByteToFloatPlanes(byte_planes_[GRAY]);
  cached_[FLOAT][GRAY] = true;
}

BytePlanes Image::ConvertColorspace(const BytePlanes& img,
                                    Colorspace input_color,
                                    Colorspace output_color) {
  if (input_color == output_color) return img;
  if (output_color == GRAY) {
    if (input_color != YUV) LOG(FATAL) << ": input_color is " << input_color;
    CHECK_EQ(img.size(), Image::num_channels(Image::YUV));
    BytePlanes gray = BytePlanes::Create(1);
    // Copying the matrix shares its storage, so the grey plane and Y are the same pixels.
    gray.PushBack(img[0]);
    return gray;
  }
  if (output_color == YUV) {
    if (input_color != GRAY) LOG(FATAL) << ": input_color is " << input_color;
    return ConvertGrayToYuv(img);
  }
  LOG(FATAL) << ": output_color is " << output_color;
}

BytePlanes Image::ConvertGrayToYuv(const BytePlanes& img) {
  CHECK_EQ(img.size(), Image::num_channels(Image::GRAY));
  const Matrix<uint8_t>& gray = img[0];
  Matrix<uint8_t> chroma;
  chroma.Allocate(gray.rect());
  for (int32_t r = chroma.row_first(); r <= chroma.row_last(); ++r) {
    uint8_t* row = chroma.row(r);
    for (int32_t c = chroma.col_first(); c <= chroma.col_last(); ++c) {
      // 128 is the middle of the byte range and means no colour in 8-bit YUV.
      row[c] = 128;
    }
  }
  BytePlanes yuv = BytePlanes::Create(3);
  yuv.PushBack(gray);
  // The same matrix goes in twice, so a write to U through either list would also change V.
  yuv.PushBack(chroma);
  yuv.PushBack(chroma);
  return yuv;
}

}  // namespace velmorra
