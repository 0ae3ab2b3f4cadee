/*
 * Tests the image's conversions, its caching and its fatal checks. Plane sharing is tested by
 * comparing data and buffer pointers, since equal pixels alone would not tell a shared plane from
 * a copy. Many rectangles start away from row and column 0, so code that mixed up absolute numbers
 * and storage offsets would fail. The helpers build small planes with known contents, and the
 * death test at the end runs each forbidden request in a child process and matches the line it
 * logs.
 */
#include "core/types/image.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/log_capture.h"

namespace velmorra {
namespace {

using ::velmorra::testing::LogLinePattern;

// A float plane over `rect` whose element (r, c) is r * 100 + c.
Matrix<float> NumberedFloats(const Rect& rect) {
  Matrix<float> m(rect);
  for (int r = m.row_first(); r <= m.row_last(); ++r) {
    for (int c = m.col_first(); c <= m.col_last(); ++c) {
      // Values differ from element to element while columns stay within 0 to 99. Row 2, column 3
      // holds 203, and from row 3 on everything exceeds 255 and clamps as a byte.
      m(r, c) = static_cast<float>(r * 100 + c);
    }
  }
  return m;
}

Matrix<uint8_t> FilledBytes(const Rect& rect, uint8_t value) {
  Matrix<uint8_t> m(rect);
  for (int r = m.row_first(); r <= m.row_last(); ++r) {
    for (int c = m.col_first(); c <= m.col_last(); ++c) m(r, c) = value;
  }
  return m;
}

// The callers name T explicitly because it cannot be deduced from a braced list. The list holds
// matrices that share storage with the ones passed in, which the pointer comparisons below depend
// on.
template <typename T>
ArrayList<Matrix<T>> Planes(std::vector<Matrix<T>> matrices) {
  ArrayList<Matrix<T>> list(static_cast<int32_t>(matrices.size()));
  for (const Matrix<T>& m : matrices) list.PushBack(m);
  return list;
}

TEST(ImageTest, NumChannels) {
  EXPECT_EQ(Image::num_channels(Image::GRAY), 1);
  EXPECT_EQ(Image::num_channels(Image::RGB), 3);
  EXPECT_EQ(Image::num_channels(Image::YUV), 3);
}

// Checks each case twice: by calling FloatToByte directly, and as an element of a plane converted
// through an image. The values sit around the two clamping limits and the rounding halves, with
// the non-finite ones added.
TEST(ImageTest, FloatToByteRoundsInSinglePrecisionAndClamps) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float value;
    uint8_t expected;
  } kCases[] = {
      {-5.0f, 0},
      {0.05f, 0},
      {0.09f, 0},
      {0.1f, 0},
      {0.3f, 0},
      {0.5f, 1},
      {1.49f, 1},
      {1.5f, 2},
      {254.4f, 254},
      {254.5f, 255},
      {254.89f, 255},
      {254.9f, 255},
      {300.0f, 255},
      {nan, 0},
      {-nan, 0},
      {inf, 255},
      {-inf, 0},
      // The float sum 0.49999997f + 0.5f rounds to 1.0f; in double it would
      // stay below 1 and truncate to 0.
      {0.49999997f, 1},
  };
  // Through an image whose plane does not start at row or column 0, so the
  // whole matrix path is exercised.
  Matrix<float> plane(Rect{-3, 7, static_cast<int>(std::size(kCases)), 1});
  // Case i lies at row 7, column i - 3, so the 18 cases fill columns -3 to 14.
  for (size_t i = 0; i < std::size(kCases); ++i) {
    EXPECT_EQ(FloatToByte(kCases[i].value), kCases[i].expected)
        << "value " << kCases[i].value;
    plane(7, -3 + static_cast<int>(i)) = kCases[i].value;
  }
  SharedPtr<Image> image = Image::CreateGrayFromMatrix(plane);
  // The conversion happens at this request, after every case has been written. The matrix is taken
  // by value because the returned list is a temporary.
  const Matrix<uint8_t> bytes = image->GetBytePlanes(Image::GRAY)[0];
  EXPECT_EQ(bytes.rect(), plane.rect());
  for (size_t i = 0; i < std::size(kCases); ++i) {
    EXPECT_EQ(bytes(7, -3 + static_cast<int>(i)), kCases[i].expected)
        << "value " << kCases[i].value;
  }
}

