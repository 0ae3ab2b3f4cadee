// The comparison-block instance of the engine's work queue: its reset
// item, and comparison jobs on one and on four pool threads. The queue
// templates' own behaviour is tested with them.
#include <cstdint>
#include <vector>

#include "core/recognition/recognizer.h"
#include "gtest/gtest.h"
#include "testing/comparison_pass.h"
#include "testing/recognition_gallery_writer.h"
#include "testing/thread_gates.h"
#include "testing/work_queue_testing.h"

namespace velmorra {
namespace {

using testing::LoadedModel;
using testing::PairCodeTemplate;
using testing::PairFunctionModelSpec;
using testing::PairFunctionValue;

using QueuePeer = BlockingRingBufferTestPeer<ComparisonBlock>;

void ExpectReset(const ComparisonBlock& block) {
  EXPECT_EQ(block.context, nullptr);
  EXPECT_EQ(block.rect, (Rect{0, 0, -1, -1}));
}

SharedArray<RecognitionTemplate> QueryTemplates(int32_t rows) {
  SharedArray<RecognitionTemplate> templates(static_cast<uint64_t>(rows));
  for (int32_t r = 0; r < rows; ++r) {
    templates[static_cast<uint64_t>(r)] =
        PairCodeTemplate(static_cast<uint8_t>(r % 8), "face.pair-wmd", false,
                         RecognitionTemplate::ARGUMENT_1);
  }
  return templates;
}

ArrayList<int32_t> Positions(int32_t count) {
  ArrayList<int32_t> positions(count);
  for (int32_t p = 0; p < count; ++p) positions.PushBack(p);
  return positions;
}

SharedArray<RecognitionTemplate> TargetTemplate() {
  SharedArray<RecognitionTemplate> templates(1);
  templates[0] = PairCodeTemplate(5, "face.pair-wmd", false,
                                  RecognitionTemplate::ARGUMENT_2);
  return templates;
}

const RecognitionModel& PairModel() {
  static const RecognitionModel* const model = new RecognitionModel(
      LoadedModel(PairFunctionModelSpec(false), "face.pair-wmd"));
  return *model;
}

// A pass of `rows` query templates against one target template.
struct Pass : testing::ComparisonPass {
  explicit Pass(int32_t rows)
      : ComparisonPass(PairModel(), QueryTemplates(rows), TargetTemplate(),
                       Positions(rows), Positions(1),
                       SparseMatrix(IndexRange{0, 0}, IndexRange{0, rows - 1},
                                    false, -1.5001f, -1.4999f, -1.5f)),
        model(PairModel()) {}

  ComparisonBlock Row(int32_t r) { return Block(Rect{0, r, 1, 1}); }

  bool Merged(int32_t r) const {
    return mask(r, 0) == 1 &&
           output.Get(r, 0) == PairFunctionValue(static_cast<uint8_t>(r % 8), 5);
  }

