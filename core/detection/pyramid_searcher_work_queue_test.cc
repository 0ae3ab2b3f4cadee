/*
 * Checks the queue that carries the pyramid search's tasks, with the search itself replaced by a
 * stub that writes the task's level and region into the task's result slot. TaskAtLevel derives a
 * task's level, flag, region and slot from its arguments, so a test can rebuild the expected task
 * instead of keeping a copy. The tests go from the reset of one task, through a bare ring buffer
 * with a blocked producer, to whole jobs on several pool sizes and a misuse that must end the
 * process.
 */
#include <thread>
#include <vector>

#include "core/detection/pyramid_searcher.h"
#include "core/general/threading/work_queue.h"
#include "gtest/gtest.h"
#include "testing/work_queue_testing.h"

namespace velmorra {
namespace {

// Runs a task as the search would, minus the search: the level and region
// go into the task's own slot as one detection.
struct RecordingTaskTraits {
  static void Reset(SearchTask* task) { WorkItemTraits<SearchTask>::Reset(task); }
  // Appends rather than overwrites, so a task that ran twice on one slot would leave two
  // detections and fail the size check of the pool test.
  static void Run(const SearchTask& task) {
    DetectedObject detection;
    detection.x = static_cast<float>(task.region.x);
    detection.y = static_cast<float>(task.region.y);
    detection.scale_factor = static_cast<float>(task.level);
    detection.confidence =
        task.set_confidence_from_negative_log_false_acceptance ? 1.0f : 0.0f;
    task.result->detections.PushBack(detection);
    task.result->best = detection;
  }
};

using TaskBuffer = BlockingRingBuffer<SearchTask>;
using TaskBufferPeer = BlockingRingBufferTestPeer<SearchTask>;
using TaskJob = WorkQueueJob<SearchTask, RecordingTaskTraits>;

SearchTask TaskAtLevel(int32_t level, SearchResult* result) {
  SearchTask task;
  // Invented addresses, only compared and never followed: RecordingTaskTraits::Run reads none of
  // these pointers. They differ from each other, so a mix-up of two fields would show.
  task.searcher = reinterpret_cast<PyramidSearcher*>(uintptr_t{0x10});
  task.pyramid = reinterpret_cast<const DetectionPyramid*>(uintptr_t{0x20});
  task.parameters =
      reinterpret_cast<const DetectionParameters*>(uintptr_t{0x30});
  task.level = level;
  task.set_confidence_from_negative_log_false_acceptance = (level % 2) == 1;
  // Level 3 gives the region {3, 6, 33, 43} and a true flag; each level has a region of its own.
  task.region = Rect{level, 2 * level, 30 + level, 40 + level};
  task.result = result;
  return task;
}

void ExpectSameTask(const SearchTask& a, const SearchTask& b) {
  EXPECT_EQ(a.searcher, b.searcher);
  EXPECT_EQ(a.model, b.model);
  EXPECT_EQ(a.pyramid, b.pyramid);
  EXPECT_EQ(a.parameters, b.parameters);
  EXPECT_EQ(a.level, b.level);
  EXPECT_EQ(a.set_confidence_from_negative_log_false_acceptance,
            b.set_confidence_from_negative_log_false_acceptance);
  EXPECT_EQ(a.region, b.region);
  EXPECT_EQ(a.result, b.result);
}

TEST(SearchTaskQueueTest, ResetEmptiesTheRegionOnly) {
  SearchResult result;
  SearchTask task = TaskAtLevel(3, &result);
  WorkItemTraits<SearchTask>::Reset(&task);
  EXPECT_EQ(task.region, (Rect{0, 0, -1, -1}));
  EXPECT_EQ(task.level, 3);
  EXPECT_EQ(task.result, &result);

  // Slots that have never held a task must already have the reset region, here the one with right
  // and bottom at -1.
  TaskBuffer buffer(WorkQueueCapacity(2));
  for (uint64_t i = 0; i < 4; ++i) {
    EXPECT_EQ(TaskBufferPeer::Slot(&buffer, i).region, (Rect{0, 0, -1, -1}));
  }
}

// Every field travels through the buffer; a full buffer of four slots
// holds three tasks and blocks the fourth push until a pop; once closed it
// drains and then reports false with the output's region reset.
TEST(SearchTaskQueueTest, BufferCarriesTasksInOrderAndBlocksWhenFull) {
  std::vector<SearchResult> results(4);
  TaskBuffer buffer(WorkQueueCapacity(2));
  for (int32_t level = 0; level < 3; ++level) {
    buffer.Push(TaskAtLevel(level, &results[static_cast<size_t>(level)]));
  }
  std::thread pusher([&] { buffer.Push(TaskAtLevel(3, &results[3])); });
  // Waits until the pusher is really blocked; without this the count below could be read before
  // the fourth push was attempted.
  TaskBufferPeer::AwaitBlockedPushes(&buffer, 1);
  EXPECT_EQ(TaskBufferPeer::Count(&buffer), 3);
  SearchTask out;
  ASSERT_TRUE(buffer.Pop(&out));
  ExpectSameTask(out, TaskAtLevel(0, &results[0]));
  // The pop of level 0 freed a slot, so the fourth push can finish. Joining before Close makes
  // sure level 3 is in the buffer when it is closed.
  pusher.join();
  buffer.Close();
  for (int32_t level = 1; level < 4; ++level) {
    ASSERT_TRUE(buffer.Pop(&out));
    ExpectSameTask(out, TaskAtLevel(level, &results[static_cast<size_t>(level)]));
  }
  EXPECT_FALSE(buffer.Pop(&out));
  EXPECT_EQ(out.region, (Rect{0, 0, -1, -1}));
}

// Two series of tasks on every pool size: each slot receives its own
// task's result, inline below two threads and from the pool above.
TEST(SearchTaskQueueTest, EveryTaskFillsItsOwnSlotOnEveryPoolSize) {
  for (int threads : {0, 1, 2, 4}) {
    SCOPED_TRACE(threads);
    SharedPtr<WorkerPool> pool = WorkerPool::Create(threads);
    TaskJob job(pool, WorkQueueCapacity(pool->num_threads()));
    // The second series submits to the same job, so it also checks that WaitAndReset leaves the
    // job usable.
    for (int series = 0; series < 2; ++series) {
      // Sized once and not grown, so the slot addresses held by the tasks stay valid until
      // WaitAndReset returns.
      std::vector<SearchResult> results(16);
      for (int32_t level = 0; level < 16; ++level) {
        job.Submit(TaskAtLevel(level, &results[static_cast<size_t>(level)]));
      }
      job.WaitAndReset();
      for (int32_t level = 0; level < 16; ++level) {
        const SearchResult& result = results[static_cast<size_t>(level)];
        ASSERT_EQ(result.detections.size(), 1);
        EXPECT_EQ(result.best.scale_factor, static_cast<float>(level));
        EXPECT_EQ(result.best.x, static_cast<float>(level));
        EXPECT_EQ(result.best.y, static_cast<float>(2 * level));
        EXPECT_EQ(result.best.confidence, (level % 2) == 1 ? 1.0f : 0.0f);
      }
    }
  }
}

// The whole scenario runs in the death test's child process, pool included. Finish without a reset
// leaves the job finished, so the second Submit must hit the check and exit with code 1.
TEST(SearchTaskQueueDeathTest, SubmitAfterFinishWithoutResetIsFatal) {
  EXPECT_EXIT(
      {
        SharedPtr<WorkerPool> pool = WorkerPool::Create(2);
        TaskJob job(pool, WorkQueueCapacity(2));
        SearchResult result;
        job.Submit(TaskAtLevel(0, &result));
        job.Finish();
        job.Submit(TaskAtLevel(1, &result));
      },
      testing::ExitedWithCode(1),
      "work_queue.h:[0-9]+\\] Check failed: !finished_");
}

}  // namespace
}  // namespace velmorra