TEST(ImageTest, BytesToFloatsAndBackKeepEveryByte) {
  Matrix<uint8_t> plane(Rect{0, 0, 16, 16});
  // Each byte value appears once, in row-major order: 200 lies at row 12, column 8.
  for (int i = 0; i < 256; ++i) plane(i / 16, i % 16) = static_cast<uint8_t>(i);
  SharedPtr<Image> image =
      Image::CreateFromBytePlanes(Planes<uint8_t>({plane}), Image::GRAY);
  const Matrix<float> floats = image->GetFloatPlanes(Image::GRAY)[0];
  // Converts directly instead of asking the image for bytes: those are its cached source, so a
  // request would return them without testing the way back.
  const Matrix<uint8_t> back = FloatToByteMatrix(floats);
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(floats(i / 16, i % 16), static_cast<float>(i));
    EXPECT_EQ(back(i / 16, i % 16), i);
  }
}

// Uses one float and one byte source because Rect reads a different plane array for each. The
// second rectangle starts at a negative column.
TEST(ImageTest, RectIsThatOfTheSourcePlanes) {
  SharedPtr<Image> floats =
      Image::CreateGrayFromMatrix(NumberedFloats(Rect{5, 10, 20, 10}));
  EXPECT_EQ(floats->Rect(), (Rect{5, 10, 20, 10}));
  EXPECT_EQ(floats->width(), 20);
  EXPECT_EQ(floats->height(), 10);
  SharedPtr<Image> bytes = Image::CreateFromBytePlanes(
      Planes<uint8_t>({FilledBytes(Rect{-2, 3, 4, 6}, 1)}), Image::GRAY);
  EXPECT_EQ(bytes->Rect(), (Rect{-2, 3, 4, 6}));
  EXPECT_EQ(bytes->colorspace(), Image::GRAY);
  EXPECT_EQ(bytes->pixel_type(), Image::BYTE);
}

// Follows one grey float image through its three forms: its own floats, the bytes rounded from
// them, and the YUV list built over those bytes.
TEST(ImageTest, GrayFloatImageSharesItsPlaneAndBuildsYuvOverIt) {
  Matrix<float> gray = NumberedFloats(Rect{5, 10, 20, 10});
  SharedPtr<Image> image = Image::CreateGrayFromMatrix(gray);
  EXPECT_EQ(image->colorspace(), Image::GRAY);
  EXPECT_EQ(image->pixel_type(), Image::FLOAT);

  const FloatPlanes floats = image->GetFloatPlanes(Image::GRAY);
  ASSERT_EQ(floats.size(), 1);
  EXPECT_EQ(floats[0].data(), gray.data());
  // The caller's matrix is the image's plane.
  gray(12, 7) = 3.0f;
  // The image has no copy of its own that could still hold the old value, 1207.
  EXPECT_EQ(image->GetFloatPlanes(Image::GRAY)[0](12, 7), 3.0f);

  // This first byte request must follow the write above. The bytes are cached from here on, so a
  // later write to the float plane would not show in them.
  const BytePlanes bytes = image->GetBytePlanes(Image::GRAY);
  ASSERT_EQ(bytes.size(), 1);
  EXPECT_EQ(bytes[0].rect(), gray.rect());
  EXPECT_EQ(bytes[0](12, 7), 3);
  EXPECT_EQ(bytes[0](10, 5), 255);  // 1005 clamps

  const BytePlanes yuv = image->GetBytePlanes(Image::YUV);
  ASSERT_EQ(yuv.size(), 3);
  // Y is the cached grey byte plane itself, while U and V are one separate matrix.
  EXPECT_EQ(yuv[0].data(), bytes[0].data());
  EXPECT_EQ(yuv[1].data(), yuv[2].data());
  EXPECT_NE(yuv[1].data(), bytes[0].data());
  EXPECT_EQ(yuv[1].rect(), gray.rect());
  // The rectangle starts at column 5, row 10 and is 20 by 10, so it ends at column 24 and row 19.
  for (int r = 10; r <= 19; ++r) {
    for (int c = 5; c <= 24; ++c) ASSERT_EQ(yuv[1](r, c), 128);
  }
}

TEST(ImageTest, EachConversionRunsOnceAndCopiesShareThePlanes) {
  SharedPtr<Image> image =
      Image::CreateGrayFromMatrix(NumberedFloats(Rect{0, 0, 4, 3}));
  // Asking for YUV first also caches the grey bytes, which is why the GRAY request below returns
  // the very plane used as Y.
  const BytePlanes first = image->GetBytePlanes(Image::YUV);
  const BytePlanes again = image->GetBytePlanes(Image::YUV);
  // Equal buffers mean the second request returned the cached list; a second conversion would have
  // made a new one.
  EXPECT_EQ(first.buffer().get(), again.buffer().get());
  EXPECT_EQ(image->GetBytePlanes(Image::GRAY)[0].data(), first[0].data());
  EXPECT_EQ(image->GetFloatPlanes(Image::GRAY).buffer().get(),
            image->GetFloatPlanes(Image::GRAY).buffer().get());

  // The copy is made after the conversions, so it takes over their lists and flags. Had it been
  // made earlier, each image would convert for itself and the YUV pointers would differ.
  Image copy = *image;
  EXPECT_EQ(copy.GetFloatPlanes(Image::GRAY)[0].data(),
            image->GetFloatPlanes(Image::GRAY)[0].data());
  for (int channel = 0; channel < 3; ++channel) {
    EXPECT_EQ(copy.GetBytePlanes(Image::YUV)[channel].data(),
              first[channel].data());
  }
  EXPECT_EQ(copy.Rect(), image->Rect());
}

