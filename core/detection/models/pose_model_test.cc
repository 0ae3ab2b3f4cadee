/*
 * Checks how a serialized pose model becomes a PoseModel and how a bad one is refused. The fixture
 * stores a message in memory under the path that ReadPoseModel looks up, so its tests run from a
 * description through PoseModelMessage and the bytes to the model. Other tests read real files
 * from a temporary directory or use a model built by hand. A refused read must give kReadError and
 * leave the caller's model as it was.
 */
#include "core/detection/models/pose_model.h"

#include <functional>
#include <string>

#include "core/detection/models/pose_model_meta_data.pb.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/detection_job_writer.h"
#include "testing/detection_model_writer.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace velmorra {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using velmorra::testing::LogCapture;
using velmorra::testing::LogLinePattern;
using velmorra::testing::MatrixMessage;
using velmorra::testing::PoseModelDescription;
using velmorra::testing::PoseModelMessage;
using velmorra::testing::MemoryModelFileAccess;
using velmorra::testing::TempDir;

// The directory under detection that the models are read from. WritePoseModelFile is not given it,
// so this text has to equal the directory that helper writes to.
const char kGroup[] = "yaw_roll_face_detectors.7.1";

class PoseModelReadTest : public ::testing::Test {
 protected:
  // Adds the message under the path built from the same parts that ReadPoseModel gets, then reads
  // it back. The refusal loop calls this repeatedly on one fixture, so it relies on a later
  // AddFile for a path replacing the earlier bytes.
  Status ReadMessage(const proto::PoseModelMetaData& message,
                     PoseModel* model) {
    access_.AddFile(access_.ModelPath4("detection", kGroup, "pose-r.8.1"),
                    message.SerializeAsString());
    return ReadPoseModel(model, access_, "detection", kGroup, "pose-r.8.1");
  }

  MemoryModelFileAccess access_;
};

