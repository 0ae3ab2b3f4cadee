/*
 * Converts between P5 bytes and byte images, in memory or through a file. Reading loads the whole
 * file, then one parser takes the three header numbers in file order and treats what follows as
 * samples. The refusals all come before the plane is built, so the caller's image is assigned on
 * success alone. Writing encodes the complete file in memory before the target is opened.
 */
#include "core/general/io/pgm_image.h"

#include <cstdio>
#include <memory>

namespace velmorra {
namespace {

bool IsSpace(uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f';
}

// A cursor over bytes the caller keeps alive. It starts behind the magic, so the caller must have
// checked that two bytes exist.
class HeaderParser {
 public:
  HeaderParser(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  // Skips whitespace and comments, then reads one decimal number that ends
  // in whitespace. Numbers beyond `limit` are refused as they are read, so
  // nothing overflows.
  bool ReadNumber(int64_t limit, int64_t* value, std::string* error,
                  const char* what) {
    SkipSpaceAndComments();
    if (pos_ >= size_ || data_[pos_] < '0' || data_[pos_] > '9') {
      *error = std::string("the ") + what + " is not a decimal number";
      return false;
    }
    int64_t n = 0;
    while (pos_ < size_ && data_[pos_] >= '0' && data_[pos_] <= '9') {
      n = n * 10 + (data_[pos_] - '0');
      // Testing after each digit keeps n at or below the limit before the next multiplication.
      // With limit 255, "256" passes 2 and 25 and is refused at 256.
      if (n > limit) {
        *error = std::string("the ") + what + " is too large";
        return false;
      }
      ++pos_;
    }
    // A number touching the end of the input is refused too, so after success the position is on
    // an existing byte.
    if (pos_ >= size_ || !IsSpace(data_[pos_])) {
      *error = std::string("the ") + what + " is not followed by whitespace";
      return false;
    }
    *value = n;
    return true;
  }

  // The one whitespace byte after the last number (ReadNumber left the
  // position on it).
  void SkipOneByte() { ++pos_; }
  size_t position() const { return pos_; }

 private:
  void SkipSpaceAndComments() {
    while (pos_ < size_) {
      if (IsSpace(data_[pos_])) {
        ++pos_;
      } else if (data_[pos_] == '#') {
        // Stops on the line end, which the next turn skips as whitespace. An unterminated comment
        // runs to the end of the input, and ReadNumber then finds no digit.
        while (pos_ < size_ && data_[pos_] != '\n' && data_[pos_] != '\r') {
          ++pos_;
        }
      } else {
        return;
      }
    }
  }

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 2;  // after the magic
};

Status Fail(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
  return kReadError;
}

}  // namespace

Status ParsePgmImage(const uint8_t* data, size_t size,
                     SharedPtr<Image>* image, std::string* error) {
  if (size < 2 || data[0] != 'P' || data[1] != '5') {
    return Fail(error, "not a binary PGM file (no \"P5\" magic)");
  }
  HeaderParser header(data, size);
  // ReadNumber writes its message unconditionally, while the caller's error may be null, so the
  // message goes through this local string.
  std::string text;
  int64_t width = 0;
  int64_t height = 0;
  int64_t maxval = 0;
  if (!header.ReadNumber(kMaxPgmPixels, &width, &text, "width") ||
      !header.ReadNumber(kMaxPgmPixels, &height, &text, "height") ||
      !header.ReadNumber(255, &maxval, &text, "maximum value")) {
    return Fail(error, text);
  }
  if (width < 1 || height < 1) {
    return Fail(error, "the image has no rows or no columns");
  }
  // Both factors are at most 2^26, so the product is at most 2^52 and cannot overflow.
  if (width * height > kMaxPgmPixels) {
    return Fail(error, "the image has too many pixels");
  }
  if (maxval < 1) return Fail(error, "the maximum value is 0");
  header.SkipOneByte();
  const uint64_t pixels = static_cast<uint64_t>(width * height);
  // Cannot wrap: the skipped separator lay inside the input, so the position is at most size.
  const uint64_t remaining = size - header.position();
  if (remaining != pixels) {
    return Fail(error, remaining < pixels ? "the pixel data are cut short"
                                          : "bytes follow the pixel data");
  }
  const uint8_t* samples = data + header.position();
  // This bound also keeps the scaling below within a byte: a sample equal to maxval gives exactly
  // 255.
  for (uint64_t i = 0; i < pixels; ++i) {
    if (samples[i] > maxval) {
      return Fail(error, "a sample exceeds the maximum value");
    }
  }
  Matrix<uint8_t> plane(Rect{0, 0, static_cast<int32_t>(width),
                             static_cast<int32_t>(height)});
  for (int32_t r = 0; r < static_cast<int32_t>(height); ++r) {
    const uint8_t* in = samples + static_cast<uint64_t>(r) * width;
    uint8_t* out = plane.row(r);
    for (int32_t c = 0; c < static_cast<int32_t>(width); ++c) {
      // Round to nearest: maxval 255 keeps every sample as it is.
      out[c] = static_cast<uint8_t>((in[c] * 255 + maxval / 2) / maxval);
    }
  }
  BytePlanes planes;
  planes.PushBack(plane);
  *image = Image::CreateFromBytePlanes(planes, Image::GRAY);
  return kNoError;
}

Status ReadPgmImage(const std::string& path, SharedPtr<Image>* image,
                    std::string* error) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"),
                                             std::fclose);
  if (!file) {
    if (error != nullptr) *error = "cannot open " + path;
    return kFileNotFound;
  }
  // A header longer than this is no image the engine is meant for; the
  // bound keeps a huge file from being read whole.
  constexpr uint64_t kMaxFileSize = kMaxPgmPixels + (uint64_t{1} << 20);
  std::string bytes;
  char buffer[1 << 16];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof(buffer), file.get())) > 0) {
    // Checked before appending, so the string never grows past the bound.
    if (bytes.size() + got > kMaxFileSize) {
      return Fail(error, "the file is too large");
    }
    bytes.append(buffer, got);
  }
  // fread returns 0 both at the end and on failure. Without this test a failed read would be
  // parsed as a short file.
  if (std::ferror(file.get())) {
    if (error != nullptr) *error = "cannot read " + path;
    return kIoError;
  }
  return ParsePgmImage(reinterpret_cast<const uint8_t*>(bytes.data()),
                       bytes.size(), image, error);
}