// Covers the longest path: float YUV to byte YUV, its Y plane as byte GRAY, then back to float.
// The Y values round in both directions, so the result shows whether bytes came in between.
TEST(ImageTest, YuvFloatImageGivesGreyFloatsFromItsByteYPlane) {
  const Rect rect{2, 1, 3, 2};
  Matrix<float> y(rect), u(rect), v(rect);
  const float y_values[] = {0.3f, 0.5f, 1.5f, 254.4f, 254.5f, 17.49f};
  int i = 0;
  for (int r = 1; r <= 2; ++r) {
    for (int c = 2; c <= 4; ++c) {
      // Filled row by row: 0.3f goes to row 1, column 2 and 17.49f to row 2, column 4.
      y(r, c) = y_values[i++];
      u(r, c) = 40.0f;
      v(r, c) = 200.0f;
    }
  }
  SharedPtr<Image> image =
      Image::CreateFromFloatPlanes(Planes<float>({y, u, v}), Image::YUV);
  // The source's own form is returned without a detour through bytes, so the pointers are those of
  // the matrices above.
  const FloatPlanes own = image->GetFloatPlanes(Image::YUV);
  ASSERT_EQ(own.size(), 3);
  EXPECT_EQ(own[0].data(), y.data());
  EXPECT_EQ(own[2].data(), v.data());

  const FloatPlanes gray = image->GetFloatPlanes(Image::GRAY);
  ASSERT_EQ(gray.size(), 1);
  EXPECT_EQ(gray[0].rect(), rect);
  // The Y values after rounding to bytes, in the same order: 254.4f becomes 254 and 254.5f becomes
  // 255.
  const float expected[] = {0.0f, 1.0f, 2.0f, 254.0f, 255.0f, 17.0f};
  i = 0;
  for (int r = 1; r <= 2; ++r) {
    for (int c = 2; c <= 4; ++c) EXPECT_EQ(gray[0](r, c), expected[i++]);
  }
  // On the way the byte YUV planes were made and kept; GRAY is their Y.
  const BytePlanes yuv = image->GetBytePlanes(Image::YUV);
  // U and V hold different constants, so swapped planes would be noticed. The two reads take the
  // first and the last element of the rectangle.
  EXPECT_EQ(yuv[1](1, 2), 40);
  EXPECT_EQ(yuv[2](2, 4), 200);
  EXPECT_EQ(image->GetBytePlanes(Image::GRAY)[0].data(), yuv[0].data());
}

TEST(ImageTest, RgbPlanesAreHandedBackAsGiven) {
  const Rect rect{0, 0, 2, 2};
  const BytePlanes rgb = Planes<uint8_t>(
      {FilledBytes(rect, 1), FilledBytes(rect, 2), FilledBytes(rect, 3)});
  SharedPtr<Image> image = Image::CreateFromBytePlanes(rgb, Image::RGB);
  // Comparing the list buffers shows that the list itself comes back, not a new one holding the
  // same planes.
  EXPECT_EQ(image->GetBytePlanes(Image::RGB).buffer().get(),
            rgb.buffer().get());
  EXPECT_EQ(
      Image::ConvertColorspace(rgb, Image::RGB, Image::RGB).buffer().get(),
      rgb.buffer().get());
}

// The child writes one line through the default sink.
std::string Fatal(const std::string& text) {
  // Builds the pattern for the child's whole log line, newline included, with image.cc as the file
  // it names.
  return LogLinePattern("image.cc", text) + "\n";
}