// Within a regression the scalar fields get different values, and the offset tables have unequal
// sides, so a mix-up of fields or of rows and columns in the conversion shows up.
TEST_F(PoseModelReadTest, TakesEveryFieldIntoTheModel) {
  PoseModelDescription description;
  // Name and suffix are joined as name.suffix-wmd, so this one becomes
  // head-y0-yi45-p0-pi45-r0-ri30.4a-wmd.
  description.detectors = {{"head-y0-yi45-p0-pi45-r0-ri30", "4a"},
                           {"head-y0-yi45-p0-pi45-rp30-ri30", "5"}};
  description.average_overlap_ratio = {{1, 2}, {3, 4}};
  description.face_roll_regression.constant_indices = {0};
  description.face_roll_regression.default_value = 1.5f;
  description.face_roll_regression.denominator_constant = 2.5f;
  // The unsorted pair must come back in this order.
  description.face_roll_regression.denominator_indices = {1, 0};
  description.face_roll_regression.max_value = 30;
  description.face_roll_regression.min_value = -30;
  description.face_roll_regression.numerator_indices = {1};
  // One numerator and two denominator indices need at least 1 + 2 = 3 parameters; a shorter list
  // would be refused by the reader.
  description.face_roll_regression.parameters = {0.25f, 0.5f, 0.75f};
  description.face_yaw_regression.numerator_indices = {1};
  description.face_yaw_regression.parameters = {2.0f};
  description.landmark_yaw_regression.max_value = 90;
  description.positional_offsets_x = {{1, 2, 3}};
  // Two rows of four against the single row of three in x. A larger y is accepted, a smaller one
  // is refused.
  description.positional_offsets_y = {{-1, -2, -3, -4}, {9, 9, 9, 9}};
  description.scale_offsets = {{0.5f}, {0.25f}};
  description.face_negative_log_false_acceptance_threshold = 3.0f;
  description.landmark_negative_log_false_acceptance_threshold = 4.0f;
  description.use_negative_log_false_acceptance = true;

  PoseModel model;
  ASSERT_EQ(ReadMessage(PoseModelMessage(description), &model), kNoError);
  EXPECT_EQ(model.name, "pose-r.8.1");
  EXPECT_THAT(model.detector_names,
              ElementsAre("head-y0-yi45-p0-pi45-r0-ri30.4a-wmd",
                          "head-y0-yi45-p0-pi45-rp30-ri30.5-wmd"));
  // Rect takes the column count third and the row count fourth, which this square table cannot
  // show but the 3 by 1 offsets below do. Elements are addressed by row, then column.
  EXPECT_EQ(model.average_overlap_ratio.rect(), (Rect{0, 0, 2, 2}));
  EXPECT_EQ(model.average_overlap_ratio(1, 0), 3.0f);
  const PoseRegression& roll = model.face_roll_regression;
  EXPECT_THAT(std::vector<int32_t>(roll.constant_indices.begin(),
                                   roll.constant_indices.end()),
              ElementsAre(0));
  EXPECT_THAT(std::vector<int32_t>(roll.denominator_indices.begin(),
                                   roll.denominator_indices.end()),
              ElementsAre(1, 0));
  EXPECT_THAT(std::vector<int32_t>(roll.numerator_indices.begin(),
                                   roll.numerator_indices.end()),
              ElementsAre(1));
  EXPECT_THAT(std::vector<float>(roll.parameters.begin(),
                                 roll.parameters.end()),
              ElementsAre(0.25f, 0.5f, 0.75f));
  EXPECT_EQ(roll.default_value, 1.5f);
  EXPECT_EQ(roll.denominator_constant, 2.5f);
  EXPECT_EQ(roll.max_value, 30.0f);
  EXPECT_EQ(roll.min_value, -30.0f);
  EXPECT_EQ(model.face_yaw_regression.numerator_indices[0], 1);
  EXPECT_EQ(model.landmark_yaw_regression.max_value, 90.0f);
  // The pairs take the x table's ranges; the larger y table is cut to them.
  EXPECT_EQ(model.positional_offsets.rect(), (Rect{0, 0, 3, 1}));
  // Both tables are joined into pairs by position: column 2 holds 3 from x and -3 from y. The
  // fourth y value, -4, and the second y row are dropped.
  EXPECT_EQ(model.positional_offsets(0, 2).x, 3.0f);
  EXPECT_EQ(model.positional_offsets(0, 2).y, -3.0f);
  EXPECT_EQ(model.scale_offsets.rect(), (Rect{0, 0, 1, 2}));
  EXPECT_EQ(model.scale_offsets(1, 0), 0.25f);
  EXPECT_EQ(model.face_negative_log_false_acceptance_threshold, 3.0f);
  EXPECT_EQ(model.landmark_negative_log_false_acceptance_threshold, 4.0f);
  EXPECT_TRUE(model.use_negative_log_false_acceptance);
}

// An empty table is present in the message but has no rows, unlike an absent one, which the reader
// refuses. Accepting it here leaves the demand for tables as large as the detector list to the
// manager.
TEST_F(PoseModelReadTest, EmptyTablesAreAccepted) {
  PoseModelDescription description;
  description.average_overlap_ratio = {};
  description.positional_offsets_x = {};
  description.positional_offsets_y = {};
  description.scale_offsets = {};
  PoseModel model;
  ASSERT_EQ(ReadMessage(PoseModelMessage(description), &model), kNoError);
  EXPECT_EQ(model.average_overlap_ratio.rect(), (Rect{0, 0, 0, 0}));
  EXPECT_TRUE(model.positional_offsets.empty());
  EXPECT_TRUE(model.detector_names.empty());
}

