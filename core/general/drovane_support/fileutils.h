// Whole-file reads and printf-style formatting into strings.
//
// The file reads report a missing or unreadable file with an information
// line (priority 4) and a false result; what that means is the caller's
// to decide. Formatting never fails visibly: an encoding error adds
// nothing. No state is kept: every function may run on any thread.
#ifndef CORE_GENERAL_DROVANE_SUPPORT_FILEUTILS_H_
#define CORE_GENERAL_DROVANE_SUPPORT_FILEUTILS_H_

#include <cstdarg>
#include <string>

#include <google/protobuf/message_lite.h>

namespace velmorra {

// Replaces *out with the whole content of the file at `path`. False after
// "Failed to open file <path>" when it cannot be opened (*out untouched),
// or after "Error reading file <path>" when a read fails (*out holds the
// bytes read until then).
bool ReadFileToString(const std::string& path, std::string* out);

// Reads the file at `path` and parses all of it as one serialised message.
// False after "Could not read <path>" when the file cannot be read, and
// without a line when the bytes do not parse or exceed kMaxProtoBytes
// (core/general/io/parse_proto.h); a file longer than that is not read past
// the limit.
bool ReadProtoFromFile(const std::string& path,
                       google::protobuf::MessageLite* message);

// Appends the text that vsnprintf makes of `format` and `args` to *out.
// `args` is not consumed: it is copied for each pass.
void StringAppendV(std::string* out, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

// The text that printf would make of `format` and the arguments.
std::string StringPrintf(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

}  // namespace velmorra

#endif  // CORE_GENERAL_DROVANE_SUPPORT_FILEUTILS_H_