// Runs every misuse the image reports as fatal. In the expected check texts the two numbers at the
// end are the compared values: 3==1 means three planes were given where GRAY takes one.
TEST(ImageDeathTest, FatalChecks) {
  const Rect rect{0, 0, 2, 2};
  const Matrix<float> f = NumberedFloats(rect);
  const Matrix<uint8_t> b = FilledBytes(rect, 9);
  const FloatPlanes one_float = Planes<float>({f});
  const FloatPlanes three_floats = Planes<float>({f, f, f});
  const BytePlanes one_byte = Planes<uint8_t>({b});
  const BytePlanes three_bytes = Planes<uint8_t>({b, b, b});
  // These lambdas build a new image for each call, so every case starts with only its source
  // planes cached, whatever the other cases do. They capture by reference, so the matrices and
  // lists above must outlive the table.
  const auto gray = [&] { return Image::CreateGrayFromMatrix(f); };
  const auto rgb = [&] {
    return Image::CreateFromBytePlanes(three_bytes, Image::RGB);
  };
  const auto yuv = [&] {
    return Image::CreateFromBytePlanes(three_bytes, Image::YUV);
  };
  // The std::function member lets lambdas of different types share one table.
  const struct {
    const char* name;
    std::function<void()> call;
    std::string text;
  } kCases[] = {
      {"three float planes as GRAY",
       [&] { Image image(three_floats, Image::GRAY); },
       "Check failed: img.size()==Image::num_channels(colorspace) 3==1"},
      {"three byte planes as GRAY",
       [&] { Image image(three_bytes, Image::GRAY); },
       "Check failed: img.size()==Image::num_channels(colorspace) 3==1"},
      {"one float plane as YUV",
       [&] { Image::CreateFromFloatPlanes(one_float, Image::YUV); },
       "Check failed: img.size()==Image::num_channels(colorspace) 1==3"},
      {"colour space 3",
       [&] {
         // Fails inside num_channels, before any sizes are compared, so the expected text is that
         // function's own message and not a failed check.
         Image::CreateFromFloatPlanes(one_float,
                                      static_cast<Image::Colorspace>(3));
       },
       ": colorspace is 3"},
      {"num_channels of -1",
       [] { Image::num_channels(static_cast<Image::Colorspace>(-1)); },
       ": colorspace is -1"},
      {"float YUV of a grey image", [&] { gray()->GetFloatPlanes(Image::YUV); },
       "Check failed: static_cast<int>(colorspace)==static_cast<int>(GRAY) "
       "2==0"},
      {"float RGB of an RGB byte image",
       [&] { rgb()->GetFloatPlanes(Image::RGB); },
       "Check failed: static_cast<int>(colorspace)==static_cast<int>(GRAY) "
       "1==0"},
      {"byte RGB of a grey image", [&] { gray()->GetBytePlanes(Image::RGB); },
       ": output_color is 1"},
      {"byte GRAY of an RGB image", [&] { rgb()->GetBytePlanes(Image::GRAY); },
       ": input_color is 1"},
      {"float GRAY of an RGB image",
       [&] { rgb()->GetFloatPlanes(Image::GRAY); }, ": input_color is 1"},
      {"byte YUV of an RGB image", [&] { rgb()->GetBytePlanes(Image::YUV); },
       ": input_color is 1"},
      {"YUV to GRAY of one plane",
       [&] { Image::ConvertColorspace(one_byte, Image::YUV, Image::GRAY); },
       "Check failed: img.size()==Image::num_channels(Image::YUV) 1==3"},
      {"GRAY to YUV of three planes",
       [&] { Image::ConvertGrayToYuv(three_bytes); },
       "Check failed: img.size()==Image::num_channels(Image::GRAY) 3==1"},
      // Colour spaces outside the enumeration never reach the cache table,
      // whose neighbouring flags are set here (byte flag 3 would be the
      // float GRAY flag, float flag -1 the byte YUV flag): the conversions
      // report them.
      {"byte planes of colour space 3",
       [&] { gray()->GetBytePlanes(static_cast<Image::Colorspace>(3)); },
       ": output_color is 3"},
      {"byte planes of colour space -1",
       [&] { gray()->GetBytePlanes(static_cast<Image::Colorspace>(-1)); },
       ": output_color is -1"},
      {"float planes of colour space -1",
       [&] { yuv()->GetFloatPlanes(static_cast<Image::Colorspace>(-1)); },
       "Check failed: static_cast<int>(colorspace)==static_cast<int>(GRAY) "
       "-1==0"},
      {"float planes of colour space 7",
       [&] { gray()->GetFloatPlanes(static_cast<Image::Colorspace>(7)); },
       "Check failed: static_cast<int>(colorspace)==static_cast<int>(GRAY) "
       "7==0"},
  };
  // EXPECT_EXIT runs the call in a child process and wants exit code 1 as well as matching error
  // output. The streamed name tells which table entry failed.
  for (const auto& c : kCases) {
    EXPECT_EXIT(c.call(), ::testing::ExitedWithCode(1), Fatal(c.text))
        << c.name;
  }
}

}  // namespace
}  // namespace velmorra
