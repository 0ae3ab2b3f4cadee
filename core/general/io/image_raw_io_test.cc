/*
 * Checks how an Image becomes a RawImage, a flat buffer with a width, height, stride and format,
 * and how that record allocates and frees its memory. The conversion tests place their planes
 * mostly away from the origin and then read the result from data[0], so a conversion that indexed
 * by absolute row and column would fail. Records that should be filled mostly sit in a holder,
 * which frees them even when an ASSERT returns early; the tests of refusal and of Free itself call
 * Free by hand.
 */
#include "core/general/io/image_raw_io.h"

#include <cstdint>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/log_capture.h"

namespace velmorra {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::velmorra::testing::LogCapture;
using ::velmorra::testing::LogLinePattern;

// Frees the record's buffer at the end of a test.
struct RawImageHolder {
  RawImage raw;
  ~RawImageHolder() { raw.Free(); }
};

BytePlanes OnePlane(const Matrix<uint8_t>& plane) {
  BytePlanes planes(1);
  planes.PushBack(plane);
  return planes;
}

TEST(RawImageTest, AllocateSetsStrideFromTheFormat) {
  // The stride is the width times the bytes per pixel, without padding: at width 5, format 0 takes
  // one byte (5), formats 1, 2 and 4 take three (15), and format 3 takes four (20).
  const struct {
    int32_t format;
    int32_t stride;
  } kCases[] = {{0, 5}, {1, 15}, {2, 15}, {3, 20}, {4, 15}};
  for (const auto& c : kCases) {
    RawImageHolder holder;
    ASSERT_EQ(holder.raw.Allocate(5, 4, c.format), kNoError);
    EXPECT_EQ(holder.raw.width, 5);
    EXPECT_EQ(holder.raw.height, 4);
    EXPECT_EQ(holder.raw.format, c.format);
    EXPECT_EQ(holder.raw.stride, c.stride) << "format " << c.format;
    ASSERT_NE(holder.raw.data, nullptr);
    holder.raw.data[4 * c.stride - 1] = 7;  // the last byte is ours
  }
}

TEST(RawImageTest, AllocateRefusesWhatHasNoSize) {
  const struct {
    // The last two rows are about overflow. INT32_MAX pixels at three bytes do not fit a 32-bit
    // stride, while 65536 x 65536 has a stride that fits but a total of 2^32 bytes, which 32 bits
    // would wrap to 0.
    int32_t width, height, format;
  } kCases[] = {
      {5, 4, 5},  {5, 4, -1},        {-1, 4, 0},
      {5, -2, 0}, {INT32_MAX, 1, 4}, {65536, 65536, 0},
  };
  for (const auto& c : kCases) {
    RawImage raw;
    EXPECT_EQ(raw.Allocate(c.width, c.height, c.format), kIoError)
        << c.width << "x" << c.height << " format " << c.format;
    EXPECT_EQ(raw.data, nullptr);
    // Free has to accept a record whose buffer was never allocated; the holder relies on this too
    // when an allocation fails.
    raw.Free();
  }
}

TEST(RawImageTest, GrayImageOffOriginGivesFormatZero) {
  // 3 x 2 float plane over rows 4 to 5 and columns 7 to 9.
  Matrix<float> plane(Rect{7, 4, 3, 2});
  // Halves round up and the result is clamped: 254.5 gives 255 rather than the even 254, and -4.0
  // gives 0.
  const float values[] = {0.3f, 1.5f, 254.5f, 10.49f, -4.0f, 99.5f};
  for (int i = 0; i < 6; ++i) plane(4 + i / 3, 7 + i % 3) = values[i];
  RawImageHolder holder;
  ASSERT_EQ(ConvertImageToRaw(Image::CreateGrayFromMatrix(plane), &holder.raw),
            kNoError);
  const RawImage& raw = holder.raw;
  EXPECT_EQ(raw.width, 3);
  EXPECT_EQ(raw.height, 2);
  EXPECT_EQ(raw.stride, 3);
  EXPECT_EQ(raw.format, 0);
  EXPECT_THAT(std::vector<uint8_t>(raw.data, raw.data + 6),
              ElementsAre(0, 2, 255, 10, 0, 100));
  EXPECT_EQ(raw.data[3], FloatToByte(plane(5, 7)));
}

TEST(RawImageTest, GrayViewOfALargerPlaneReadsOnlyTheView) {
  // Rows run from -3 to 4 and columns from -4 to 5. The fill goes from 12 to 133, so it fits a
  // byte, and no two cells are equal because a row step of 16 exceeds the ten columns.
  Matrix<uint8_t> whole(Rect{-4, -3, 10, 8});
  for (int r = -3; r <= 4; ++r) {
    for (int c = -4; c <= 5; ++c)
      whole(r, c) = static_cast<uint8_t>(r * 16 + c + 64);
  }
  Matrix<uint8_t> view;
  view.RegionView(whole, Rect{-2, 1, 4, 3});
  RawImageHolder holder;
  ASSERT_EQ(ConvertImageToRaw(
                Image::CreateFromBytePlanes(OnePlane(view), Image::GRAY),
                &holder.raw),
            kNoError);
  ASSERT_EQ(holder.raw.stride, 4);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 4; ++c) {
      // Output rows are 4 bytes apart although the source rows are at least 10 apart. The first
      // bytes of rows 0 and 1 must be 78 and 94; reading on through the plane without its stride
      // would give other values.
      EXPECT_EQ(holder.raw.data[r * 4 + c], whole(1 + r, -2 + c));
    }
  }
}

