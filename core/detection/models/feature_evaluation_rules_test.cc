/*
 * Builds descriptions of detection models that each break one evaluation rule, lays them out as
 * files, reads them back and compares the logged fault with the expected text. The two
 * table-driven tests start each case from a fresh stock description, let one function spoil it,
 * and read it from memory; afterwards they read correct variants, which shows that the refusals
 * come from the spoiled part. The other two tests write the models of a job to a temporary
 * directory and run DetectionModelManager, because whether method 1 is allowed there depends on
 * the job number as well as on the model.
 */
#include "core/detection/models/feature_evaluation_rules.h"

#include <functional>
#include <string>
#include <vector>

#include "core/detection/models/detection_model.h"
#include "core/detection/models/detection_model_manager.h"
#include "core/general/io/model_file_access.h"
#include "core/image_transformation/wavelets/wavelets.pb.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/detection_job_writer.h"
#include "testing/detection_model_writer.h"
#include "testing/integer_tree_writer.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace velmorra {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using testing::DetectionModelDescription;
using testing::FeatureDescription;
using testing::FloatArray;
using testing::LocationArray;
using testing::LogCapture;
using testing::LogLinePattern;
using testing::PackLocation;

// Ascending values from 0 in steps of 0.5, so Values(4) is 0, 0.5, 1, 1.5. A count of 0 gives an
// empty array. The cases use it to vary how long an array is.
std::vector<float> Values(int32_t count) {
  std::vector<float> values;
  for (int32_t i = 0; i < count; ++i) values.push_back(0.5f * i);
  return values;
}

// `n` inputs of level 2 with unit weights.
void SetInputs(FeatureDescription* feature, int32_t n) {
  std::vector<uint32_t> locations;
  for (int32_t k = 0; k < n; ++k) {
    // The periods 3, 5 and 4 have no common factor, so a triple repeats only after 60 inputs. The
    // 14 inputs of the largest case are therefore distinct.
    locations.push_back(PackLocation(k % 3, k % 5, k % 4, 2));
  }
  feature->local_indices = LocationArray(locations);
  feature->magnitude_weights = FloatArray(std::vector<float>(n, 1.0f));
}

// Reads the model file of `description` as model "m".
Status ReadModel(const DetectionModelDescription& description) {
  testing::MemoryModelFileAccess access;
  access.AddFile(access.ModelPath4("detection", "g", "m"),
                 testing::LayModelFile(description).bytes);
  DetectionModel model;
  return model.Read(access, "detection", "g", "m");
}

// The file of `description` is refused with 4 after one line naming the
// model, place and rule (`fault`), then the status line.
void ExpectRefused(const DetectionModelDescription& description,
                   const std::string& fault) {
  LogCapture log;
  EXPECT_EQ(ReadModel(description), kReadError);
  // ElementsAre fixes the number and order of the lines: a second fault line, or a missing status
  // line, fails the case too.
  EXPECT_THAT(log.texts(),
              ElementsAre(MatchesRegex(LogLinePattern(
                              "detection_model.cc",
                              "Invalid detection model m: " + fault)),
                          MatchesRegex(LogLinePattern("detection_model.cc",
                                                      "read error"))));
}

// Stage 2 made plain over three critically sampled levels (level-3 inputs
// allowed), with a copy of it as stage 3, the normalized one.
void PlainSecondStageOverThreeLevels(DetectionModelDescription* m) {
  // The stage is appended first and stage 2 is copied into it before the flag of stage 2 is
  // cleared below. Stage 3 thus keeps the flag that stage 2 had.
  proto::StageMetaData* normalized = m->meta_data.add_stages();
  *normalized = m->meta_data.stages(1);
  normalized->set_stage_num(3);
  // The feature list has to grow along with the metadata, one entry per stage. This is a copy, so
  // what a case later changes in stage 2 does not reach stage 3.
  m->stages.push_back(m->stages[1]);
  for (proto::StageMetaData& stage : *m->meta_data.mutable_stages()) {
    stage.set_num_wavelet_levels(3);
  }
  m->meta_data.mutable_stages(1)->set_is_normalized(false);
}

