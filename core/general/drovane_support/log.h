// The platform log. On the phone the engine's lines go to the system log
// through __drovane_log_write(priority, tag, text); on other machines this
// layer stands in for it: by default each record becomes one line on
// standard error, "<priority> <tag>: <text>", written with a single write so
// that lines of different threads never mix.
//
// Tests can redirect the records to a sink of their own and see priority,
// tag and text exactly as the engine wrote them.
#ifndef CORE_GENERAL_DROVANE_SUPPORT_LOG_H_
#define CORE_GENERAL_DROVANE_SUPPORT_LOG_H_

extern "C" {
// Returns the number of bytes written, or a negative value on failure; the
// engine never looks at the result.
int __drovane_log_write(int priority, const char* tag, const char* text);
}

namespace velmorra {
namespace drovane_support {

// Receives every record in place of the default sink. Called on the logging
// thread; must be thread-safe when the engine logs from several threads.
using LogSink = void (*)(int priority, const char* tag, const char* text);

// Installs `sink` (null restores standard error) and returns the previous
// one. The swap itself is atomic.
LogSink SetLogSink(LogSink sink);

}  // namespace drovane_support
}  // namespace velmorra

#endif  // CORE_GENERAL_DROVANE_SUPPORT_LOG_H_
