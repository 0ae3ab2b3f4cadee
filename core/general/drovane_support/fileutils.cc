/*
 * Reads files through stdio and formats text through vsnprintf. Both file readers share one
 * chunked loop and differ in the limit they pass: the plain read gives UINT64_MAX, the message
 * read gives kMaxProtoBytes and hands the bytes to ParseProtoFromString. StringPrintf wraps
 * StringAppendV, which tries a stack buffer first and takes the heap for longer text.
 */
#include "core/general/drovane_support/fileutils.h"

#include <cstdint>
#include <cstdio>
#include <memory>

#include "core/general/io/parse_proto.h"
#include "core/general/logging.h"

namespace velmorra {
namespace {

// Reads the file in chunks until its end, or until more than `limit`
// bytes have come (the caller then refuses the content by its length).
bool ReadFileToStringUpTo(const std::string& path, uint64_t limit,
                          std::string* out) {
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) {
    LOG(INFO) << "Failed to open file " << path;
    return false;
  }
  out->clear();
  char buffer[4096];
  // The size is tested before each read, so the content can pass the limit by one chunk at most,
  // enough for its length to show the excess.
  while (!std::feof(file) && out->size() <= limit) {
    const size_t got = std::fread(buffer, 1, sizeof(buffer), file);
    // No bytes at the end of the file is normal: a file of 4096 bytes needs a second, empty read
    // to set the end flag.
    if (got == 0 && !std::feof(file)) {
      LOG(INFO) << "Error reading file " << path;
      std::fclose(file);
      return false;
    }
    out->append(buffer, got);
  }
  std::fclose(file);
  return true;
}

}  // namespace

bool ReadFileToString(const std::string& path, std::string* out) {
  return ReadFileToStringUpTo(path, UINT64_MAX, out);
}

bool ReadProtoFromFile(const std::string& path,
                       google::protobuf::MessageLite* message) {
  std::string bytes;
  if (!ReadFileToStringUpTo(path, kMaxProtoBytes, &bytes)) {
    LOG(INFO) << "Could not read " << path;
    return false;
  }
  return ParseProtoFromString(bytes, message);
}

void StringAppendV(std::string* out, const char* format, va_list args) {
  char buffer[1024];
  va_list copy;
  // A va_list is indeterminate once vsnprintf has walked it, so using args itself here would spoil
  // the second pass.
  va_copy(copy, args);
  const int result = std::vsnprintf(buffer, sizeof(buffer), format, copy);
  va_end(copy);
  if (result < 0) return;
  if (result < static_cast<int>(sizeof(buffer))) {
    out->append(buffer, static_cast<size_t>(result));
    return;
  }
  // Too long for the buffer: the first pass told the length exactly.
  const size_t length = static_cast<size_t>(result) + 1;
  std::unique_ptr<char[]> text(new char[length]);
  va_copy(copy, args);
  const int again = std::vsnprintf(text.get(), length, format, copy);
  va_end(copy);
  if (again >= 0 && static_cast<size_t>(again) < length) {
    out->append(text.get(), static_cast<size_t>(again));
  }
}

std::string StringPrintf(const char* format, ...) {
  std::string text;
  va_list args;
  va_start(args, format);
  StringAppendV(&text, format, args);
  va_end(args);
  return text;
}

}  // namespace velmorra