// The stock byte model's stage-2 projection feature made a ring feature
// of `n` inputs that passes every rule.
FeatureDescription RingFeature(const DetectionModelDescription& model,
                               int32_t n) {
  FeatureDescription feature = model.stages[1].features[0];
  SetInputs(&feature, n);
  // Thresholds of 6, 4, 4 and 3 values separate 7, 5, 5 and 4 intervals, and 7 * 5 * 5 * 4 = 700
  // is the highest code the table has to cover.
  feature.method1.thresholds = {FloatArray(Values(6)), FloatArray(Values(4)),
                                FloatArray(Values(4)), FloatArray(Values(3))};
  feature.method1.projections.clear();
  for (int32_t j = 0; j < 3; ++j) {
    feature.method1.projections.push_back(FloatArray(Values(n)));
  }
  feature.table.entry_last = 700;
  // Entries for the codes 0 to 700 make 701 bytes; the string length moves together with
  // entry_last.
  feature.table.cells = {std::string(701, '\x01')};
  return feature;
}

// Every rule of what the byte evaluation and the response map read, each
// on a writer-made file that breaks it alone: refused with 4 after one
// line naming the model, place and rule.
TEST(FeatureEvaluationRulesTest, ModelFilesBreakingARuleAreRefused) {
  // `spoil` edits a fresh description in place; `fault` is the text expected after the model's
  // name, with stages counted from 1 and features from 0.
  struct Refusal {
    const char* name;
    std::function<void(DetectionModelDescription*)> spoil;
    std::string fault;
  };
  auto first = [](DetectionModelDescription* model) -> FeatureDescription& {
    return model->stages[0].features[0];
  };
  // The reference points into the vectors of the description, so it must not be used after a
  // push_back on the vector that holds it. Index 0 is the method 1 feature with three inputs.
  auto later = [](DetectionModelDescription* model, size_t i)
      -> FeatureDescription& { return model->stages[1].features[i]; };
  const Refusal refusals[] = {
      {"first stage of two inputs",
       [&](DetectionModelDescription* m) {
         // Both inputs get a full array of 12 thresholds, so the input count is what remains to be
         // refused.
         SetInputs(&first(m), 2);
         first(m).method0.thresholds = {FloatArray(Values(12)),
                                        FloatArray(Values(12))};
       },
       "stage 1 feature 0: response map of 2 inputs"},
      {"first stage of 11 thresholds",
       [&](DetectionModelDescription* m) {
         first(m).method0.thresholds = {FloatArray(Values(11))};
       },
       "stage 1 feature 0: response map threshold array 0 of 11 values, not "
       "12"},
      {"first stage at sampling 2",
       [&](DetectionModelDescription* m) {
         // Stage 1 keeps its own metadata; only the added stage asks for the finer sampling. The
         // fault still names stage 1, so a later stage can make the first one unfit for the
         // response map.
         proto::StageMetaData* stage = m->meta_data.add_stages();
         *stage = m->meta_data.stages(0);
         stage->set_stage_num(3);
         stage->set_wavelet_sampling(proto::L2_OVERCOMPLETE);
         m->stages.push_back(m->stages[1]);
       },
       "stage 1 feature 0: response map at sampling 2"},
      {"first stage grid of 3 columns",
       [&](DetectionModelDescription* m) {
         // x_last is inclusive: columns 0 to 2 are 3, one below the least width of 4.
         first(m).table.x_last = 2;
         first(m).table.cells.resize(1);
       },
       "stage 1 feature 0: response map of a grid of 3 x 5 at (0, 0)"},
      {"first stage grid of 11 rows",
       [&](DetectionModelDescription* m) {
         first(m).table.y_last = 10;
         first(m).table.cells.resize(1);
       },
       "stage 1 feature 0: response map of a grid of 4 x 11 at (0, 0)"},
      {"first stage cells without code 13",
       [&](DetectionModelDescription* m) {
         // Twelve thresholds separate 13 intervals, so code 13 can occur, while these 13 bytes end
         // at code 12 because they start at code 0.
         first(m).table.entry_last = 12;
         first(m).table.cells = {std::string(13, '\x02')};
       },
       "stage 1 feature 0: response map cells covering codes 1..12, not "
       "1..13"},
      {"first stage without a table",
       [&](DetectionModelDescription* m) {
         first(m).is_log_likelihood_in_feature = 1;
       },
       "stage 1 feature 0: response map of a feature without a table"},
      {"later method 10 of 12 inputs",
       [&](DetectionModelDescription* m) {
         FeatureDescription tree = testing::IntegerTreeFeature(
             12, testing::BalancedTreeSpec(2, 4, true));
         SetInputs(&tree, 12);
         later(m, 1) = tree;
       },
       "stage 2 feature 1: candidate evaluation of method 10 with 12 inputs"},
      {"later method 1 of 5 inputs",
       [&](DetectionModelDescription* m) {
         later(m, 0) = RingFeature(*m, 5);
       },
       "stage 2 feature 0: candidate evaluation of method 1 with 5 inputs"},
      {"later method 0 carrying its likelihoods",
       [&](DetectionModelDescription* m) {
         // Stage 1's feature is copied and appended to stage 2 as feature 2, after the stock
         // features 0 and 1. Spoiling the copy leaves stage 1 valid, so its response map rule does
         // not answer first.
         FeatureDescription feature = first(m);
         feature.is_log_likelihood_in_feature = 1;
         m->stages[1].features.push_back(feature);
       },
       "stage 2 feature 2: method 0 with is_log_likelihood_in_feature"},
      {"later method 1 carrying its likelihoods",
       [&](DetectionModelDescription* m) {
         later(m, 0).is_log_likelihood_in_feature = 1;
       },
       "stage 2 feature 0: method 1 with is_log_likelihood_in_feature"},
      {"later method 0 of 11 thresholds",
       [&](DetectionModelDescription* m) {
         FeatureDescription feature = first(m);
         feature.method0.thresholds = {FloatArray(Values(11))};
         m->stages[1].features.push_back(feature);
       },
       "stage 2 feature 2: thresholds 0 holds 11 values, fewer than 12"},
      {"three inputs, a threshold array of 3",
       [&](DetectionModelDescription* m) {
         later(m, 0).method1.thresholds[2] = FloatArray(Values(3));
       },
       "stage 2 feature 0: thresholds 2 holds 3 values, fewer than 4"},
      {"three inputs, two projections",
       [&](DetectionModelDescription* m) {
         later(m, 0).method1.projections.resize(2);
       },
       "stage 2 feature 0: projections lists 2 arrays, fewer than 3"},
      {"ring, a first threshold array of 5",
       [&](DetectionModelDescription* m) {
         // The ring feature is installed whole and then damaged in one place. The ring cases use
         // 6, 7, 12 and 14 inputs in turn, so each accepted ring size meets a refusal.
         later(m, 0) = RingFeature(*m, 6);
         later(m, 0).method1.thresholds[0] = FloatArray(Values(5));
       },
       "stage 2 feature 0: thresholds 0 holds 5 values, fewer than 6"},
      {"ring, a ring of 2",
       [&](DetectionModelDescription* m) {
         later(m, 0) = RingFeature(*m, 7);
         later(m, 0).method1.thresholds[3] = FloatArray(Values(2));
       },
       "stage 2 feature 0: thresholds 3 holds 2 values, fewer than 3"},
      {"ring, projections shorter than the inputs",
       [&](DetectionModelDescription* m) {
         later(m, 0) = RingFeature(*m, 12);
         later(m, 0).method1.projections[1] = FloatArray(Values(11));
       },
       "stage 2 feature 0: projections 1 holds 11 values, fewer than 12"},
      {"ring cells without code 700",
       [&](DetectionModelDescription* m) {
         later(m, 0) = RingFeature(*m, 14);
         later(m, 0).table.entry_last = 699;
         later(m, 0).table.cells = {std::string(700, '\x01')};
       },
       "stage 2 feature 0: cells covering codes 1..699, not 1..700"},
      {"three-input cells from code 2",
       [&](DetectionModelDescription* m) {
         // A cell without code 1 counts as covering none, hence the odd range 1..0, although the
         // 124 bytes do hold the codes 2 to 125.
         later(m, 0).table.entry_first = 2;
         later(m, 0).table.cells = {std::string(124, '\x01')};
       },
       "stage 2 feature 0: cells covering codes 1..0, not 1..125"},
      {"three inputs stepping 2^(2 - 3)",
       [&](DetectionModelDescription* m) {
         // Stage 2 is at resolution 2 and the level-3 input shifts by 3, so its step would be
         // 2^-1. The helper makes level 3 available; its copy for stage 3 is taken before the
         // inputs change, so the fault belongs to stage 2.
         PlainSecondStageOverThreeLevels(m);
         std::vector<uint32_t> locations = {PackLocation(0, 0, 0, 3),
                                            PackLocation(1, 1, 1, 2),
                                            PackLocation(2, 2, 2, 1)};
         later(m, 0).local_indices = LocationArray(locations);
       },
       "stage 2 feature 0: input 0 steps 2^(2 - 3)"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    // Rebuilt for each case because `spoil` changes it in place; a shared one would carry earlier
    // damage along.
    DetectionModelDescription description = testing::StockJobModel(8);
    refusal.spoil(&description);
    ExpectRefused(description, refusal.fault);
  }
  // The unspoilt files load, with each ring size.
  for (int32_t n : {0, 6, 7, 12, 14}) {
    DetectionModelDescription description = testing::StockJobModel(8);
    if (n != 0) description.stages[1].features[0] = RingFeature(description, n);
    EXPECT_EQ(ReadModel(description), kNoError) << n;
  }
}

// A float model's ring feature of `n` inputs (the stock float model's
// stage-2 feature 0, which passes every rule) with `ring` thresholds.
FeatureDescription FloatRingFeature(const DetectionModelDescription& model,
                                    int32_t n, int32_t ring) {
  FeatureDescription feature = model.stages[1].features[0];
  SetInputs(&feature, n);
  feature.magnitude_weights = FloatArray(std::vector<float>(n, 0.5f));
  feature.method1.thresholds = {FloatArray(Values(6)), FloatArray(Values(6)),
                                FloatArray(Values(6)),
                                FloatArray(Values(ring))};
  feature.method1.projections.clear();
  for (int32_t j = 0; j < 3; ++j) {
    feature.method1.projections.push_back(FloatArray(Values(n)));
  }
  // Three arrays of 6 separate 7 intervals each, 7 * 7 * 7 = 343, and a last array of `ring`
  // values multiplies that by ring + 1: 3 values give 1372 codes, 2 give 1029, none gives 343.
  const int32_t codes = 343 * (ring + 1);
  feature.table.entry_first = 0;
  feature.table.entry_last = codes;
  feature.table.cells = {testing::FloatEntries(std::vector<float>(codes + 1,
                                                                  0.25f))};
  return feature;
}

// The three-input feature of a float model: thresholds of 4, projections
// of 3, cells of codes 0..125; `first_weight` 1 makes it the unweighted
// variant.
FeatureDescription FloatThreeInputFeature(const DetectionModelDescription& model,
                                          float first_weight) {
  FeatureDescription feature = model.stages[1].features[0];
  SetInputs(&feature, 3);
  // The first weight decides the variant: exactly 1 gives a step per input, while 0.5 gives one
  // step for the three of them.
  feature.magnitude_weights = FloatArray({first_weight, 0.5f, 0.5f});
  feature.method1.thresholds = {FloatArray(Values(4)), FloatArray(Values(4)),
                                FloatArray(Values(4))};
  feature.method1.projections = {FloatArray(Values(3)), FloatArray(Values(3)),
                                 FloatArray(Values(3))};
  feature.table.entry_first = 0;
  feature.table.entry_last = 125;
  feature.table.cells = {
      testing::FloatEntries(std::vector<float>(126, 0.25f))};
  return feature;
}

// The rules of the float candidate evaluation, each broken alone in the
// stock float model (stage 2: a ring feature of 6 inputs, a ranked tree
// of 8): refused with 4 after one line naming the model, place and rule.
TEST(FeatureEvaluationRulesTest, FloatModelFilesBreakingARuleAreRefused) {
  struct Refusal {
    const char* name;
    std::function<void(DetectionModelDescription*)> spoil;
    std::string fault;
  };
  auto later = [](DetectionModelDescription* model, size_t i)
      -> FeatureDescription& { return model->stages[1].features[i]; };
  const Refusal refusals[] = {
      {"method 10",
       [&](DetectionModelDescription* m) {
         FeatureDescription tree = testing::IntegerTreeFeature(
             8, testing::BalancedTreeSpec(2, 4, true));
         SetInputs(&tree, 8);
         // The float table is taken from the feature about to be overwritten, so this line must
         // come before the assignment. With it in place, method 10 itself is what gets refused.
         tree.table = later(m, 1).table;
         later(m, 1) = tree;
       },
       "stage 2 feature 1: method 10 in a float model"},
      {"method 1 of 5 inputs",
       [&](DetectionModelDescription* m) {
         later(m, 0) = FloatRingFeature(*m, 5, 3);
       },
       "stage 2 feature 0: candidate evaluation of method 1 with 5 inputs"},
      {"method 0 without inputs",
       [&](DetectionModelDescription* m) {
         FeatureDescription feature = m->stages[0].features[0];
         SetInputs(&feature, 0);
         feature.method0.thresholds.clear();
         feature.table = later(m, 1).table;
         m->stages[1].features.push_back(feature);
       },
       "stage 2 feature 2: candidate evaluation of method 0 with 0 inputs"},
      {"two threshold arrays",
       [&](DetectionModelDescription* m) {
         later(m, 0).method1.thresholds.resize(2);
       },
       "stage 2 feature 0: thresholds lists 2 arrays, fewer than 3"},
      {"three inputs, a threshold array of 3",
       [&](DetectionModelDescription* m) {
         later(m, 0) = FloatThreeInputFeature(*m, 0.5f);
         later(m, 0).method1.thresholds[1] = FloatArray(Values(3));
       },
       "stage 2 feature 0: thresholds 1 holds 3 values, fewer than 4"},
      {"ring, a threshold array of 5",
       [&](DetectionModelDescription* m) {
         later(m, 0) = FloatRingFeature(*m, 7, 3);
         // Five values would satisfy the byte rule for this array, which asks for 4; float rings
         // need 6 in each of the first three.
         later(m, 0).method1.thresholds[2] = FloatArray(Values(5));
       },
       "stage 2 feature 0: thresholds 2 holds 5 values, fewer than 6"},
      {"ring, projections shorter than the inputs",
       [&](DetectionModelDescription* m) {
         later(m, 0) = FloatRingFeature(*m, 14, 3);
         later(m, 0).method1.projections[2] = FloatArray(Values(13));
       },
       "stage 2 feature 0: projections 2 holds 13 values, fewer than 14"},
      {"ring cells without code 343 (m + 1)",
       [&](DetectionModelDescription* m) {
         // With a ring array of 2 the highest code is 343 * 3 = 1029. The 1029 entries start at
         // code 0 and so stop at 1028.
         later(m, 0) = FloatRingFeature(*m, 12, 2);
         later(m, 0).table.entry_last = 1028;
         later(m, 0).table.cells = {
             testing::FloatEntries(std::vector<float>(1029, 0.5f))};
       },
       "stage 2 feature 0: cell (2, 1) covering codes 0..1028, not "
       "1..1029"},
      {"three-input cells from code 2",
       [&](DetectionModelDescription* m) {
         later(m, 0) = FloatThreeInputFeature(*m, 0.5f);
         // The float fault names one cell and the codes it holds, 2..125, where the byte fault
         // gives the range shared by the whole grid.
         later(m, 0).table.entry_first = 2;
         later(m, 0).table.cells = {
             testing::FloatEntries(std::vector<float>(124, 0.5f))};
       },
       "stage 2 feature 0: cell (2, 1) covering codes 2..125, not "
       "1..125"},
      {"tree cells without its last leaf code",
       [&](DetectionModelDescription* m) {
         // The tree's highest code is 7; seven entries from code 0 reach only 6.
         later(m, 1).table.entry_last = 6;
         later(m, 1).table.cells = {
             testing::FloatEntries(std::vector<float>(7, 0.5f))};
       },
       "stage 2 feature 1: cell (2, 1) covering codes 0..6, not 1..7"},
      {"unweighted three inputs stepping 2^(2 - 3)",
       [&](DetectionModelDescription* m) {
         // The weight of 1 matters: it makes the steps depend on each input's level, giving 2 - 3
         // = -1 for the level-3 input. The feature is installed before the helper copies stage 2,
         // so stage 3 gets the same feature with its level-2 inputs.
         later(m, 0) = FloatThreeInputFeature(*m, 1.0f);
         PlainSecondStageOverThreeLevels(m);
         later(m, 0).local_indices = LocationArray(
             {PackLocation(0, 0, 0, 3), PackLocation(1, 1, 1, 2),
              PackLocation(2, 2, 2, 1)});
       },
       "stage 2 feature 0: input 0 steps 2^(2 - 3)"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    DetectionModelDescription description = testing::StockJobModel(2);
    refusal.spoil(&description);
    ExpectRefused(description, refusal.fault);
  }
  // The unspoilt files load: the stock model, each ring size, three
  // inputs weighted and unweighted (the weighted ones step by the
  // transform's sampling, so a level-3 input is no fault for them).
  for (int32_t n : {0, 3, 1, 6, 7, 12, 14}) {
    SCOPED_TRACE(n);
    DetectionModelDescription description = testing::StockJobModel(2);
    // Here 1 is not an input count but marks the unweighted three-input variant; 3 is the weighted
    // one and 0 the stock model.
    if (n == 3 || n == 1) {
      description.stages[1].features[0] =
          FloatThreeInputFeature(description, n == 1 ? 1.0f : 0.5f);
    } else if (n != 0) {
      // n % 4 varies the last array as well: 6 and 14 inputs get 2 values, 7 get 3, and 12 get
      // none, which leaves 343 codes.
      description.stages[1].features[0] =
          FloatRingFeature(description, n, n % 4);
    }
    EXPECT_EQ(ReadModel(description), kNoError);
  }
}

// Projection codes of float models only under jobs 2, 3, 9 and 10.
TEST(FeatureEvaluationRulesTest, FloatModelsRefuseProjectionCodesUnderOtherJobs) {
  // The first four jobs accept the float model; 8 and 13, which accept method 1 in byte models,
  // refuse it here.
  for (int32_t job : {2, 3, 9, 10, 8, 13}) {
    SCOPED_TRACE(job);
    testing::TempDir dir;
    testing::JobModelFiles files;
    const std::string name = DetectorModelNamesForJob(job)[0];
    files.models[name] = testing::StockJobModel(2);  // floats, method 1
    testing::WriteJobModelFiles(dir.path(), job, files);
    ModelFileAccess access(dir.path());
    DetectionModelManager manager(&access);
    DetectionModelList list;
    LogCapture log;
    const Status status = manager.Initialize(job, &list);
    if (job != 8 && job != 13) {
      EXPECT_EQ(status, kNoError);
      continue;
    }
    EXPECT_EQ(status, kReadError);
    // One line is expected, without the status line of a model that cannot be read: the file
    // itself passes, and the manager refuses it for the job.
    EXPECT_THAT(log.texts(),
                ElementsAre(MatchesRegex(LogLinePattern(
                    "detection_model_manager.cc",
                    "Invalid detection job " + std::to_string(job) +
                        ": model " + name + " stage 2 feature 0: method 1 "
                        "under job " + std::to_string(job)))));
  }
}

// Projection codes of byte models only under the jobs trained for them.
TEST(FeatureEvaluationRulesTest, JobsWithoutProjectionCodesRefuseThem) {
  // The mirror image of the float test: 2, 3, 9 and 10 refuse the byte model, 7 and 13 accept it.
  // Job 13 thus takes method 1 in bytes and refuses it in floats.
  for (int32_t job : {2, 3, 9, 10, 7, 13}) {
    SCOPED_TRACE(job);
    testing::TempDir dir;
    testing::JobModelFiles files;
    const std::string name = DetectorModelNamesForJob(job)[0];
    files.models[name] = testing::StockJobModel(8);  // bytes, method 1
    testing::WriteJobModelFiles(dir.path(), job, files);
    ModelFileAccess access(dir.path());
    DetectionModelManager manager(&access);
    DetectionModelList list;
    LogCapture log;
    const Status status = manager.Initialize(job, &list);
    if (job == 7 || job == 13) {
      EXPECT_EQ(status, kNoError);
      continue;
    }
    EXPECT_EQ(status, kReadError);
    EXPECT_THAT(log.texts(),
                ElementsAre(MatchesRegex(LogLinePattern(
                    "detection_model_manager.cc",
                    "Invalid detection job " + std::to_string(job) +
                        ": model " + name + " stage 2 feature 0: method 1 "
                        "under job " + std::to_string(job)))));
  }
}

}  // namespace
}  // namespace velmorra
