/*
 * Checks that a default image is empty, that images share their bytes with the array they were
 * built from, and that JPEG compression ends the process.
 */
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

TEST(CompressedImageTest, BytesAreSharedNotCopied) {
  SharedArray<uint8_t> bytes(5);
  for (int i = 0; i < 5; ++i) bytes[i] = static_cast<uint8_t>(i + 1);
  const CompressedImage image(bytes);
  EXPECT_FALSE(image.empty());
  EXPECT_EQ(image.size(), 5u);
  EXPECT_EQ(image.bytes().data(), bytes.data());
  const CompressedImage copy = image;
  EXPECT_EQ(copy.bytes().data(), bytes.data());
  // The three owners are `bytes`, `image` and `copy`; a deep copy would have an owner count of its
  // own.
  EXPECT_EQ(bytes.holder().use_count(), 3u);
  EXPECT_TRUE(CompressedImage(SharedArray<uint8_t>()).empty());
}

TEST(CompressedImageDeathTest, JpegIsDisabled) {
  RawImage raw;
  ASSERT_EQ(raw.Allocate(4, 4, 0), kNoError);
  CompressedImage thumbnail;
  // The call dies in a child process, so this one carries on and must still free its own `raw`.
  EXPECT_EXIT(
      thumbnail.CompressJpeg(raw, 90), ::testing::ExitedWithCode(1),
      testing::LogLinePattern("compressed_image.cc",
                              ": tried to use JPEG with JPEG disabled") +
          "\n");
  raw.Free();
}

}  // namespace
}  // namespace velmorra
