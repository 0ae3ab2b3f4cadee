/*
 * Checks the job-to-name lists and the model cache against an in-memory models directory that
 * records each path requested from it. Most tests fill the directory, ask one manager for sets in
 * a chosen order, then compare model pointers and the number of requests to tell a cached model
 * from one read again. Failure tests leave a model out and check the status, the log lines and
 * what the output and the cache still hold.
 */
#include "core/recognition/models/recognition_model_manager.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/log_capture.h"
#include "testing/recognition_model_writer.h"

namespace velmorra {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using testing::LogCapture;
using testing::LogLinePattern;
using testing::MemoryModelFileAccess;

const std::vector<std::string>& MultiPoseNames() {
  static const std::vector<std::string> names =
      RecognitionModelManager::ModelNamesForJob(6);
  return names;
}

// A models directory holding every named model but those in `missing`;
// each model has as many stages as its position in the job-6 list plus one,
// so that the tests can tell the models apart.
class ModelManagerTest : public ::testing::Test {
 protected:
  void AddAll(const std::vector<std::string>& missing = {}) {
    std::vector<std::string> names = MultiPoseNames();
    names.push_back(RecognitionModelManager::ModelNamesForJob(8)[0]);
    for (size_t i = 0; i < names.size(); ++i) {
      bool skip = false;
      for (const std::string& m : missing) skip |= m == names[i];
      // Stage counts cycle through 1, 2, 3 by list index: index 4 gets 2, and job 8's model,
      // appended at index 9, gets 1.
      if (!skip) AddModel(names[i], static_cast<int32_t>(i % 3) + 1);
    }
  }
  void AddModel(const std::string& name, int32_t stages) {
    testing::AddRecognitionModelFile(
        &files_, name,
        testing::LayRecognitionModelFile(
            testing::ValidRecognitionModelSpec(stages, 1))
            .bytes);
  }
  // Counts requests, not successes: asking for a file that is missing adds one too.
  size_t Opens() const { return files_.requested_paths().size(); }

