// The checks the front end makes before any work: JNI arguments, tuning
// values; the enrolment-session limit they imply; and the match decision.
#include <cmath>
#include <cstdint>
#include <iterator>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "libraries/ZentharoLibrary/jni/lockscreen.h"
#include "testing/log_capture.h"

namespace velmorra {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using testing::LogCapture;
using testing::LogLinePattern;

// Runs tables of inputs through the front end's argument, tuning and match checks, with no engine,
// model or image behind them. Arrays are stood for by a presence flag and a length, so sizes that
// could not be allocated can still be claimed. CheckLockscreenConfig both judges the record and
// rewrites its thread count, so its test compares the record after the call as well as the result.
// Rows share no state: the config and the log capture are built anew inside the loops.
constexpr JavaArrayArgument kNull{false, 0};
// The shortest output array the checks accept, used wherever a row is about something else.
constexpr JavaArrayArgument kOne{true, 1};

// A non-null array of any claimed length; 64 bits let rows pass INT64_MAX or -1.
JavaArrayArgument Array(int64_t length) { return JavaArrayArgument{true, length}; }

TEST(LockscreenArgumentsTest, FramesAndOutputArrays) {
  struct Case {
    const char* name;
    JavaArrayArgument frame;
    int32_t width;
    int32_t height;
    JavaArrayArgument score;
    JavaArrayArgument confidence;
    // Comparing needs a valid frame and two usable outputs, so a row may be true here and false in
    // compare_valid, but not the reverse.
    bool frame_valid;
    bool compare_valid;
  };
  // One luma byte per pixel: 307200. The length is a lower bound, so 460800 with chroma passes and
  // 307199 fails.
  const int64_t kVga = 640 * 480;
  // Oversized rows claim more bytes than they need, so only the dimensions can refuse them: 16384
  // x 2049 is 33570816 pixels, above 2^25, yet its array claims 2^26. The sides need their own
  // sign check, since -640 x -480 multiplies to a valid-looking 307200. 46341 squared is
  // 2147488281, which no longer fits in int32_t.
  const Case kCases[] = {
      {"a VGA frame", Array(kVga), 640, 480, kOne, kOne, true, true},
      {"chroma planes after the luma plane", Array(kVga * 3 / 2), 640, 480,
       kOne, Array(3), true, true},
      {"null frame", kNull, 640, 480, kOne, kOne, false, false},
      {"empty frame array", Array(0), 640, 480, kOne, kOne, false, false},
      {"short frame array", Array(kVga - 1), 640, 480, kOne, kOne, false,
       false},
      {"null score", Array(kVga), 640, 480, kNull, kOne, true, false},
      {"empty score", Array(kVga), 640, 480, Array(0), kOne, true, false},
      {"null confidence", Array(kVga), 640, 480, kOne, kNull, true, false},
      {"empty confidence", Array(kVga), 640, 480, kOne, Array(0), true, false},
      {"width 0", Array(kVga), 0, 480, kOne, kOne, false, false},
      {"height 0", Array(kVga), 640, 0, kOne, kOne, false, false},
      {"width -1", Array(kVga), -1, 480, kOne, kOne, false, false},
      {"width -6", Array(kVga), -6, 480, kOne, kOne, false, false},
      {"both sides negative", Array(kVga), -640, -480, kOne, kOne, false,
       false},
      {"1 x 1", Array(1), 1, 1, kOne, kOne, true, true},
      {"16384 x 1", Array(16384), 16384, 1, kOne, kOne, true, true},
      {"16385 x 1", Array(16385), 16385, 1, kOne, kOne, false, false},
      {"1 x 16385", Array(16385), 1, 16385, kOne, kOne, false, false},
      {"16384 x 2048: 2^25 pixels", Array(int64_t{1} << 25), 16384, 2048,
       kOne, kOne, true, true},
      {"16384 x 2049", Array(int64_t{1} << 26), 16384, 2049, kOne, kOne,
       false, false},
      {"46341 x 46341 (overflows 32 bits)", Array(INT64_MAX), 46341, 46341,
       kOne, kOne, false, false},
      {"2^31-1 x 2", Array(INT64_MAX), INT32_MAX, 2, kOne, kOne, false, false},
      {"2^31-1 x 2^31-1", Array(INT64_MAX), INT32_MAX, INT32_MAX, kOne, kOne,
       false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsValidFrameArgument(c.frame, c.width, c.height), c.frame_valid);
    EXPECT_EQ(AreValidCompareArguments(c.frame, c.width, c.height, c.score,
                                       c.confidence),
              c.compare_valid);
  }
}

TEST(LockscreenArgumentsTest, StatisticsArrays) {
  struct Case {
    JavaArrayArgument count, mean, var;
    bool valid;
  };
  // Longer arrays pass; after the two valid rows, one array at a time is null or empty, so a check
  // that skips one of the three fails here.
  const Case kCases[] = {
      {kOne, kOne, kOne, true},        {Array(5), kOne, Array(2), true},
      {kNull, kOne, kOne, false},      {kOne, kNull, kOne, false},
      {kOne, kOne, kNull, false},      {Array(0), kOne, kOne, false},
      {kOne, Array(0), kOne, false},   {kOne, kOne, Array(0), false},
  };
  // These rows have no names, so the trace gives the index: 2 is the null count, 7 the empty var.
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(i);
    const Case& c = kCases[i];
    EXPECT_EQ(AreValidStatisticsArguments(c.count, c.mean, c.var), c.valid);
  }
  // A present array with a negative length is refused too, so comparing the length with zero for
  // inequality would not be enough.
  EXPECT_FALSE(IsValidOutputArgument(Array(-1)));
}