TEST(RawImageTest, YuvImageInterleavesYThenUThenV) {
  const Rect rect{3, -1, 2, 2};
  Matrix<uint8_t> y(rect), u(rect), v(rect);
  for (int r = -1; r <= 0; ++r) {
    for (int c = 3; c <= 4; ++c) {
      // k is the pixel's row-major index; the tens digit of a value tells its plane, so pixel 3
      // must come out as 13, 23, 33.
      const int k = (r + 1) * 2 + (c - 3);
      y(r, c) = static_cast<uint8_t>(10 + k);
      u(r, c) = static_cast<uint8_t>(20 + k);
      v(r, c) = static_cast<uint8_t>(30 + k);
    }
  }
  BytePlanes planes(3);
  planes.PushBack(y);
  planes.PushBack(u);
  planes.PushBack(v);
  RawImageHolder holder;
  ASSERT_EQ(ConvertImageToRaw(Image::CreateFromBytePlanes(planes, Image::YUV),
                              &holder.raw),
            kNoError);
  EXPECT_EQ(holder.raw.format, 4);
  EXPECT_EQ(holder.raw.stride, 6);
  EXPECT_THAT(std::vector<uint8_t>(holder.raw.data, holder.raw.data + 12),
              ElementsAre(10, 20, 30, 11, 21, 31, 12, 22, 32, 13, 23, 33));
}

TEST(RawImageTest, YuvMadeFromGreyHasNeutralChroma) {
  Matrix<uint8_t> gray(Rect{1, 2, 3, 2});
  for (int i = 0; i < 6; ++i)
    gray(2 + i / 3, 1 + i % 3) = static_cast<uint8_t>(i * 40);
  const BytePlanes yuv = Image::ConvertGrayToYuv(OnePlane(gray));
  RawImageHolder holder;
  ASSERT_EQ(ConvertImageToRaw(Image::CreateFromBytePlanes(yuv, Image::YUV),
                              &holder.raw),
            kNoError);
  EXPECT_EQ(holder.raw.format, 4);
  EXPECT_EQ(holder.raw.stride, 9);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(holder.raw.data[3 * i], i * 40);
    EXPECT_EQ(holder.raw.data[3 * i + 1], 128);
    EXPECT_EQ(holder.raw.data[3 * i + 2], 128);
  }
  // The grey image itself, whatever planes it has cached, stays format 0.
  SharedPtr<Image> image =
      Image::CreateFromBytePlanes(OnePlane(gray), Image::GRAY);
  image->GetBytePlanes(Image::YUV);
  RawImageHolder grey_holder;
  ASSERT_EQ(ConvertImageToRaw(image, &grey_holder.raw), kNoError);
  EXPECT_EQ(grey_holder.raw.format, 0);
}

TEST(RawImageTest, FreeTwiceReleasesTheBufferOnce) {
  RawImage raw;
  ASSERT_EQ(raw.Allocate(4, 3, 0), kNoError);
  raw.Free();
  EXPECT_EQ(raw.data, nullptr);
  // Free drops the buffer and leaves the dimensions, so width says nothing about whether data is
  // valid.
  EXPECT_EQ(raw.width, 4);
  raw.Free();
}

TEST(RawImageTest, FailedConversionIsLoggedAndReturned) {
  // A default plane has width and height -1: there is nothing to allocate.
  SharedPtr<Image> image = Image::CreateGrayFromMatrix(Matrix<float>());
  LogCapture capture;
  RawImage raw;
  EXPECT_EQ(ConvertImageToRaw(image, &raw), kIoError);
  raw.Free();
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  // LOG(ERROR) lines are captured with priority 6.
  EXPECT_EQ(records[0].priority, 6);
  EXPECT_THAT(records[0].text,
              MatchesRegex(LogLinePattern("image_raw_io.cc", "io error")));
}

TEST(RawImageDeathTest, RgbImageIsFatal) {
  const Matrix<uint8_t> plane(Rect{0, 0, 2, 2});
  BytePlanes planes(3);
  for (int i = 0; i < 3; ++i) planes.PushBack(plane);
  SharedPtr<Image> image = Image::CreateFromBytePlanes(planes, Image::RGB);
  RawImage raw;
  // The call runs in a child process that must exit with code 1, so the parent's record stays
  // empty and needs no Free. The 1 in the message is the value of Image::RGB.
  EXPECT_EXIT(ConvertImageToRaw(image, &raw), ::testing::ExitedWithCode(1),
              LogLinePattern("image_raw_io.cc", ": colorspace is 1") + "\n");
}

}  // namespace
}  // namespace velmorra
