// The JNI front end of com.drovane.zentharo.ZentharoUtil. The exports come
// with the front end; until then the library carries the engine only.
#include "core/general/status.h"

namespace velmorra {
namespace {

// Keeps the engine linked into the shared library.
[[maybe_unused]] const char* const kLinkedEngine = ErrorCodeToString(kNoError);

}  // namespace
}  // namespace velmorra