  MemoryModelFileAccess files_;
};

TEST(ModelNamesForJobTest, NamesOfEachJob) {
  EXPECT_THAT(RecognitionModelManager::ModelNamesForJob(5),
              ElementsAre("face.face.y0-y0-22-b-N-tree_7-wmd"));
  EXPECT_THAT(RecognitionModelManager::ModelNamesForJob(8),
              ElementsAre("face.face.y0-y0-71-N-tree_7-wmd"));
  EXPECT_THAT(
      RecognitionModelManager::ModelNamesForJob(6),
      ElementsAre("face.face.y0-y0-22-b-N-tree_7-wmd",
                  "face.face.y0-yp18-25-N-tree_7-wmd",
                  "face.face.y0-yp30-25-N-tree_7-wmd",
                  "face.face.yp18-yp30-25-N-tree_7-wmd",
                  "face.face.yp18-yp18-25-N-tree_7-wmd",
                  "face.face.yn18-yp30-25-N-tree_7-wmd",
                  "face.face.yn18-yp18-25-N-tree_7-wmd",
                  "face.face.yp30-yp30-25-N-tree_7-wmd",
                  "face.face.yn30-yp30-25-N-tree_7-wmd"));
  EXPECT_EQ(RecognitionModelManager::ModelNamesForJob(7), MultiPoseNames());
}

TEST(ModelNamesForJobDeathTest, JobsWithoutModelsAreFatal) {
  // Job 9 lies just past the last job that has names. Job 0 is handled in GetModelsForJob and does
  // not reach this switch from there.
  for (int32_t job : {1, 9}) {
    EXPECT_EXIT(RecognitionModelManager::ModelNamesForJob(job),
                ::testing::ExitedWithCode(1),
                "recognition_model_manager.cc:[0-9]+\\] : job is " +
                    std::to_string(job));
  }
}

TEST_F(ModelManagerTest, JobZeroIsEmptyAndReadsNothing) {
  AddAll();
  RecognitionModelManager manager(&files_);
  RecognitionModelSet set;
  // Fills the set first, so that the checks below show job 0 clearing old contents and not just
  // leaving a fresh set alone.
  ASSERT_EQ(manager.GetModelsForJob(8, &set), 0u);
  ASSERT_EQ(manager.GetModelsForJob(0, &set), 0u);
  EXPECT_EQ(set.count, 0);
  EXPECT_EQ(set.models, nullptr);
  EXPECT_TRUE(set.holder.is_null());
  EXPECT_EQ(set.job, 0);
  // The one request is job 8's; job 0 added none.
  EXPECT_EQ(Opens(), 1u);
  EXPECT_EQ(manager.subdirectory(), "recognition");
}

TEST_F(ModelManagerTest, ModelIsReadOnceAndSharedBySets) {
  AddAll();
  RecognitionModelManager manager(&files_);
  RecognitionModelSet first;
  RecognitionModelSet second;
  ASSERT_EQ(manager.GetModelsForJob(8, &first), 0u);
  ASSERT_EQ(manager.GetModelsForJob(8, &second), 0u);
  ASSERT_EQ(first.count, 1);
  ASSERT_EQ(second.count, 1);
  EXPECT_EQ(first.job, 8);
  EXPECT_EQ(first[0], second[0]);
  // Each call allocates its own pointer array, even though the entries point to the same cached
  // model.
  EXPECT_NE(first.models, second.models);
  EXPECT_EQ(first[0]->name, "face.face.y0-y0-71-N-tree_7-wmd");
  EXPECT_THAT(files_.requested_paths(),
              ElementsAre("models/recognition/"
                          "face.face.y0-y0-71-N-tree_7-wmd.bin"));
  // Copies share the pointer array.
  const RecognitionModelSet copy = first;
  EXPECT_EQ(copy.models, first.models);
  // Two owners remain, `first` and `copy`; the holder local to GetModelsForJob was released when
  // it returned.
  EXPECT_EQ(first.holder.use_count(), 2u);
}

TEST_F(ModelManagerTest, SharedModelsAreReadOnceAcrossJobs) {
  AddAll();
  RecognitionModelManager manager(&files_);
  RecognitionModelSet six;
  ASSERT_EQ(manager.GetModelsForJob(6, &six), 0u);
  EXPECT_EQ(Opens(), 9u);
  RecognitionModelSet five;
  ASSERT_EQ(manager.GetModelsForJob(5, &five), 0u);
  // Job 5's only name is also the first of job 6, so the cache answers and the count stays at
  // nine.
  EXPECT_EQ(Opens(), 9u);
  ASSERT_EQ(five.count, 1);
  EXPECT_EQ(five[0], six[0]);
  RecognitionModelSet seven;
  ASSERT_EQ(manager.GetModelsForJob(7, &seven), 0u);
  EXPECT_EQ(Opens(), 9u);
  ASSERT_EQ(seven.count, 9);
  EXPECT_EQ(seven.job, 7);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(seven[i], six[i]);
    EXPECT_EQ(six[i]->name, MultiPoseNames()[i]);
    // The expected counts follow AddAll's cycle, so a pointer stored at the wrong index would
    // often show here as well as in the name.
    EXPECT_EQ(six[i]->stage_features.size(), static_cast<uint64_t>(i % 3 + 1));
  }
  EXPECT_EQ(manager.models().size(), 9u);
}

