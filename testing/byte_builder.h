// Builds byte strings of little-endian fields, for tests that make model
// files, descriptors and other binary records by hand.
//
//   ByteBuilder file;
//   file.U32(0x007797B5).U32(data_offset).U64(0);
//   file.AlignTo(4);
//   const uint32_t at = file.size();
//   file.Floats({1.0f, 2.0f});
#ifndef TESTING_BYTE_BUILDER_H_
#define TESTING_BYTE_BUILDER_H_

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

namespace velmorra {
namespace testing {

class ByteBuilder {
 public:
  ByteBuilder& U8(uint8_t value) { return Raw(value); }
  ByteBuilder& U32(uint32_t value) { return Raw(value); }
  ByteBuilder& I32(int32_t value) { return Raw(value); }
  ByteBuilder& F32(float value) { return Raw(value); }
  ByteBuilder& U64(uint64_t value) { return Raw(value); }
  ByteBuilder& Floats(std::initializer_list<float> values) {
    for (float value : values) F32(value);
    return *this;
  }
  ByteBuilder& Bytes(const std::string& bytes) {
    bytes_ += bytes;
    return *this;
  }
  // Zero bytes up to the next multiple of `alignment`.
  ByteBuilder& AlignTo(size_t alignment) {
    while (bytes_.size() % alignment != 0) bytes_.push_back('\0');
    return *this;
  }

  uint32_t size() const { return static_cast<uint32_t>(bytes_.size()); }
  const std::string& bytes() const { return bytes_; }

 private:
  // The test machines are little-endian, as the target is.
  template <typename T>
  ByteBuilder& Raw(T value) {
    char raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    bytes_.append(raw, sizeof(T));
    return *this;
  }

  std::string bytes_;
};

}  // namespace testing
}  // namespace velmorra

#endif  // TESTING_BYTE_BUILDER_H_
