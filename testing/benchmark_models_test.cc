/*
 * Writes each of the three benchmark model sets into a temporary directory, loads it back through
 * DetectionModelManager and checks the loaded shape against the constants the benchmarks rely on.
 * The tests share one path: descriptions, job files, ModelFileAccess, Initialize, then the model
 * list. Descriptions hold their stages from index 0 and loaded models from index 1, which the
 * expected numbers reflect.
 */
#include "testing/benchmark_models.h"

#include "core/detection/models/detection_feature.h"
#include "core/detection/models/detection_model_manager.h"
#include "core/general/io/model_file_access.h"
#include "gtest/gtest.h"
#include "testing/integer_tree_writer.h"
#include "testing/temp_dir.h"

namespace velmorra {
namespace testing {
namespace {

// The set loads as job 8 and has the shape the benchmarks assume.
TEST(BenchmarkModelsTest, FaceSetLoadsAsJob8) {
  TempDir dir;
  std::vector<DetectionModelDescription> models;
  for (int i = 0; i < 3; ++i) models.push_back(BenchmarkFaceModel(i));
  // Two values for eleven stages: stages 1 and 2 take them and the others keep theirs. They are
  // set before the files are written, so the checks at the end show that thresholds survive the
  // round trip.
  SetStageThresholds({1.5f, -2.0f}, &models[0]);
  WriteBenchmarkFaceJob(dir.path(), models);
  ModelFileAccess access(dir.path());
  DetectionModelManager manager(&access);
  DetectionModelList list;
  ASSERT_EQ(manager.Initialize(8, &list), kNoError);
  ASSERT_EQ(list.models().size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) {
    const DetectionModel& model = *list.models()[i];
    EXPECT_EQ(model.window_width, 24);
    EXPECT_EQ(model.window_height, 32);
    // Stages are indexed from 1, so the last index is also the count: 1 + 10 = 11.
    ASSERT_EQ(model.stages.range().last, 1 + kBenchmarkLaterStages);
    // One table cell for every 4 pixels of the window: 24 / 4 = 6 columns and 32 / 4 = 8 rows.
    EXPECT_EQ(model.stages[1].features[0]->llt_bounds(), (Rect{0, 0, 6, 8}));
    EXPECT_EQ(model.stages[1].features[0]->local_indices().size(), 3u);
    uint64_t trees = 0;
    for (int32_t s = 2; s <= model.stages.range().last; ++s) {
      EXPECT_EQ(model.stages[s].is_normalized, s % 2 == 0);
      EXPECT_EQ(model.stages[s].correction_method, 1);
      for (uint64_t f = 0; f < model.stages[s].features.size(); ++f) {
        EXPECT_EQ(model.stages[s].features[f]->quantizer()
                      ->quantization_method(),
                  kIntegerTree7);
        ++trees;
      }
    }
    // Ten later stages of 25 features each.
    EXPECT_EQ(trees, 250u);
  }
  // Six levels below the root, two children per node: 1 + 2 + 4 + 8 + 16 + 32 + 64 = 127.
  EXPECT_EQ(IntegerTreeArray(BalancedTreeSpec(6, 2, false)).count, 127u);
  EXPECT_EQ(list.models()[0]->stages[1].heuristic_threshold, 1.5f);
  EXPECT_EQ(list.models()[0]->stages[2].heuristic_threshold, -2.0f);
}

// The float set loads as job 3 and has the shape the benchmarks assume.
TEST(BenchmarkModelsTest, FloatFaceSetLoadsAsJob3) {
  TempDir dir;
  std::vector<DetectionModelDescription> models;
  for (int i = 0; i < 3; ++i) models.push_back(BenchmarkFloatFaceModel(i));
  WriteBenchmarkFloatFaceJob(dir.path(), models);
  ModelFileAccess access(dir.path());
  DetectionModelManager manager(&access);
  DetectionModelList list;
  ASSERT_EQ(manager.Initialize(3, &list), kNoError);
  ASSERT_EQ(list.models().size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) {
    const DetectionModel& model = *list.models()[i];
    EXPECT_FALSE(model.is_byte_log_likelihood);
    EXPECT_EQ(model.window_width, 24);
    EXPECT_EQ(model.window_height, 24);
    ASSERT_EQ(model.stages.range().last, 1 + kFloatBenchmarkLaterStages);
    EXPECT_EQ(model.stages[1].features[0]->llt_bounds(), (Rect{0, 0, 6, 6}));
    EXPECT_EQ(model.stages[1].features[0]->local_indices().size(), 3u);
    for (int32_t s = 2; s <= model.stages.range().last; ++s) {
      ASSERT_EQ(model.stages[s].features.size(),
                static_cast<uint64_t>(kFloatBenchmarkFeaturesPerStage));
      for (uint64_t f = 0; f < model.stages[s].features.size(); ++f) {
        // Input counts in the order the features repeat. Projection features stand at even
        // positions and trees at odd ones, so f % 2 is enough to tell the method.
        const int32_t sizes[4] = {6, 10, 14, 20};
        const DetectionFeature& feature = *model.stages[s].features[f];
        EXPECT_EQ(feature.local_indices().size(),
                  static_cast<uint64_t>(sizes[f % 4]));
        EXPECT_EQ(feature.quantizer()->quantization_method(),
                  f % 2 == 0 ? kQuantizationMethod1 : kQuantizationMethod6);
      }
    }
  }
  // Any seed would do here: the shape of the tree is fixed, and only its categories and thresholds
  // are drawn.
  EXPECT_EQ(BenchmarkRankedTreeFeature(10, false, 1).method6.tree.count, 127u);
}

// The landmark half loads as job 15: three 32 x 32 models of six stages,
// and the group's three frontal landmarks.
TEST(BenchmarkModelsTest, LandmarkSetLoadsAsJob15) {
  TempDir dir;
  std::vector<DetectionModelDescription> models;
  for (int i = 0; i < 3; ++i) models.push_back(BenchmarkLandmarkModel(i));
  WriteBenchmarkLandmarkJob(dir.path(), models);
  ModelFileAccess access(dir.path());
  DetectionModelManager manager(&access);
  DetectionModelList list;
  ASSERT_EQ(manager.Initialize(15, &list), kNoError);
  ASSERT_EQ(list.models().size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) {
    const DetectionModel& model = *list.models()[i];
    // Models are paired with names by position when written, so this also shows that the list
    // comes back in the order of the job's names.
    EXPECT_EQ(model.name, DetectorModelNamesForJob(15)[i]);
    EXPECT_EQ(model.window_width, 32);
    EXPECT_EQ(model.window_height, 32);
    ASSERT_EQ(model.stages.range().last, 1 + kBenchmarkLandmarkLaterStages);
    EXPECT_EQ(model.stages[1].features[0]->llt_bounds(), (Rect{0, 0, 8, 8}));
    EXPECT_EQ(model.stages[1].features[0]->local_indices().size(), 3u);
    for (int32_t s = 2; s <= model.stages.range().last; ++s) {
      EXPECT_EQ(model.stages[s].features.size(),
                uint64_t{kBenchmarkLandmarkFeaturesPerStage});
      EXPECT_EQ(model.stages[s].correction_method, 1);
    }
  }
  const LandmarkGroup& group = *list.landmark_group();
  EXPECT_EQ(group.num_models_per_landmark, 1);
  // Index 2 is the one sector that holds landmarks, as the group's counts are {0, 0, 3, 0, 0}.
  EXPECT_EQ(group.num_landmarks_per_yaw_sector[2], 3);
  ASSERT_EQ(group.extents[2].size(), 3u);
  // The third landmark has x = 0 and reaches 4 to either side, so its extent starts at -4 and
  // covers -4 to 4, which makes a width of 9.
  EXPECT_EQ(group.extents[2][2].x, kBenchmarkLandmarks[2].x - 4.0f);
  EXPECT_EQ(group.extents[2][2].width, 9.0f);
}

}  // namespace
}  // namespace testing
}  // namespace velmorra