std::string EncodePgmImage(const Matrix<uint8_t>& plane) {
  // An empty plane becomes a header with sides 0 0 and no samples, which ParsePgmImage refuses.
  const int32_t width = plane.empty() ? 0 : plane.width();
  const int32_t height = plane.empty() ? 0 : plane.height();
  std::string bytes = "P5\n" + std::to_string(width) + " " +
                      std::to_string(height) + "\n255\n";
  for (int32_t r = plane.row_first(); height > 0 && r <= plane.row_last();
       ++r) {
    // Rows are addressed by absolute column, so a plane that starts elsewhere needs its first
    // column added. That origin is not stored; reading back numbers from 0.
    const uint8_t* row = plane.row(r) + plane.col_first();
    bytes.append(reinterpret_cast<const char*>(row),
                 static_cast<size_t>(width));
  }
  return bytes;
}

Status WritePgmImage(const std::string& path, const Matrix<uint8_t>& plane) {
  const std::string bytes = EncodePgmImage(plane);
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"),
                                             std::fclose);
  if (!file) return kWriteError;
  if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
    return kWriteError;
  }
  // fclose flushes buffered bytes and can fail, so its result decides the status. Releasing first
  // keeps the deleter from closing the file twice.
  FILE* raw = file.release();
  return std::fclose(raw) == 0 ? kNoError : kWriteError;
}

}  // namespace velmorra
