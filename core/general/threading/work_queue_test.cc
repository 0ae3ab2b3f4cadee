#include "core/general/threading/work_queue.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "testing/work_queue_testing.h"

namespace velmorra {

// A work item of the tests: writes `value` and the running thread into its
// own slot, after announcing itself and passing its gate when it has them.
struct TestItem {
  struct Slot {
    int32_t value = -1;
    std::thread::id thread;
  };
  Slot* slot = nullptr;
  int32_t value = -1;
  Counter* arrivals = nullptr;
  Gate* gate = nullptr;
};

template <>
struct WorkItemTraits<TestItem> {
  static void Reset(TestItem* item) { *item = TestItem(); }
  static void Run(const TestItem& item) {
    if (item.arrivals != nullptr) item.arrivals->Add();
    if (item.gate != nullptr) item.gate->Pass();
    item.slot->thread = std::this_thread::get_id();
    item.slot->value = item.value;
  }
};

namespace {

using Buffer = BlockingRingBuffer<TestItem>;
using BufferPeer = BlockingRingBufferTestPeer<TestItem>;
using Job = WorkQueueJob<TestItem>;
using JobPeer = WorkQueueJobTestPeer<TestItem>;

TestItem ItemWithValue(int32_t value) {
  TestItem item;
  item.value = value;
  return item;
}

TEST(WorkQueueCapacityTest, TwoSlotsPerThreadCountingAtLeastOne) {
  struct Case {
    int threads;
    int64_t capacity;
  };
  const Case cases[] = {{-3, 2}, {0, 2}, {1, 2}, {2, 4}, {4, 8}};
  for (const Case& c : cases) {
    EXPECT_EQ(WorkQueueCapacity(c.threads), c.capacity) << c.threads;
    // Every such capacity makes a buffer that takes an item.
    Buffer buffer(WorkQueueCapacity(c.threads));
    buffer.Push(ItemWithValue(7));
    TestItem out;
    ASSERT_TRUE(buffer.Pop(&out));
    EXPECT_EQ(out.value, 7);
  }
}

TEST(BlockingRingBufferDeathTest, CapacityBelowTwoIsFatal) {
  for (int64_t capacity : {int64_t{1}, int64_t{0}, int64_t{-4}}) {
    EXPECT_EXIT(Buffer buffer(capacity), ::testing::ExitedWithCode(1),
                "work_queue.h:[0-9]+\\] Check failed: capacity>=int64_t\\{2\\} " +
                    std::to_string(capacity) + ">=2")
        << capacity;
  }
}

TEST(BlockingRingBufferTest, SlotsStartResetAndPopsAreFifo) {
  Buffer buffer(4);
  for (uint64_t i = 0; i < 4; ++i) {
    EXPECT_EQ(BufferPeer::Slot(&buffer, i).value, -1);
  }
  // Wrap the indices round the ring twice.
  for (int32_t round = 0; round < 3; ++round) {
    for (int32_t i = 0; i < 3; ++i) buffer.Push(ItemWithValue(10 * round + i));
    EXPECT_EQ(BufferPeer::Count(&buffer), 3);
    for (int32_t i = 0; i < 3; ++i) {
      TestItem out;
      ASSERT_TRUE(buffer.Pop(&out));
      EXPECT_EQ(out.value, 10 * round + i);
    }
  }
  for (uint64_t i = 0; i < 4; ++i) {
    EXPECT_EQ(BufferPeer::Slot(&buffer, i).value, -1) << "popped slot " << i;
  }
}

TEST(BlockingRingBufferTest, CapacityFourTakesThreeAndAFourthWaitsForAPop) {
  Buffer buffer(4);
  for (int32_t i = 0; i < 3; ++i) buffer.Push(ItemWithValue(i));
  EXPECT_EQ(BufferPeer::Count(&buffer), 3);

  bool fourth_pushed = false;
  std::thread pusher([&] {
    buffer.Push(ItemWithValue(3));
    fourth_pushed = true;
  });
  BufferPeer::AwaitBlockedPushes(&buffer, 1);
  EXPECT_EQ(BufferPeer::Count(&buffer), 3);

  TestItem out;
  ASSERT_TRUE(buffer.Pop(&out));
  EXPECT_EQ(out.value, 0);
  pusher.join();
  EXPECT_TRUE(fourth_pushed);
  for (int32_t expected = 1; expected <= 3; ++expected) {
    ASSERT_TRUE(buffer.Pop(&out));
    EXPECT_EQ(out.value, expected);
  }
}

TEST(BlockingRingBufferTest, ClosedBufferDrainsThenPopIsFalse) {
  Buffer buffer(4);
  buffer.Push(ItemWithValue(1));
  buffer.Push(ItemWithValue(2));
  buffer.Close();
  TestItem out;
  ASSERT_TRUE(buffer.Pop(&out));
  EXPECT_EQ(out.value, 1);
  ASSERT_TRUE(buffer.Pop(&out));
  EXPECT_EQ(out.value, 2);
  EXPECT_FALSE(buffer.Pop(&out));
  EXPECT_EQ(out.value, -1) << "a failed pop leaves the output reset";
  // Push ignores the closed flag; the item is delivered.
  buffer.Push(ItemWithValue(3));
  ASSERT_TRUE(buffer.Pop(&out));
  EXPECT_EQ(out.value, 3);
}

TEST(BlockingRingBufferTest, EmptyPopWaitsUntilCloseAndAgainAfterReopen) {
  Buffer buffer(4);
  bool popped = true;
  TestItem out = ItemWithValue(99);
  std::thread first([&] { popped = buffer.Pop(&out); });
  BufferPeer::AwaitBlockedPops(&buffer, 1);
  buffer.Close();
  first.join();
  EXPECT_FALSE(popped);
  EXPECT_EQ(out.value, -1);

  buffer.Reopen();
  std::thread second([&] { popped = buffer.Pop(&out); });
  BufferPeer::AwaitBlockedPops(&buffer, 1);
  buffer.Push(ItemWithValue(5));
  second.join();
  EXPECT_TRUE(popped);
  EXPECT_EQ(out.value, 5);
}

TEST(BlockingRingBufferTest, ClearDropsWaitingItemsAndResetsSlots) {
  Buffer buffer(4);
  buffer.Push(ItemWithValue(1));
  buffer.Push(ItemWithValue(2));
  buffer.Clear();
  EXPECT_EQ(BufferPeer::Count(&buffer), 0);
  EXPECT_EQ(BufferPeer::WriteIndex(&buffer), 0);
  for (uint64_t i = 0; i < 4; ++i) {
    EXPECT_EQ(BufferPeer::Slot(&buffer, i).value, -1);
  }
  buffer.Close();
  TestItem out;
  EXPECT_FALSE(buffer.Pop(&out));
}

// The life of a job for every kind of pool: below two threads each item
// runs inline, on the submitting thread, and never enters the queue; from
// two threads on the pool runs them. A second series after WaitAndReset
// must be handed to the pool again, and WaitAndReset with nothing
// submitted returns.
TEST(WorkQueueJobTest, SeriesOfItemsRunOnEveryPoolSize) {
  for (int threads : {-3, 0, 1, 2, 4}) {
    SCOPED_TRACE(threads);
    SharedPtr<WorkerPool> pool = WorkerPool::Create(threads);
    const bool inline_run = pool->num_threads() < 2;
    Job job(pool, WorkQueueCapacity(pool->num_threads()));
    job.WaitAndReset();
    EXPECT_FALSE(job.started());
    EXPECT_FALSE(job.finished());
    for (int series = 0; series < 3; ++series) {
      std::vector<TestItem::Slot> slots(20);
      for (int32_t i = 0; i < 20; ++i) {
        TestItem item = ItemWithValue(100 * series + i);
        item.slot = &slots[static_cast<size_t>(i)];
        job.Submit(item);
        if (inline_run) {
          EXPECT_EQ(slots[static_cast<size_t>(i)].value, item.value);
          EXPECT_EQ(BufferPeer::WriteIndex(JobPeer::Queue(&job)), 0);
        }
      }
      EXPECT_EQ(job.started(), !inline_run);
      job.WaitAndReset();
      EXPECT_FALSE(job.started());
      EXPECT_FALSE(job.finished());
      for (int32_t i = 0; i < 20; ++i) {
        const TestItem::Slot& slot = slots[static_cast<size_t>(i)];
        EXPECT_EQ(slot.value, 100 * series + i);
        EXPECT_EQ(slot.thread == std::this_thread::get_id(), inline_run);
      }
    }
  }
}

// With two threads the queue has four slots: two items held at their gate
// occupy both threads, three more wait in the queue, and the sixth Submit
// blocks until a thread takes one.
TEST(WorkQueueJobTest, SubmitWaitsWhileTheQueueIsFull) {
  SharedPtr<WorkerPool> pool = WorkerPool::Create(2);
  ASSERT_EQ(pool->num_threads(), 2);
  Job job(pool, WorkQueueCapacity(2));
  Gate gate;
  Counter arrivals;
  std::vector<TestItem::Slot> slots(6);
  auto item_at = [&](int32_t i) {
    TestItem item = ItemWithValue(i);
    item.slot = &slots[static_cast<size_t>(i)];
    item.arrivals = &arrivals;
    item.gate = &gate;
    return item;
  };
  job.Submit(item_at(0));
  job.Submit(item_at(1));
  arrivals.WaitFor(2);
  for (int32_t i = 2; i < 5; ++i) job.Submit(item_at(i));
  bool sixth_submitted = false;
  std::thread submitter([&] {
    job.Submit(item_at(5));
    sixth_submitted = true;
  });
  BufferPeer::AwaitBlockedPushes(JobPeer::Queue(&job), 1);
  EXPECT_EQ(BufferPeer::Count(JobPeer::Queue(&job)), 3);
  gate.Open();
  submitter.join();
  EXPECT_TRUE(sixth_submitted);
  job.WaitAndReset();
  for (int32_t i = 0; i < 6; ++i) {
    EXPECT_EQ(slots[static_cast<size_t>(i)].value, i);
  }
}

// The second Finish must not wait for the pool: here the pool is busy with
// another job whose item is held at a gate until that Finish has returned,
// so a second wait would never end.
TEST(WorkQueueJobTest, FinishTwiceWaitsForThePoolOnce) {
  SharedPtr<WorkerPool> pool = WorkerPool::Create(2);
  ASSERT_EQ(pool->num_threads(), 2);
  Job job(pool, WorkQueueCapacity(2));
  TestItem::Slot slot;
  TestItem item = ItemWithValue(1);
  item.slot = &slot;
  job.Submit(item);
  job.Finish();
  EXPECT_TRUE(job.finished());
  EXPECT_EQ(slot.value, 1);

  Job other(pool, WorkQueueCapacity(2));
  Gate gate;
  Counter arrivals;
  TestItem::Slot other_slot;
  TestItem held = ItemWithValue(2);
  held.slot = &other_slot;
  held.gate = &gate;
  held.arrivals = &arrivals;
  other.Submit(held);
  arrivals.WaitFor(1);
  job.Finish();
  EXPECT_TRUE(job.finished());
  gate.Open();
  other.WaitAndReset();
  EXPECT_EQ(other_slot.value, 2);
}

// A job destroyed without Finish still runs what it was given and waits for
// the pool before its queue goes.
TEST(WorkQueueJobTest, DestroyingAnUnfinishedJobRunsItsItems) {
  for (int threads : {1, 2, 4}) {
    SCOPED_TRACE(threads);
    SharedPtr<WorkerPool> pool = WorkerPool::Create(threads);
    std::vector<TestItem::Slot> slots(12);
    {
      Job job(pool, WorkQueueCapacity(pool->num_threads()));
      for (int32_t i = 0; i < 12; ++i) {
        TestItem item = ItemWithValue(i);
        item.slot = &slots[static_cast<size_t>(i)];
        job.Submit(item);
      }
    }
    for (int32_t i = 0; i < 12; ++i) {
      EXPECT_EQ(slots[static_cast<size_t>(i)].value, i);
    }
    // The pool takes a new job afterwards.
    Job next(pool, WorkQueueCapacity(pool->num_threads()));
    TestItem::Slot slot;
    TestItem item = ItemWithValue(40);
    item.slot = &slot;
    next.Submit(item);
    next.WaitAndReset();
    EXPECT_EQ(slot.value, 40);
  }
}

TEST(WorkQueueJobTest, ClearDropsQueuedItems) {
  SharedPtr<WorkerPool> pool = WorkerPool::Create(2);
  ASSERT_EQ(pool->num_threads(), 2);
  Job job(pool, WorkQueueCapacity(2));
  Gate gate;
  Counter arrivals;
  std::vector<TestItem::Slot> slots(5);
  for (int32_t i = 0; i < 5; ++i) {
    TestItem item = ItemWithValue(i);
    item.slot = &slots[static_cast<size_t>(i)];
    if (i < 2) {
      item.gate = &gate;
      item.arrivals = &arrivals;
    }
    job.Submit(item);
    if (i == 1) arrivals.WaitFor(2);
  }
  job.Clear();
  gate.Open();
  job.WaitAndReset();
  EXPECT_EQ(slots[0].value, 0);
  EXPECT_EQ(slots[1].value, 1);
  for (int32_t i = 2; i < 5; ++i) {
    EXPECT_EQ(slots[static_cast<size_t>(i)].value, -1) << i;
  }
}

TEST(WorkQueueJobDeathTest, SubmitAfterFinishWithoutResetIsFatal) {
  for (int threads : {1, 2}) {
    EXPECT_EXIT(
        {
          SharedPtr<WorkerPool> pool = WorkerPool::Create(threads);
          Job job(pool, WorkQueueCapacity(threads));
          TestItem::Slot slot;
          TestItem item = ItemWithValue(1);
          item.slot = &slot;
          job.Submit(item);
          job.Finish();
          job.Submit(item);
        },
        testing::ExitedWithCode(1), "work_queue.h:[0-9]+\\] Check failed: !finished_")
        << threads;
  }
}

}  // namespace
}  // namespace velmorra