  const RecognitionModel& model;
};

TEST(ComparisonQueueTest, ResetItemAndClosedEmptyPop) {
  ComparisonBlock block{reinterpret_cast<BlockComparisonContext*>(uintptr_t{8}),
                        Rect{1, 2, 3, 4}};
  WorkItemTraits<ComparisonBlock>::Reset(&block);
  ExpectReset(block);

  ComparisonBlockQueue queue(4);
  for (uint64_t i = 0; i < 4; ++i) ExpectReset(QueuePeer::Slot(&queue, i));
  Pass pass(1);
  queue.Push(pass.Row(0));
  queue.Close();
  // A closed queue still hands out what it holds, then leaves the out item
  // reset.
  ComparisonBlock out;
  ASSERT_TRUE(queue.Pop(&out));
  EXPECT_EQ(out.context, &pass.context);
  EXPECT_EQ(out.rect, (Rect{0, 0, 1, 1}));
  out = pass.Row(0);
  EXPECT_FALSE(queue.Pop(&out));
  ExpectReset(out);
}

// Below two threads Submit runs the block itself: each is merged when
// Submit returns and the queue is never written.
TEST(ComparisonQueueTest, OneThreadJobMergesInsideSubmitAndLeavesItsQueue) {
  SharedPtr<WorkerPool> pool = WorkerPool::Create(1);
  ASSERT_EQ(pool->num_threads(), 1);
  Pass pass(5);
  ComparisonJob job(pool, kComparisonQueueSlotsPerThread);
  ComparisonBlockQueue* queue = WorkQueueJobTestPeer<ComparisonBlock>::Queue(&job);
  for (int32_t r = 0; r < 5; ++r) {
    job.Submit(pass.Row(r));
    EXPECT_TRUE(pass.Merged(r)) << r;
    EXPECT_EQ(QueuePeer::Count(queue), 0);
    EXPECT_EQ(QueuePeer::WriteIndex(queue), 0);
  }
  EXPECT_FALSE(job.started());
  job.Finish();
  EXPECT_TRUE(job.finished());
}

// Runs each block as the engine does, once the test opens the gate.
Gate* g_block_gate = nullptr;

struct GatedComparisonTraits {
  static void Reset(ComparisonBlock* block) {
    WorkItemTraits<ComparisonBlock>::Reset(block);
  }
  static void Run(const ComparisonBlock& block) {
    g_block_gate->Pass();
    WorkItemTraits<ComparisonBlock>::Run(block);
  }
};

// With four threads the blocks go through the queue: none is merged while
// the workers are held, and every one is merged when Finish returns.
TEST(ComparisonQueueTest, FourThreadJobHasMergedEveryBlockWhenFinishReturns) {
  SharedPtr<WorkerPool> pool = WorkerPool::Create(4);
  ASSERT_EQ(pool->num_threads(), 4);
  const std::vector<Rect> blocks = ComparisonBlocks(20, 1, 4, false);
  ASSERT_EQ(blocks.size(), 20u);
  {
    Pass pass(20);
    ComparisonJob job(pool, kComparisonQueueSlotsPerThread * 4);
    for (const Rect& rect : blocks) job.Submit({&pass.context, rect});
    EXPECT_TRUE(job.started());
    job.Finish();
    for (int32_t r = 0; r < 20; ++r) EXPECT_TRUE(pass.Merged(r)) << r;
  }
  {
    Gate gate;
    g_block_gate = &gate;
    Pass pass(20);
    WorkQueueJob<ComparisonBlock, GatedComparisonTraits> job(
        pool, kComparisonQueueSlotsPerThread * 4);
    for (const Rect& rect : blocks) job.Submit({&pass.context, rect});
    // The workers wait at the gate before they score or merge anything.
    for (int32_t r = 0; r < 20; ++r) EXPECT_EQ(pass.mask(r, 0), 0) << r;
    gate.Open();
    job.Finish();
    for (int32_t r = 0; r < 20; ++r) EXPECT_TRUE(pass.Merged(r)) << r;
    g_block_gate = nullptr;
  }
}

// RunBlockComparison on a pool hands each pass to the pool as one job and
// returns with all of it merged; the pool is ready for the next pass.
TEST(ComparisonQueueTest, PassesRunOneAfterAnotherOnOnePool) {
  SharedPtr<WorkerPool> pool = WorkerPool::Create(4);
  ASSERT_EQ(pool->num_threads(), 4);
  for (int pass_number = 0; pass_number < 3; ++pass_number) {
    SCOPED_TRACE(pass_number);
    Pass pass(37);
    ASSERT_EQ(RunBlockComparison(pool, pass.model, pass.first, pass.second,
                                 pass.first_indices, pass.second_indices,
                                 false, true, false, &pass.mask, &pass.output),
              0);
    for (int32_t r = 0; r < 37; ++r) EXPECT_TRUE(pass.Merged(r)) << r;
  }
}

}  // namespace
}  // namespace velmorra
