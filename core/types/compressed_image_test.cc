#include "core/types/compressed_image.h"

#include "gtest/gtest.h"
#include "testing/log_capture.h"

namespace velmorra {
namespace {

TEST(CompressedImageTest, DefaultHoldsNoBytes) {
  const CompressedImage image;
  EXPECT_TRUE(image.empty());
  EXPECT_EQ(image.size(), 0u);
  EXPECT_EQ(image.bytes().data(), nullptr);
  EXPECT_TRUE(image.bytes().holder().is_null());
  const CompressedImage copy = image;
  EXPECT_TRUE(copy.empty());
}

TEST(CompressedImageDeathTest, JpegIsDisabled) {
  RawImage raw;
  ASSERT_EQ(raw.Allocate(4, 4, 0), kNoError);
  CompressedImage thumbnail;
  EXPECT_EXIT(
      thumbnail.CompressJpeg(raw, 90), ::testing::ExitedWithCode(1),
      testing::LogLinePattern("compressed_image.cc",
                              ": tried to use JPEG with JPEG disabled") +
          "\n");
  raw.Free();
}

}  // namespace
}  // namespace velmorra