// DetectorIndex compares whole names and returns the first match, or -1 when there is none, also
// on a model without names.
TEST(PoseModelTest, NewModelAndDetectorIndex) {
  PoseModel model;
  EXPECT_EQ(model.name, "");
  // A new matrix has its last row at -2, below any valid index, so a loop from 0 up to and
  // including the last row does nothing.
  EXPECT_EQ(model.average_overlap_ratio.row_last(), -2);
  EXPECT_EQ(model.positional_offsets.col_last(), -2);
  EXPECT_EQ(model.face_roll_regression.parameters.size(), 0u);
  EXPECT_FALSE(model.use_negative_log_false_acceptance);
  EXPECT_EQ(model.DetectorIndex("head-y0-yi45-p0-pi45-r0-ri30.4a-wmd"), -1);

  model.detector_names = {"head-y0-yi45-p0-pi45-rp30-ri30.5-wmd",
                          "head-y0-yi45-p0-pi45-r0-ri30.4a-wmd",
                          "head-y0-yi45-p0-pi45-r0-ri30.4a-wmd"};
  struct IndexCase {
    std::string name;
    int32_t index;
  };
  // The near misses are a missing -wmd, a trailing space and a trailing nul. The text has 35
  // characters, so the length 36 keeps the nul in the std::string; compared as C strings the two
  // would be equal.
  const IndexCase cases[] = {
      {"head-y0-yi45-p0-pi45-r0-ri30.4a-wmd", 1},  // the first of two
      {"head-y0-yi45-p0-pi45-rp30-ri30.5-wmd", 0},
      {"head-y0-yi45-p0-pi45-r0-ri30.4a", -1},
      {"head-y0-yi45-p0-pi45-r0-ri30.4a-wmd ", -1},
      {std::string("head-y0-yi45-p0-pi45-r0-ri30.4a-wmd\0", 36), -1},
      {"", -1},
  };
  for (const IndexCase& c : cases) {
    EXPECT_EQ(model.DetectorIndex(c.name), c.index) << c.name;
  }
}

// Each case puts one field of a valid model off; the read gives 4 with one
// validation line and leaves the model as it was.
TEST_F(PoseModelReadTest, RefusesTablesTheConversionCouldNotTake) {
  struct Refusal {
    const char* rule;
    std::function<void(proto::PoseModelMetaData*)> spoil;
  };
  // rule is the end of the expected log line. spoil works on the message and not on the
  // description, which lets a case remove a field or make a size contradict the table's rows.
  const Refusal refusals[] = {
      {"average_overlap_ratio: absent",
       [](proto::PoseModelMetaData* m) { m->clear_average_overlap_ratio(); }},
      {"positional_offsets_x: absent",
       [](proto::PoseModelMetaData* m) { m->clear_positional_offsets_x(); }},
      {"positional_offsets_y: absent",
       [](proto::PoseModelMetaData* m) { m->clear_positional_offsets_y(); }},
      {"scale_offsets: absent",
       [](proto::PoseModelMetaData* m) { m->clear_scale_offsets(); }},
      {"scale_offsets: no width",
       [](proto::PoseModelMetaData* m) {
         m->mutable_scale_offsets()->clear_width();
       }},
      {"average_overlap_ratio: no height",
       [](proto::PoseModelMetaData* m) {
         m->mutable_average_overlap_ratio()->clear_height();
       }},
      {"scale_offsets: negative width",
       [](proto::PoseModelMetaData* m) {
         m->mutable_scale_offsets()->set_width(-1);
       }},
      {"scale_offsets: negative height",
       [](proto::PoseModelMetaData* m) {
         m->mutable_scale_offsets()->set_height(-2);
       }},
      {"average_overlap_ratio: a row shorter than its width",
       [](proto::PoseModelMetaData* m) {
         *m->mutable_average_overlap_ratio() =
             MatrixMessage({{1, 2, 3}, {4, 5}});
         // Fixes the width at 3, so that the second row with its two values is the short one.
         m->mutable_average_overlap_ratio()->set_width(3);
       }},
      {"positional_offsets_x: fewer rows than its height",
       [](proto::PoseModelMetaData* m) {
         // Claims three rows while the message holds fewer; a conversion that trusted the height
         // would run past the last row.
         m->mutable_positional_offsets_x()->set_height(3);
       }},
      {"positional_offsets_y: smaller than positional_offsets_x",
       [](proto::PoseModelMetaData* m) {
         *m->mutable_positional_offsets_x() = MatrixMessage({{1, 2}});
       }},
      {"positional_offsets_y: smaller than positional_offsets_x",
       [](proto::PoseModelMetaData* m) {
         *m->mutable_positional_offsets_x() = MatrixMessage({{1}, {2}});
       }},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.rule);
    // Built anew for each case, so one change does not carry over into the next.
    proto::PoseModelMetaData message =
        PoseModelMessage(PoseModelDescription());
    refusal.spoil(&message);
    PoseModel model;
    // A marker that shows whether the failed read wrote to the model. A caller may therefore keep
    // using its old model after a refusal.
    model.name = "untouched";
    LogCapture log;
    EXPECT_EQ(ReadMessage(message, &model), kReadError);
    EXPECT_THAT(log.texts(),
                ElementsAre(MatchesRegex(LogLinePattern(
                    "pose_model.cc",
                    std::string("Invalid pose model pose-r.8.1: ") +
                        refusal.rule))));
    EXPECT_EQ(log.records()[0].priority, 6);
    EXPECT_EQ(model.name, "untouched");
    EXPECT_TRUE(model.detector_names.empty());
  }
}