TEST_F(ModelManagerTest, MissingModelFailsTheSetAndKeepsWhatLoaded) {
  const std::string third = MultiPoseNames()[2];
  AddAll({third});
  RecognitionModelManager manager(&files_);
  RecognitionModelSet set;
  // Gives the set and the cache known contents before the failing call, so that both can be
  // compared afterwards.
  ASSERT_EQ(manager.GetModelsForJob(8, &set), 0u);
  RecognitionModel* const eight = set[0];
  const size_t opens = Opens();
  {
    LogCapture capture;
    EXPECT_EQ(manager.GetModelsForJob(6, &set), kFileNotFound);
    // One failure is logged once at each level on its way up: the reader, the model's Load,
    // GetModel and then GetModelsForJob, which accounts for the two lines from the manager.
    EXPECT_THAT(
        capture.texts(),
        ElementsAre(MatchesRegex(LogLinePattern("recognition_model_reader.cc",
                                                "file not found")),
                    MatchesRegex(LogLinePattern("recognition_model.cc",
                                                "file not found")),
                    MatchesRegex(LogLinePattern("recognition_model_manager.cc",
                                                "file not found")),
                    MatchesRegex(LogLinePattern("recognition_model_manager.cc",
                                                "file not found"))));
  }
  // Two models load and the third request fails, which ends the loop; the six names after it are
  // not asked for.
  EXPECT_EQ(Opens(), opens + 3);
  // The set still holds job 8's model.
  EXPECT_EQ(set.job, 8);
  ASSERT_EQ(set.count, 1);
  EXPECT_EQ(set[0], eight);
  // The list is in load order: job 8's model, then the first two of job 6. The failed one left no
  // entry.
  ASSERT_EQ(manager.models().size(), 3u);
  EXPECT_EQ(std::next(manager.models().begin())->name, MultiPoseNames()[0]);
  EXPECT_EQ(manager.models().back().name, MultiPoseNames()[1]);

  // Once the file is there, only the models still missing are read; the
  // pointers taken before stay valid.
  AddModel(third, 1);
  const size_t before = Opens();
  ASSERT_EQ(manager.GetModelsForJob(6, &set), 0u);
  // Of nine names two are cached, so seven are read, among them the one that failed before,
  // because a failure is not remembered.
  EXPECT_EQ(Opens(), before + 7);
  EXPECT_EQ(eight->name, "face.face.y0-y0-71-N-tree_7-wmd");
  EXPECT_EQ(eight->stage_features.size(), 1u);
  ASSERT_EQ(set.count, 9);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(set[i]->name, MultiPoseNames()[i]);
}

TEST_F(ModelManagerTest, GetModelFailureWritesNothing) {
  RecognitionModelManager manager(&files_);
  // A non-null marker that is compared but not dereferenced, so that even a write of null to `out`
  // would be noticed.
  RecognitionModel* out = reinterpret_cast<RecognitionModel*>(&files_);
  LogCapture capture;
  EXPECT_EQ(manager.GetModel("absent", &out), kFileNotFound);
  EXPECT_EQ(out, reinterpret_cast<RecognitionModel*>(&files_));
  EXPECT_TRUE(manager.models().empty());
  // One line fewer than when a whole set fails, as GetModelsForJob is not involved here.
  EXPECT_EQ(capture.texts().size(), 3u);
}

TEST_F(ModelManagerTest, PointersStayValidWhileLaterModelsLoad) {
  AddAll();
  RecognitionModelManager manager(&files_);
  RecognitionModel* first = nullptr;
  ASSERT_EQ(manager.GetModel(MultiPoseNames()[0], &first), 0u);
  RecognitionModelSet set;
  // Job 6 finds its first model cached and appends the other eight; job 8 then appends one more.
  // The list grows well past the element that `first` points to.
  ASSERT_EQ(manager.GetModelsForJob(6, &set), 0u);
  ASSERT_EQ(manager.GetModelsForJob(8, &set), 0u);
  // Read through the pointer taken before eight more models were cached
  // (under AddressSanitizer a moved element would be reported here).
  EXPECT_EQ(first->name, MultiPoseNames()[0]);
  EXPECT_EQ(first->stage_features.size(), 1u);
  RecognitionModel* again = nullptr;
  ASSERT_EQ(manager.GetModel(MultiPoseNames()[0], &again), 0u);
  // The lookup by name must find the original element, not load a second copy under the same name.
  EXPECT_EQ(again, first);
}

}  // namespace
}  // namespace velmorra
