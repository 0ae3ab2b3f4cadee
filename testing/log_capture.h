// Captures the engine's log records for the lifetime of the object, so that
// tests can compare priority, tag and text byte for byte. Records from any
// thread are kept, in the order they arrive. One capture at a time.
#ifndef TESTING_LOG_CAPTURE_H_
#define TESTING_LOG_CAPTURE_H_

#include <string>
#include <vector>

#include "core/general/drovane_support/log.h"

namespace velmorra {
namespace testing {

struct LogRecord {
  int priority;
  std::string tag;
  std::string text;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // The texts only.
  std::vector<std::string> texts() const;
  void Clear();

 private:
  drovane_support::LogSink previous_;
};

// "<base name>:<number>] <text>" with any line number: a regular expression
// (for ::testing::MatchesRegex) that matches a line of `base_name` whose
// text is exactly `text`.
std::string LogLinePattern(const std::string& base_name,
                           const std::string& text);

}  // namespace testing
}  // namespace velmorra

#endif  // TESTING_LOG_CAPTURE_H_
