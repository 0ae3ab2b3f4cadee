/*
 * Turns a status code into its fixed text by indexing a constant table. Codes past the table's end
 * get the same text as the unused slot inside it, so callers receive a printable string for every
 * value.
 */
#include "core/general/status.h"

namespace velmorra {
namespace {

constexpr const char kInvalidErrorCode[] = "invalid error code";

// Indexed by code; 19 has no text of its own.
constexpr const char* kStatusTexts[] = {
    "none",
    "file not found",
    "file exists",
    "io error",
    "read error",
    "write error",
    "unsupported encoder",
    "command line error",
    "unsupported use",
    "key not found",
    "invalid value type",
    "requires unique id",
    "requires different ids",
    "subject id not found",
    "object id not found",
    "requires self similarity matrix",
    "requires query target similarity matrix",
    "matrix not current",
    "inconsistent image dimensions",
    kInvalidErrorCode,
    "recognition jobs cannot be different",
    "invalid cluster list",
    "landmark pose determination required",
    "already has landmarks",
    "callback error",
    "mismatched galleries",
    "requires gallery",
    "invalid gallery",
    "gallery version",
    "similarity matrix version",
    "query gallery version",
    "target gallery version",
    "query gallery not found",
    "target gallery not found",
    "invalid similarity matrix",
    "attaching query gallery",
    "attaching target gallery",
    "requires different galleries",
    "invalid query gallery",
    "invalid target gallery",
    "invalid clustering aggressiveness",
    "invalid number of objects",
    "sqlite error",
    "transaction mismatch",
    "track id not found",
    "object is not recognizable",
};

// Derived from the array, so the lookup bound follows the table.
constexpr Status kNumStatusTexts = sizeof(kStatusTexts) / sizeof(kStatusTexts[0]);
// Catches an added or dropped entry, which would shift later texts, but not two entries that were
// swapped.
static_assert(kNumStatusTexts == 46, "codes 0 to 45");

}  // namespace

// Status is unsigned, so one comparison is enough: -1 converted to Status is 4294967295 and fails
// it.
const char* ErrorCodeToString(Status code) {
  return code < kNumStatusTexts ? kStatusTexts[code] : kInvalidErrorCode;
}

}  // namespace velmorra
