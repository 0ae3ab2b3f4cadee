// The engine's work queues: a bounded blocking ring buffer of work items and
// a worker-pool job that drains it.
//
// One pair of templates serves every kind of work item (search tasks of the
// pyramid search, comparison blocks of the recognizer). What differs between
// the kinds is said by a small trait, WorkItemTraits<Item>, which the item's
// own header specialises:
//
//   static void Reset(Item* item);      // puts the item in its reset state
//   static void Run(const Item& item);  // does the work, writing its result
//                                       // where the item says
//
// BlockingRingBuffer needs only Reset; WorkQueueJob needs both. Both take
// the trait as a second parameter too, so a test can run real items with a
// test's own Run.
//
// Threads: one owner thread submits, finishes and resets a job; the pool's
// threads pop and run items concurrently. An item's result is written by
// that item alone, so results need no lock; the owner reads them after
// Finish, whose pool wait orders every write before the read.
#ifndef CORE_GENERAL_THREADING_WORK_QUEUE_H_
#define CORE_GENERAL_THREADING_WORK_QUEUE_H_

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/general/logging.h"
#include "core/general/threading/worker_pool.h"
#include "core/types/shared_ptr.h"

namespace velmorra {

template <typename Item>
struct WorkItemTraits;

// The queue capacity for a pool of `num_threads` threads: two slots per
// thread, counting fewer than one thread as one, so that a count of 0 or
// below still gives a usable queue (whose items then run inline anyway).
inline int64_t WorkQueueCapacity(int num_threads) {
  return 2 * int64_t{std::max(num_threads, 1)};
}

// A bounded FIFO of items. Slots are used pre-incremented: a push stores at
// (write_index + 1) mod capacity and a pop takes (read_index + 1) mod
// capacity, and the buffer is full when the next write slot is the last
// read one, so it holds at most capacity - 1 items. Push waits while full;
// Pop waits while empty and open. Closing lets Pop drain what is left and
// then return false; Push does not look at the closed flag. Every wait
// re-tests its condition in a loop, so spurious wake-ups are harmless.
// Any thread; every member takes the buffer's mutex.
template <typename Item, typename Traits = WorkItemTraits<Item>>
class BlockingRingBuffer {
 public:

  // A capacity below 2 could never hold an item (the first Push would wait
  // forever): fatal.
  explicit BlockingRingBuffer(int64_t capacity)
      : capacity_(capacity),
        items_(static_cast<uint64_t>(std::max<int64_t>(capacity, 0))) {
    CHECK_GE(capacity, int64_t{2});
    for (uint64_t i = 0; i < items_.size(); ++i) Traits::Reset(&items_[i]);
  }
  virtual ~BlockingRingBuffer() = default;
  BlockingRingBuffer(const BlockingRingBuffer&) = delete;
  BlockingRingBuffer& operator=(const BlockingRingBuffer&) = delete;

  // Waits while the buffer is full, then stores a copy of `item`.
  virtual void Push(const Item& item) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++push_waiters_;
    not_full_.wait(lock, [this] { return !Full(); });
    --push_waiters_;
    write_index_ = Next(write_index_);
    items_[static_cast<uint64_t>(write_index_)] = item;
    ++count_;
    not_empty_.notify_one();
  }

  // Puts `item` in the reset state, then waits while the buffer is empty
  // and open. False when it is empty and closed; otherwise moves the oldest
  // item into `item` (its slot is reset) and returns true.
  virtual bool Pop(Item* item) {
    Traits::Reset(item);
    std::unique_lock<std::mutex> lock(mutex_);
    ++pop_waiters_;
    not_empty_.wait(lock, [this] { return count_ >= 1 || closed_; });
    --pop_waiters_;
    if (count_ < 1) return false;
    read_index_ = Next(read_index_);
    Item& slot = items_[static_cast<uint64_t>(read_index_)];
    *item = slot;
    Traits::Reset(&slot);
    --count_;
    not_full_.notify_one();
    return true;
  }

  // Drops every waiting item: indices and count to 0, every slot reset.
  // Wakes nobody.
  virtual void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    write_index_ = 0;
    read_index_ = 0;
    count_ = 0;
    for (uint64_t i = 0; i < items_.size(); ++i) Traits::Reset(&items_[i]);
  }

  // No more items will come: waiting and later Pops return false once the
  // buffer is empty.
  virtual void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    not_empty_.notify_all();
  }

  // Pops wait for items again.
  virtual void Reopen() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = false;
    not_empty_.notify_all();
  }

  int64_t capacity() const { return capacity_; }

 private:
  template <typename, typename>
  friend class BlockingRingBufferTestPeer;

  int32_t Next(int32_t index) const {
    return static_cast<int32_t>((int64_t{index} + 1) % capacity_);
  }
  bool Full() const { return Next(write_index_) == read_index_; }

  const int64_t capacity_;
  SharedArray<Item> items_;
  int32_t write_index_ = 0;
  int32_t read_index_ = 0;
  int32_t count_ = 0;
  std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  bool closed_ = false;
  // Threads inside Push or Pop that have not yet got past their wait; read
  // by tests to see that a call is blocked, never by the engine.
  int32_t push_waiters_ = 0;
  int32_t pop_waiters_ = 0;
};

// A pool job that runs the items of its queue. With fewer than two pool
// threads an item runs on the submitting thread inside Submit and the queue
// is never used; otherwise Submit queues it (waiting while the queue is
// full) and hands the job to the pool on the first item after a reset.
// Calling order: Submit any number of times, then WaitAndReset (or Finish),
// then read the results. The owner thread alone calls Submit, Finish,
// WaitAndReset and Clear.
template <typename Item, typename Traits = WorkItemTraits<Item>>
class WorkQueueJob : public WorkerPoolJob {
 public:

  // `capacity` as WorkQueueCapacity of the pool's thread count.
  WorkQueueJob(const SharedPtr<WorkerPool>& pool, int64_t capacity)
      : WorkerPoolJob(pool), queue_(capacity) {}

  // Finishes a job that is not finished (its queued items still run).
  ~WorkQueueJob() override {
    if (!finished_) {
      finished_ = 1;
      queue_.Close();
      pool_->Wait();
    }
  }

  void WaitAndReset() override {
    Finish();
    queue_.Reopen();
    finished_ = 0;
    started_ = 0;
  }

  bool RunNextTask(int /*worker_index*/) override {
    Item item;
    if (!queue_.Pop(&item)) return false;
    Traits::Run(item);
    return true;
  }

  void CloseQueue() override { queue_.Close(); }

  // Runs `item` now (fewer than two pool threads) or queues it. Submitting
  // to a finished job that was not reset is fatal: its queue is closed and
  // no thread would take the item, so a full queue would block for ever.
  virtual void Submit(const Item& item) {
    CHECK(!finished_);
    if (pool_->num_threads() < 2) {
      Traits::Run(item);
      return;
    }
    queue_.Push(item);
    if (!started_) pool_->Run(this);
    started_ = 1;
  }

  // Drops the items still waiting in the queue.
  virtual void Clear() { queue_.Clear(); }

  bool started() const { return started_ != 0; }
  bool finished() const { return finished_ != 0; }

 private:
  template <typename, typename>
  friend class WorkQueueJobTestPeer;

  BlockingRingBuffer<Item, Traits> queue_;
};

}  // namespace velmorra

#endif  // CORE_GENERAL_THREADING_WORK_QUEUE_H_