// The missing file has to be tried first, while the directory is still empty. Both failures give
// the same status as a refused table.
TEST(PoseModelFileTest, MissingOrMalformedFilesGiveReadError) {
  TempDir dir;
  const ModelFileAccess access(dir.path());
  PoseModel model;
  LogCapture log;
  EXPECT_EQ(ReadPoseModel(&model, access, "detection", kGroup, "pose-r.8.1"),
            kReadError);
  // The message read's own information lines, nothing from the model.
  EXPECT_THAT(log.texts(), ::testing::Each(::testing::Not(
                               ::testing::HasSubstr("pose_model.cc"))));
  // 0a announces field 1 with a length of 5, but a single byte follows, so the parse runs out of
  // input.
  dir.WriteFile(std::string("detection/") + kGroup + "/pose-r.8.1.bin",
                "\x0a\x05\x01");
  EXPECT_EQ(ReadPoseModel(&model, access, "detection", kGroup, "pose-r.8.1"),
            kReadError);
  EXPECT_EQ(model.name, "");
}

TEST(PoseModelFileTest, WrittenStockModelReadsBack) {
  TempDir dir;
  velmorra::testing::WritePoseModelFile(
      dir.path(), "pose-y-r.8.1",
      PoseModelMessage(velmorra::testing::StockPoseModel("pose-y-r.8.1")));
  const ModelFileAccess access(dir.path());
  PoseModel model;
  ASSERT_EQ(ReadPoseModel(&model, access, "detection", kGroup, "pose-y-r.8.1"),
            kNoError);
  // The size is asserted first because the indices below count on the stock order of 15 detectors.
  ASSERT_EQ(model.detector_names.size(), 15u);
  // The suffix differs between detectors, 5-v24-tree7-2 here and 5-v24-2-tree7-2 at index 1, so a
  // name cannot be put together from the yaw and roll tags alone.
  EXPECT_EQ(model.DetectorIndex(
                "head-yn90-yi45-p0-pi45-rn30-ri30.5-v24-tree7-2-wmd"),
            14);
  EXPECT_EQ(model.DetectorIndex(
                "head-yp90-yi45-p0-pi45-r0-ri30.5-v24-2-tree7-2-wmd"),
            1);
  // One row with a column for each detector, and not a square table like the offsets.
  EXPECT_EQ(model.average_overlap_ratio.rect(), (Rect{0, 0, 15, 1}));
}

}  // namespace
}  // namespace velmorra
