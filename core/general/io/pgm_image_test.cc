/*
 * Tests the parser on tables of byte strings, then the file functions on a temporary directory.
 * Accepted inputs are compared by pixel values and refused ones by status and exact message. The
 * last test writes a small plane, checks its encoding, reads it back and tries paths that cannot
 * be opened.
 */
#include "core/general/io/pgm_image.h"

#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace velmorra {
namespace {

using namespace std::string_literals;

// Passes the string's own length, so zero bytes among the samples reach the parser.
Status Parse(const std::string& bytes, SharedPtr<Image>* image,
             std::string* error = nullptr) {
  return ParsePgmImage(reinterpret_cast<const uint8_t*>(bytes.data()),
                       bytes.size(), image, error);
}

// Plain nested ints let one comparison cover both shape and values. The image must not be null.
std::vector<std::vector<int>> Pixels(const SharedPtr<Image>& image) {
  const BytePlanes planes = image->GetBytePlanes(Image::GRAY);
  const Matrix<uint8_t>& plane = planes[0];
  std::vector<std::vector<int>> rows;
  for (int32_t r = plane.row_first(); r <= plane.row_last(); ++r) {
    rows.emplace_back();
    for (int32_t c = plane.col_first(); c <= plane.col_last(); ++c) {
      rows.back().push_back(plane(r, c));
    }
  }
  return rows;
}

struct GoodCase {
  std::string name;
  std::string bytes;
  std::vector<std::vector<int>> pixels;
};

TEST(ParsePgmImageTest, ReadsWellFormedFiles) {
  // Inputs with a zero byte carry the s suffix, since a plain literal would end at the first one.
  // In the comment case the digits after "#" must be ignored, leaving 3, 1 and 255.
  const std::vector<GoodCase> cases = {
      {"plain", "P5\n3 2\n255\n\x00\x10\x20\x30\x40\xff"s,
       {{0, 16, 32}, {48, 64, 255}}},
      {"comments and other whitespace",
       "P5# c\n\t3 # d 9 9\r\n1\f255 \x01\x02\x03"s,
       {{1, 2, 3}}},
      // 0..15 scaled to 0..255, rounded to nearest: 7 * 255 / 15 = 119.
      {"maxval 15", "P5 2 2 15\n\x00\x07\x0f\x01"s,
       {{0, 119}, {255, 17}}},
      {"maxval 1", "P5 2 1 1\n\x01\x00"s, {{255, 0}}},
      // The byte after maxval is the one separator; a data byte that looks
      // like whitespace or "#" is a sample.
      {"data that look like a header",
       "P5 2 1 255\n\x0a#"s, {{10, 35}}},
  };
  for (const GoodCase& c : cases) {
    SharedPtr<Image> image;
    std::string error;
    // Stops the test on failure, because Pixels would dereference a null image.
    ASSERT_EQ(Parse(c.bytes, &image, &error), kNoError) << c.name << error;
    EXPECT_EQ(Pixels(image), c.pixels) << c.name;
    EXPECT_EQ(image->colorspace(), Image::GRAY) << c.name;
  }
}

// The message is compared whole, so a case also shows which check refused the input.
struct BadCase {
  std::string name;
  std::string bytes;
  std::string error;
};

TEST(ParsePgmImageTest, RefusesMalformedFiles) {
  // Several inputs break more than one rule and rely on the order of checks: the zero sides have
  // no data either, yet the size message comes first. 65536 x 1025 is 67174400, above the limit of
  // 67108864 although each side passes alone. The huge width is refused at its eighth digit, long
  // before it could overflow. In the last case 0x64 is exactly the maximum of 100 and 0x65 is one
  // above it.
  const std::vector<BadCase> cases = {
      {"empty", "", "not a binary PGM file (no \"P5\" magic)"},
      {"ascii form", "P2 1 1 255 0", "not a binary PGM file (no \"P5\" magic)"},
      {"no width", "P5", "the width is not a decimal number"},
      {"signed width", "P5 -1 1 255\nx", "the width is not a decimal number"},
      {"no height", "P5 1 ", "the height is not a decimal number"},
      {"no maxval", "P5 1 1 ", "the maximum value is not a decimal number"},
      {"number without separator", "P5 1 1 255",
       "the maximum value is not followed by whitespace"},
      {"letter after a number", "P5 1x 1 255 a",
       "the width is not followed by whitespace"},
      {"zero width", "P5 0 1 255\n", "the image has no rows or no columns"},
      {"zero height", "P5 1 0 255\n", "the image has no rows or no columns"},
      {"width beyond the limit", "P5 67108865 1 255\n",
       "the width is too large"},
      {"huge width", "P5 99999999999999999999999 1 255\n",
       "the width is too large"},
      {"product beyond the limit", "P5 65536 1025 255\n",
       "the image has too many pixels"},
      {"maxval 0", "P5 1 1 0\n\x00"s, "the maximum value is 0"},
      {"maxval 256", "P5 1 1 256\n\x00\x00"s, "the maximum value is too large"},
      {"short data", "P5 2 2 255\nabc", "the pixel data are cut short"},
      {"no data", "P5 2 2 255\n", "the pixel data are cut short"},
      {"extra data", "P5 1 1 255\nab", "bytes follow the pixel data"},
      {"sample above maxval", "P5 2 1 100\n\x64\x65",
       "a sample exceeds the maximum value"},
  };
  for (const BadCase& c : cases) {
    SharedPtr<Image> image;
    std::string error;
    EXPECT_EQ(Parse(c.bytes, &image, &error), kReadError) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    // The pointer started null, so this shows that a refusal leaves it unassigned.
    EXPECT_FALSE(image) << c.name;
  }
}

TEST(PgmImageFileTest, WritesAndReadsBack) {
  testing::TempDir dir;
  Matrix<uint8_t> plane(Rect{0, 0, 3, 2});
  for (int32_t r = 0; r < 2; ++r) {
    // The six values differ, so swapped rows or columns would show. Row 1 starts at 100, which is
    // \x64 in the expected bytes.
    for (int32_t c = 0; c < 3; ++c) plane(r, c) = static_cast<uint8_t>(r * 100 + c);
  }
  const std::string path = dir.Path("image.pgm");
  ASSERT_EQ(WritePgmImage(path, plane), kNoError);
  EXPECT_EQ(EncodePgmImage(plane),
            "P5\n3 2\n255\n\x00\x01\x02\x64\x65\x66"s);
  SharedPtr<Image> image;
  // Leaves out the error argument, covering the null default. The samples return unchanged because
  // the encoder stores maxval 255.
  ASSERT_EQ(ReadPgmImage(path, &image), kNoError);
  EXPECT_EQ(Pixels(image), (std::vector<std::vector<int>>{{0, 1, 2},
                                                         {100, 101, 102}}));
  std::string error;
  EXPECT_EQ(ReadPgmImage(dir.Path("missing.pgm"), &image, &error),
            kFileNotFound);
  EXPECT_EQ(error, "cannot open " + dir.Path("missing.pgm"));
  // The parent directories do not exist and the writer creates none, so opening fails.
  EXPECT_EQ(WritePgmImage(dir.Path("no/such/dir.pgm"), plane), kWriteError);
}

}  // namespace
}  // namespace velmorra
