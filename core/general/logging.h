// Log lines and fatal checks.
//
// Every line is "<base name of the source file>:<line>] <text>", sent to the
// platform log in one record with the tag "velmorra". LOG(INFO), LOG(WARNING)
// and LOG(ERROR) write at priorities 4, 5 and 6 and return; LOG(FATAL) writes
// at priority 7 and ends the process with exit status 1. Checks are active in
// every build:
//
//   CHECK(buf_->contents)        "Check failed: buf_->contents"
//   CHECK_LT(input, kOffsetLimit) "Check failed: input<kOffsetLimit 4096<2048"
//   LOG(FATAL) << ": action_ is " << action_;   (value report)
//   LOG(FATAL) << ": tried to use JPEG with JPEG disabled";
//
// Text streamed after a check follows its own text with no separator. Values
// print with the stream's default formatting (six significant digits for
// floating point); byte-sized integers print as numbers.
#ifndef CORE_GENERAL_LOGGING_H_
#define CORE_GENERAL_LOGGING_H_

#include <memory>
#include <sstream>
#include <string>
#include <type_traits>

namespace velmorra {

enum LogPriority {
  kLogPriorityINFO = 4,
  kLogPriorityWARNING = 5,
  kLogPriorityERROR = 6,
  kLogPriorityFATAL = 7,
};

// The tag of every record.
extern const char kLogTag[];

// One non-fatal line; the record is written when the message is destroyed,
// at the end of the statement that made it.
class LogMessage {
 public:
  LogMessage(int priority, const char* file, int line);
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  std::ostream& stream() { return stream_; }

 private:
  int priority_;
  std::ostringstream stream_;
};

// One fatal line. Finish() writes it at priority 7 and exits with status 1;
// the destructor calls Finish(), so a LOG(FATAL) statement never returns.
class FatalLogMessage {
 public:
  FatalLogMessage(const char* file, int line);
  [[noreturn]] ~FatalLogMessage();
  FatalLogMessage(const FatalLogMessage&) = delete;
  FatalLogMessage& operator=(const FatalLogMessage&) = delete;

  std::ostream& stream() { return stream_; }

  // Safe on any thread while others run: the exit skips static destructors,
  // so it cannot hang on a lock or crash in a half-destroyed object.
  [[noreturn]] void Finish();

 private:
  std::ostringstream stream_;
};

// Writes the prefix "<base name>:<line>] " for `file` and `line`.
void AppendLogPrefix(std::ostream& stream, const char* file, int line);

namespace logging_internal {

// Lets a stream expression stand where a void expression is needed.
struct Voidify {
  void operator&(std::ostream&) {}
};

// Byte-sized integers print as numbers, not characters.
template <typename T>
inline auto Loggable(const T& value) {
  if constexpr (std::is_integral_v<T> && sizeof(T) == 1 &&
                !std::is_same_v<T, bool>) {
    return static_cast<int>(value);
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<std::underlying_type_t<T>>(value);
  } else {
    return static_cast<const T&>(value);
  }
}

template <typename A, typename B>
std::unique_ptr<std::string> MakeCheckOpText(const A& a, const B& b,
                                             const char* op,
                                             const char* expression) {
  std::ostringstream text;
  text << "Check failed: " << expression << " " << Loggable(a) << op
       << Loggable(b);
  return std::make_unique<std::string>(text.str());
}

#define VELMORRA_DEFINE_CHECK_OP(name, op)                                  \
  template <typename A, typename B>                                         \
  inline std::unique_ptr<std::string> Check##name(const A& a, const B& b,   \
                                                  const char* expression) { \
    if (a op b) return nullptr;                                             \
    return MakeCheckOpText(a, b, #op, expression);                          \
  }
VELMORRA_DEFINE_CHECK_OP(EQ, ==)
VELMORRA_DEFINE_CHECK_OP(NE, !=)
VELMORRA_DEFINE_CHECK_OP(LT, <)
VELMORRA_DEFINE_CHECK_OP(GT, >)
VELMORRA_DEFINE_CHECK_OP(LE, <=)
VELMORRA_DEFINE_CHECK_OP(GE, >=)
#undef VELMORRA_DEFINE_CHECK_OP

}  // namespace logging_internal
}  // namespace velmorra

#define VELMORRA_LOG_INFO \
  ::velmorra::LogMessage(::velmorra::kLogPriorityINFO, __FILE__, __LINE__)
#define VELMORRA_LOG_WARNING \
  ::velmorra::LogMessage(::velmorra::kLogPriorityWARNING, __FILE__, __LINE__)
#define VELMORRA_LOG_ERROR \
  ::velmorra::LogMessage(::velmorra::kLogPriorityERROR, __FILE__, __LINE__)
#define VELMORRA_LOG_FATAL ::velmorra::FatalLogMessage(__FILE__, __LINE__)

#define LOG(severity) VELMORRA_LOG_##severity.stream()

#define CHECK(condition)                                  \
  (condition) ? (void)0                                   \
              : ::velmorra::logging_internal::Voidify() & \
                    LOG(FATAL) << "Check failed: " #condition

#define VELMORRA_CHECK_OP(name, op, a, b)                                  \
  while (std::unique_ptr<std::string> velmorra_check_text =                \
             ::velmorra::logging_internal::Check##name((a), (b), #a #op #b)) \
  LOG(FATAL) << *velmorra_check_text

#define CHECK_EQ(a, b) VELMORRA_CHECK_OP(EQ, ==, a, b)
#define CHECK_NE(a, b) VELMORRA_CHECK_OP(NE, !=, a, b)
#define CHECK_LT(a, b) VELMORRA_CHECK_OP(LT, <, a, b)
#define CHECK_GT(a, b) VELMORRA_CHECK_OP(GT, >, a, b)
#define CHECK_LE(a, b) VELMORRA_CHECK_OP(LE, <=, a, b)
#define CHECK_GE(a, b) VELMORRA_CHECK_OP(GE, >=, a, b)

#endif  // CORE_GENERAL_LOGGING_H_
