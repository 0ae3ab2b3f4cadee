/*
 * Converts between raw bytes and hex text and loads binary vectors from the source tree; bad input
 * is recorded as a non-fatal failure, so the calling test runs on with what was returned.
 */
#include "testing/wire_bytes.h"

#include <fstream>
#include <sstream>

#include "gtest/gtest.h"

namespace velmorra {
namespace testing {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The source tree's root: this file is testing/wire_bytes.cc below it, and
// the build names sources by their full path.
std::string SourceRoot() {
  std::string path = __FILE__;
  // Each round drops one path component: /a/testing/wire_bytes.cc becomes /a/testing, then /a. A
  // relative testing/wire_bytes.cc ends as ".".
  for (int i = 0; i < 2; ++i) {
    const size_t slash = path.find_last_of('/');
    path = slash == std::string::npos ? "." : path.substr(0, slash);
  }
  return path;
}

}  // namespace

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    const int high = HexDigit(hex[i]);
    // A lone last digit gives -1 here and so counts as malformed, as does a blank inside a pair.
    const int low = i + 1 < hex.size() ? HexDigit(hex[i + 1]) : -1;
    if (high < 0 || low < 0) {
      ADD_FAILURE() << "malformed hex at " << i << ": " << hex;
      break;
    }
    bytes.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return bytes;
}

std::string ToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  // The bytes are read as unsigned so that 0x98 indexes digits 9 and 8; a negative char would
  // index before the table.
  for (unsigned char byte : bytes) {
    if (!hex.empty()) hex.push_back(' ');
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 15]);
  }
  return hex;
}

std::string SerializedHex(const google::protobuf::MessageLite& message) {
  return ToHex(message.SerializeAsString());
}

std::string ReadWireVector(const std::string& name) {
  const std::string path =
      SourceRoot() + "/testing/wire_vectors/" + name + ".bin";
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    ADD_FAILURE() << "cannot read " << path;
    return "";
  }
  std::ostringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

}  // namespace testing
}  // namespace velmorra
