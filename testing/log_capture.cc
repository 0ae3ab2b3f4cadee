/*
 * Routes log records into one vector shared by the whole process. The constructor makes the vector
 * before it installs CaptureRecord as the sink, and the destructor puts the previous sink back
 * before it frees the vector. Appending, copying and clearing all take g_mutex.
 */
#include "testing/log_capture.h"

#include <mutex>

namespace velmorra {
namespace testing {
namespace {

std::mutex g_mutex;
std::vector<LogRecord>* g_records = nullptr;

void CaptureRecord(int priority, const char* tag, const char* text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_records != nullptr) g_records->push_back({priority, tag, text});
}

std::string EscapeRegex(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) {
      escaped += '\\';
    }
    escaped += c;
  }
  return escaped;
}

}  // namespace

LogCapture::LogCapture() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_records = new std::vector<LogRecord>();
  }
  previous_ = drovane_support::SetLogSink(CaptureRecord);
}

LogCapture::~LogCapture() {
  drovane_support::SetLogSink(previous_);
  std::lock_guard<std::mutex> lock(g_mutex);
  delete g_records;
  g_records = nullptr;
}

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return *g_records;
}

std::vector<std::string> LogCapture::texts() const {
  std::vector<std::string> texts;
  // records() takes the lock and returns a copy. Holding g_mutex here as well would deadlock,
  // since std::mutex is not recursive.
  for (const LogRecord& record : records()) texts.push_back(record.text);
  return texts;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_records->clear();
}

std::string LogLinePattern(const std::string& base_name,
                           const std::string& text) {
  // For "log.cc" and "n=1" the pattern is log\.cc:[0-9]+\] n=1.
  return EscapeRegex(base_name) + ":[0-9]+\\] " + EscapeRegex(text);
}

}  // namespace testing
}  // namespace velmorra
