/*
 * Sends each log record to an installed sink or, when the pointer is null, to standard error.
 * SetLogSink and __drovane_log_write share that one atomic pointer.
 */
#include "core/general/drovane_support/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace velmorra {
namespace drovane_support {
namespace {

std::atomic<LogSink> g_sink{nullptr};

int WriteToStandardError(int priority, const char* tag, const char* text) {
  std::string line = std::to_string(priority);
  line += ' ';
  line += tag != nullptr ? tag : "";
  line += ": ";
  line += text != nullptr ? text : "";
  line += '\n';
  const char* next = line.data();
  size_t left = line.size();
  // write may take part of the line, or be interrupted by a signal before taking any; the loop
  // then goes on from the first byte not yet written.
  while (left > 0) {
    ssize_t written = ::write(STDERR_FILENO, next, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    next += written;
    left -= static_cast<size_t>(written);
  }
  return static_cast<int>(line.size());
}

}  // namespace

LogSink SetLogSink(LogSink sink) { return g_sink.exchange(sink); }

}  // namespace drovane_support
}  // namespace velmorra

extern "C" int __drovane_log_write(int priority, const char* tag,
                                   const char* text) {
  // Loaded once, so a swap after the null test cannot make the call go through null.
  velmorra::drovane_support::LogSink sink =
      velmorra::drovane_support::g_sink.load();
  if (sink != nullptr) {
    sink(priority, tag, text);
    return 0;
  }
  return velmorra::drovane_support::WriteToStandardError(priority, tag, text);
}
