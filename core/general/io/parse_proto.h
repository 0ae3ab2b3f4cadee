// The one parse of serialised meta data, for whole files and for the
// length-prefixed blocks inside model files alike.
#ifndef CORE_GENERAL_IO_PARSE_PROTO_H_
#define CORE_GENERAL_IO_PARSE_PROTO_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include <google/protobuf/message_lite.h>

namespace velmorra {

// No parse reads more than this many bytes (64 MiB).
constexpr uint64_t kMaxProtoBytes = 67108864;

// Clears `message` and parses `size` bytes at `data` into it. False for
// malformed bytes and for input longer than kMaxProtoBytes; the message then
// holds whatever was parsed before the fault (nothing for oversized input).
bool ParseProtoFromBytes(const void* data, uint64_t size,
                         google::protobuf::MessageLite* message);

inline bool ParseProtoFromString(const std::string& bytes,
                                 google::protobuf::MessageLite* message) {
  return ParseProtoFromBytes(bytes.data(), bytes.size(), message);
}

}  // namespace velmorra

#endif  // CORE_GENERAL_IO_PARSE_PROTO_H_
