/*
 * Builds each message in a string stream that starts with its source position, then writes it to
 * the platform log as one record from the message's destructor.
 */
#include "core/general/logging.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/general/drovane_support/log.h"

namespace velmorra {

const char kLogTag[] = "velmorra";

void AppendLogPrefix(std::ostream& stream, const char* file, int line) {
  const char* slash = std::strrchr(file, '/');
  // Without a slash the whole name prints; "dir/" leaves an empty base name.
  stream << (slash != nullptr ? slash + 1 : file) << ":" << line << "] ";
}

LogMessage::LogMessage(int priority, const char* file, int line)
    : priority_(priority) {
  AppendLogPrefix(stream_, file, line);
}

LogMessage::~LogMessage() {
  const std::string text = stream_.str();
  __drovane_log_write(priority_, kLogTag, text.c_str());
}

FatalLogMessage::FatalLogMessage(const char* file, int line) {
  AppendLogPrefix(stream_, file, line);
}

FatalLogMessage::~FatalLogMessage() { Finish(); }

void FatalLogMessage::Finish() {
  const std::string text = stream_.str();
  __drovane_log_write(kLogPriorityFATAL, kLogTag, text.c_str());
  // Must precede _exit, which does not flush buffered stdio output.
  std::fflush(nullptr);
  ::_exit(1);
}

}  // namespace velmorra
