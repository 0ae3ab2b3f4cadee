// The load-time checks that make a pose model safe for pose determination
// and the landmark-yaw estimate: each row breaks one rule in otherwise
// stock job files.
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/detection/models/detection_model_manager.h"
#include "core/detection/models/pose_model.h"
#include "core/general/drovane_support/fileutils.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/detection_job_writer.h"
#include "testing/detection_model_writer.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace velmorra {
namespace {

using ::testing::MatchesRegex;
using testing::JobModelFiles;
using testing::LogCapture;
using testing::LogLinePattern;
using testing::MemoryModelFileAccess;
using testing::PoseModelDescription;
using testing::TempDir;

// Infinity has two roles here: as a regression's max_value or min_value it is accepted, while in
// an offset that is read it is refused.
constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// One row is a job, a single change to its stock pose model and the outcome. spoil edits the
// description before it is serialized, so the fault reaches the loader through the file's own
// bytes.
struct PoseModelRow {
  const char* name;
  int32_t job;
  std::function<void(PoseModelDescription*)> spoil;
  // The one error line, from `file`; empty for a model that loads.
  std::string file;
  // The loop takes this field alone as the sign for which outcome to check.
  std::string line;
};

// Runs each row through a full load of its job. The expected file tells which stage refuses:
// pose_model.cc for regression indices and parameter counts, detection_model_manager.cc for rules
// on detector names, their yaw and roll tags and the offsets.
TEST(PoseModelJobChecksTest, EachBrokenRuleRefusesTheJob) {
  const std::string manager = "detection_model_manager.cc";
  const std::string reader = "pose_model.cc";
  const PoseModelRow rows[] = {
      {"stock_with_unbounded_regressions", 2,
       [](PoseModelDescription* pose) {
         // The highest indices that pass: 14 is the last of job 2's 15 detectors, and 4 below is
         // the last of the five yaw sectors. One numerator index needs the one parameter given
         // here.
         pose->face_yaw_regression.numerator_indices = {14};
         pose->face_yaw_regression.parameters = {1.0f};
         pose->face_yaw_regression.max_value = kInfinity;
         pose->face_yaw_regression.min_value = -kInfinity;
         pose->landmark_yaw_regression.constant_indices = {4};
       },
       "", ""},
      {"offsets_that_are_never_read", 8,
       [](PoseModelDescription* pose) {
         // Detector 0 moves towards 1, the frontal and its sector's
         // upright detector, never towards 2.
         pose->positional_offsets_x[0][2] = kNaN;
         pose->scale_offsets[0][2] = 0.0f;
       },
       "", ""},
      {"face_yaw_index_beyond_the_detectors", 2,
       [](PoseModelDescription* pose) {
         // One past the end, since 15 detectors are numbered 0 to 14. A parameter is given for it,
         // so the index rule is the one that fails.
         pose->face_yaw_regression.numerator_indices = {15};
         pose->face_yaw_regression.parameters = {1.0f};
       },
       reader,
       "Invalid pose model pose-y-r.5: face_yaw_regression: an index outside "
       "its input"},
      {"face_roll_negative_index", 7,
       [](PoseModelDescription* pose) {
         pose->face_roll_regression.constant_indices = {-1};
       },
       reader,
       "Invalid pose model pose-y-r.8.1: face_roll_regression: an index "
       "outside its input"},
      {"landmark_yaw_index_beyond_the_sectors", 3,
       [](PoseModelDescription* pose) {
         // This regression is indexed by yaw sector and not by detector, so 5 is too large
         // whatever the number of detectors, while the first row's 4 passes.
         pose->landmark_yaw_regression.denominator_indices = {5};
         pose->landmark_yaw_regression.parameters = {1.0f};
       },
       reader,
       "Invalid pose model pose-r.1: landmark_yaw_regression: an index "
       "outside its input"},
      {"too_few_parameters", 8,
       [](PoseModelDescription* pose) {
         // Two numerator indices and one denominator index need 2 + 1 = 3 parameters, and two are
         // given. The indices 0 to 2 suit the job's three detectors, so the count is what fails.
         pose->face_yaw_regression.numerator_indices = {0, 1};
         pose->face_yaw_regression.denominator_indices = {2};
         pose->face_yaw_regression.parameters = {1.0f, 1.0f};
       },
       reader,
       "Invalid pose model pose-r.8.1: face_yaw_regression: fewer parameters "
       "than numerator and denominator indices"},
      {"no_yaw_tag", 2,
       [](PoseModelDescription* pose) {
         // The new name also differs from the job's model name, yet the expected line speaks of
         // the tag: tags are judged before the names are compared with the job's.
         pose->detectors[0].name = "head-yx90-yi45-p0-pi45-rp30-ri30";
       },
       manager,
       "Invalid detection job 2: pose model pose-y-r.5: detector "
       "head-yx90-yi45-p0-pi45-rp30-ri30.5-wmd without a yaw tag"},
      {"name_too_short_for_a_tag", 8,
       [](PoseModelDescription* pose) {
         // Joined with its suffix this becomes head.y-wmd, which has a y at offset 5, just where
         // head-yp90 has one, but no yaw value after it.
         pose->detectors[2] = {"head", "y"};
       },
       manager,
       "Invalid detection job 8: pose model pose-r.8.1: detector head.y-wmd "
       "without a yaw tag"},
      {"sector_without_upright_detector", 2,
       [](PoseModelDescription* pose) {
         // rp0 does not count as upright, so sector 4 loses its r0 detector. The error names the
         // rp30 detector that is left without an upright, not the one changed here.
         pose->detectors[1].name = "head-yp90-yi45-p0-pi45-rp0-ri30";
       },
       manager,
       "Invalid detection job 2: pose model pose-y-r.5: detector "
       "head-yp90-yi45-p0-pi45-rp30-ri30.5-wmd in sector 4 without an "
       "upright detector"},
      {"roll_model_with_upright_yp45", 3,
       [](PoseModelDescription* pose) {
         pose->detectors[0] = {"head-yp45-yi45-p0-pi45-r0-ri30", "5"};
       },
       manager,
       "Invalid detection job 3: pose model pose-r.1: upright detector in "
       "sector 3 of a roll model"},
      {"yaw_model_without_sector_0", 7,
       [](PoseModelDescription* pose) {
         // Copies detectors 9 to 11 over the last three, among them the upright yn90 one. The
         // count stays at 15, so the length of the list is not what is refused.
         for (size_t i = 12; i < 15; ++i) pose->detectors[i] = pose->detectors[i - 3];
       },
       manager,
       "Invalid detection job 7: pose model pose-y-r.8.1: no upright detector "
       "in sector 0 of a yaw model"},
      {"detectors_out_of_job_order", 2,
       [](PoseModelDescription* pose) {
         // The names stay the same and just two positions change. Order matters because the offset
         // tables and the face regressions address detectors by index.
         std::swap(pose->detectors[0], pose->detectors[2]);
       },
       manager,
       "Invalid detection job 2: pose model pose-y-r.5: detector names other "
       "than the job's model names"},
      {"fewer_detectors_than_models", 8,
       [](PoseModelDescription* pose) { pose->detectors.pop_back(); },
       manager,
       "Invalid detection job 8: pose model pose-r.8.1: detector names other "
       "than the job's model names"},
      {"positional_offsets_of_one_row", 2,
       [](PoseModelDescription* pose) {
         // The y table keeps its full size. The reader accepts that, as it cuts y to the ranges of
         // x, so the missing rows come to light in the manager.
         pose->positional_offsets_x.resize(1);
       },
       manager,
       "Invalid detection job 2: pose model pose-y-r.5: offset tables "
       "smaller than 15 x 15"},
      {"scale_offsets_too_narrow", 8,
       [](PoseModelDescription* pose) {
         // Leaves 3 rows of 2 entries: a table of the right height is still refused for its width.
         for (std::vector<float>& row : pose->scale_offsets) row.pop_back();
       },
       manager,
       "Invalid detection job 8: pose model pose-r.8.1: offset tables "
       "smaller than 3 x 3"},
      {"positional_offset_nan", 8,
       [](PoseModelDescription* pose) {
         // The row is the moving detector and the column the one it moves towards, so (2, 1) is
         // read when detector 2 moves towards the upright detector 1.
         pose->positional_offsets_x[2][1] = kNaN;
       },
       manager,
       "Invalid detection job 8: pose model pose-r.8.1: positional offset "
       "(2, 1) not finite"},
      {"positional_offset_towards_sector_upright_infinite", 2,
       [](PoseModelDescription* pose) {
         // Detector 0 (yp90) reads its pair with 7 (frontal upright), then
         // with 1 (its sector's upright).
         pose->positional_offsets_y[0][1] = kInfinity;
       },
       manager,
       "Invalid detection job 2: pose model pose-y-r.5: positional offset "
       "(0, 1) not finite"},
      {"scale_offset_zero", 8,
       [](PoseModelDescription* pose) { pose->scale_offsets[0][1] = 0.0f; },
       manager,
       "Invalid detection job 8: pose model pose-r.8.1: scale offset (0, 1) "
       "not finite and above 0"},
      {"scale_offset_negative", 3,
       [](PoseModelDescription* pose) { pose->scale_offsets[1][1] = -1.0f; },
       manager,
       "Invalid detection job 3: pose model pose-r.1: scale offset (1, 1) "
       "not finite and above 0"},
      {"scale_offset_infinite", 7,
       [](PoseModelDescription* pose) {
         // An entry on the diagonal is checked too, here detector 10 with itself. Infinity is
         // above 0, so the finite half of the rule refuses it.
         pose->scale_offsets[10][10] = kInfinity;
       },
       manager,
       "Invalid detection job 7: pose model pose-y-r.8.1: scale offset (10, "
       "10) not finite and above 0"},
  };
  for (const PoseModelRow& row : rows) {
    SCOPED_TRACE(row.name);
    PoseModelDescription pose =
        testing::StockPoseModel(PoseModelNameForJob(row.job));
    row.spoil(&pose);
    TempDir dir;
    MemoryModelFileAccess access(dir.path());
    JobModelFiles files;
    files.pose_model = PoseModelMessage(pose);
    // The job's files are written to disk and then copied into the in-memory access under the same
    // paths, which is where the manager reads them.
    for (const std::string& path :
         WriteJobModelFiles(dir.path(), row.job, files)) {
      std::string bytes;
      ASSERT_TRUE(ReadFileToString(path, &bytes));
      access.AddFile(path, bytes);
    }
    DetectionModelManager models(&access);
    DetectionModelList list;
    LogCapture log;
    const Status status = models.Initialize(row.job, &list);
    // A row that loads must also log nothing, so even a harmless message about an unread offset
    // would fail it.
    if (row.line.empty()) {
      EXPECT_EQ(status, kNoError);
      EXPECT_TRUE(log.texts().empty());
      EXPECT_EQ(list.job(), row.job);
      continue;
    }
    EXPECT_EQ(status, kReadError);
    // One line names the fault; what follows are the manager's status
    // lines.
    const std::vector<std::string> texts = log.texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_THAT(texts[0], MatchesRegex(LogLinePattern(row.file, row.line)));
    // Starts at 1 because the fault was matched above; a second fault line would not match the
    // status pattern.
    for (size_t i = 1; i < texts.size(); ++i) {
      EXPECT_THAT(texts[i], MatchesRegex(LogLinePattern(
                                manager, ErrorCodeToString(kReadError))));
    }
    // A refused job leaves the list empty, with nothing half loaded for a caller to pick up.
    EXPECT_EQ(list.job(), 0);
    EXPECT_EQ(list.models().size(), 0u);
    EXPECT_EQ(list.pose_model(), nullptr);
  }
}

// One manager serves both loads and their order matters: job 15 puts the pose model into the
// cache, so job 7 meets a model that was accepted once and must still apply its own rules to it.
TEST(PoseModelJobChecksTest, LandmarkJobsNeedOnlyTheLandmarkYawRegression) {
  // The landmark jobs read only the landmark-yaw regression of the face
  // detectors' pose model; its offsets and detectors are the face jobs'
  // concern.
  PoseModelDescription pose = testing::StockPoseModel("pose-y-r.8.1");
  // Too small for 15 detectors, and the zero scale would break a second rule. The line expected
  // for job 7 shows that the size is checked first, before an element could be indexed outside its
  // table.
  pose.positional_offsets_x = {{0.0f}};
  pose.positional_offsets_y = {{0.0f}};
  pose.scale_offsets = {{0.0f}};
  TempDir dir;
  MemoryModelFileAccess access(dir.path());
  JobModelFiles files;
  files.pose_model = PoseModelMessage(pose);
  for (int32_t job : {15, 7}) {
    for (const std::string& path : WriteJobModelFiles(dir.path(), job, files)) {
      std::string bytes;
      ASSERT_TRUE(ReadFileToString(path, &bytes));
      access.AddFile(path, bytes);
    }
  }
  DetectionModelManager models(&access);
  DetectionModelList list;
  EXPECT_EQ(models.Initialize(15, &list), kNoError);
  EXPECT_NE(list.pose_model(), nullptr);
  // The same cached model cannot group job 7's faces.
  DetectionModelList faces;
  // Begins after the first load. ElementsAre allows exactly one line, so this refusal comes
  // without the status lines that the table test permits.
  LogCapture log;
  EXPECT_EQ(models.Initialize(7, &faces), kReadError);
  EXPECT_THAT(log.texts(),
              ::testing::ElementsAre(MatchesRegex(LogLinePattern(
                  "detection_model_manager.cc",
                  "Invalid detection job 7: pose model pose-y-r.8.1: offset "
                  "tables smaller than 15 x 15"))));
}

}  // namespace
}  // namespace velmorra
