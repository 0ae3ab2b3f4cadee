/*
 * Pins the numbering and wording of the status codes. One test compares every text with a separate
 * copy of the table, another tries codes that have no text, and the last ties a few named
 * constants to their numbers.
 */
#include "core/general/status.h"

#include <string>

#include "gtest/gtest.h"

namespace velmorra {
namespace {

TEST(ErrorCodeToStringTest, EveryCodeHasItsText) {
  // Written out again rather than shared with the implementation, so an accidental edit there
  // fails here. Position is the code, hence the filler at index 19.
  const char* const kTexts[] = {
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
      "invalid error code",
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
  // The bound matches the last of the 46 entries; raising it alone would read past the array.
  for (Status code = 0; code <= 45; ++code) {
    EXPECT_EQ(std::string(ErrorCodeToString(code)), kTexts[code]) << code;
  }
}

TEST(ErrorCodeToStringTest, CodesWithoutTextReadInvalid) {
  // 19 is the gap inside the table and 46 the first code beyond it; the last two entries are the
  // same value, 4294967295.
  for (Status code : {Status{19}, Status{46}, Status{1000}, Status{0xffffffffu},
                      static_cast<Status>(-1)}) {
    EXPECT_EQ(std::string(ErrorCodeToString(code)), "invalid error code")
        << code;
  }
}

// 20 comes right after the gap, so it would show a constant list that closed up over 19.
TEST(ErrorCodeToStringTest, NamedConstantsMatchTheNumbering) {
  EXPECT_EQ(kReadError, 4u);
  EXPECT_EQ(kWriteError, 5u);
  EXPECT_EQ(kKeyNotFound, 9u);
  EXPECT_EQ(kInvalidValueType, 10u);
  EXPECT_EQ(kRecognitionJobsCannotBeDifferent, 20u);
  EXPECT_EQ(kObjectIsNotRecognizable, 45u);
}

}  // namespace
}  // namespace velmorra
