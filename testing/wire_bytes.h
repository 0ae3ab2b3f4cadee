// Wire bytes for tests of the message schemas, written and compared as hex
// text ("08 01 98 06 05") so that a failure shows the bytes readably.
#ifndef TESTING_WIRE_BYTES_H_
#define TESTING_WIRE_BYTES_H_

#include <string>

#include <google/protobuf/message_lite.h>

namespace velmorra {
namespace testing {

// The bytes of pairs of hex digits; blanks between pairs are ignored. A
// malformed text is a test failure and gives the bytes read up to it.
std::string FromHex(const std::string& hex);

// Upper-case pairs separated by single blanks; "" for no bytes.
std::string ToHex(const std::string& bytes);

// The serialisation of `message` as hex.
std::string SerializedHex(const google::protobuf::MessageLite& message);

// The unknown-field bytes that a parse kept in a generated message, as hex.
template <typename Message>
std::string UnknownHex(const Message& message) {
  return ToHex(message.unknown_fields());
}

// The contents of the committed wire vector testing/wire_vectors/<name>.bin
// of the source tree; a missing file is a test failure and gives "".
std::string ReadWireVector(const std::string& name);

}  // namespace testing
}  // namespace velmorra

#endif  // TESTING_WIRE_BYTES_H_