TEST(LockscreenConfigTest, TuningChecks) {
  struct Case {
    const char* name;
    int32_t min_image_width;
    int32_t min_image_height;
    int32_t num_threads;
    bool accepted;
    int32_t threads_after;
    // Text expected in the log, or nullptr when the call must log nothing.
    const char* line;
  };
  // 2^30 - 1 is the largest size that can be doubled in int32_t, giving 2147483646; a setup
  // context doubles both minimum sizes.
  const int32_t kMaxSide = (1 << 30) - 1;
  // Sizes are judged before threads: a refused size leaves a thread count of 0 at 0, while an
  // accepted record has it clamped silently to 1..64, so 0 becomes 1 and 65 becomes 64.
  const Case kCases[] = {
      {"the defaults", 120, 160, 1, true, 1, nullptr},
      {"minimum sizes 0", 0, 0, 4, true, 4, nullptr},
      {"largest minimum sizes", kMaxSide, kMaxSide, 4, true, 4, nullptr},
      {"width above", kMaxSide + 1, 160, 4, false, 4,
       "min_image_width is 1073741824"},
      {"height above", 120, INT32_MAX, 4, false, 4,
       "min_image_height is 2147483647"},
      {"negative width", -1, 160, 4, false, 4, "min_image_width is -1"},
      {"negative height", 120, INT32_MIN, 4, false, 4,
       "min_image_height is -2147483648"},
      {"a refused size leaves the thread count", -1, 160, 0, false, 0,
       "min_image_width is -1"},
      {"threads 0", 120, 160, 0, true, 1, nullptr},
      {"threads negative", 120, 160, INT32_MIN, true, 1, nullptr},
      {"threads 64", 120, 160, 64, true, 64, nullptr},
      {"threads 65", 120, 160, 65, true, 64, nullptr},
      {"threads largest", 120, 160, INT32_MAX, true, 64, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LockscreenConfig config;
    config.min_image_width = c.min_image_width;
    config.min_image_height = c.min_image_height;
    config.num_threads = c.num_threads;
    // Negative values show that these two fields neither cause a refusal nor get clamped.
    config.min_face_size = -9;
    config.max_gallery_size = -3;
    LogCapture log;
    EXPECT_EQ(CheckLockscreenConfig(&config), c.accepted);
    EXPECT_EQ(config.num_threads, c.threads_after);
    EXPECT_EQ(config.min_image_width, c.min_image_width);
    EXPECT_EQ(config.min_image_height, c.min_image_height);
    // Passed on as they stand.
    EXPECT_EQ(config.min_face_size, -9);
    EXPECT_EQ(config.max_gallery_size, -3);
    if (c.line == nullptr) {
      EXPECT_THAT(log.texts(), IsEmpty());
    } else {
      // ElementsAre with one matcher demands exactly one logged line, so a second message would
      // fail the row.
      EXPECT_THAT(log.texts(), ElementsAre(MatchesRegex(
                                   LogLinePattern("lockscreen.cc", c.line))));
    }
  }
}

TEST(LockscreenConfigTest, RecordDefaults) {
  const LockscreenConfig config;
  EXPECT_EQ(config.model_directory, "models");
  EXPECT_EQ(config.detection_threshold, 2.0f);
  EXPECT_EQ(config.recognition_threshold, 2.2f);
  EXPECT_EQ(config.min_face_size, 4);
  EXPECT_EQ(config.min_eye_distance, 25.0f);
  EXPECT_EQ(config.max_enroll_images, 10);
  EXPECT_EQ(config.max_gallery_size, 20);
  EXPECT_EQ(config.num_threads, 1);
  EXPECT_EQ(config.min_image_width, 120);
  EXPECT_EQ(config.min_image_height, 160);
  EXPECT_EQ(config.black_screen_threshold, 15);
}

TEST(LockscreenConfigTest, MaxEnrollmentSessions) {
  // The result is not monotonic: 4 gives 3 but 5 gives 2, and 16 gives 5 but 17 gives 4. Simply
  // rounding the square root up, down or to nearest breaks some row. Negative sizes give 1.
  const struct {
    int32_t max_gallery_size;
    int32_t sessions;
  } kCases[] = {{0, 1},   {1, 2},   {4, 3},   {5, 2},  {10, 3},
                {16, 5},  {17, 4},  {20, 5},  {25, 6}, {-7, 1},
                {INT32_MIN, 1},     {INT32_MAX, 46341}};
  for (const auto& c : kCases) {
    EXPECT_EQ(MaxEnrollmentSessions(c.max_gallery_size), c.sessions)
        << c.max_gallery_size;
  }
}

TEST(LockscreenMatchTest, StrictlyAboveTheThresholdRaisedAtTheSessionLimit) {
  struct Case {
    const char* name;
    float score;
    int32_t gallery_n;
    int32_t decision;
    const char* threshold;
  };
  // Decision 0 is a match, 2 is none. The limit passed below is 5, so a gallery_n of 4 keeps 2.2
  // while 5 and 6 raise it; 2.5 would match at 4 but fails at 6. NaN fails because any ordered
  // comparison with it is false; a test written as "not at or below the threshold" would let it
  // match.
  const Case kCases[] = {
      {"above", 2.21f, 4, 0, "2.2"},
      {"equal is no match", 2.2f, 4, 2, "2.2"},
      {"below", -3.4028235e38f, 0, 2, "2.2"},
      // 2.2 x 1.3 is 2.86 in single precision.
      {"at the limit, 2.86 is no match", 2.86f, 5, 2, "2.86"},
      {"at the limit, just above 2.86", 2.8600003f, 5, 0, "2.86"},
      {"past the limit", 2.5f, 6, 2, "2.86"},
      {"NaN never matches", std::nanf(""), 0, 2, "2.2"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_EQ(DecideMatch(c.score, 2.2f, c.gallery_n, 5), c.decision);
    // The threshold in force is logged once per decision, whether or not the score matches.
    EXPECT_THAT(log.texts(),
                ElementsAre(MatchesRegex(LogLinePattern(
                    "lockscreen.cc",
                    std::string("Using threshold of ") + c.threshold))));
  }
  // The rows at the limit rely on this exact equality; were the product rounded differently, 2.86f
  // would no longer sit right on the threshold.
  EXPECT_EQ(2.2f * 1.3f, 2.86f);
}

}  // namespace
}  // namespace velmorra
