// Test peers of the work queues: they read a queue's counters, so that a
// test can see a call blocked in its wait without sleeping or timing
// anything.
#ifndef TESTING_WORK_QUEUE_TESTING_H_
#define TESTING_WORK_QUEUE_TESTING_H_

#include <cstdint>
#include <mutex>
#include <thread>

#include "core/general/threading/work_queue.h"
#include "testing/thread_gates.h"

namespace velmorra {

template <typename Item, typename Traits = WorkItemTraits<Item>>
class BlockingRingBufferTestPeer {
 public:
  static int32_t Count(BlockingRingBuffer<Item, Traits>* buffer) {
    std::lock_guard<std::mutex> lock(buffer->mutex_);
    return buffer->count_;
  }
  static int32_t WriteIndex(BlockingRingBuffer<Item, Traits>* buffer) {
    std::lock_guard<std::mutex> lock(buffer->mutex_);
    return buffer->write_index_;
  }
  // A thread counted here holds no lock and is inside its condition wait:
  // the count is raised and the condition tested under one hold of the
  // mutex, and lowered only after the wait returned.
  static int32_t BlockedPushes(BlockingRingBuffer<Item, Traits>* buffer) {
    std::lock_guard<std::mutex> lock(buffer->mutex_);
    return buffer->push_waiters_;
  }
  static int32_t BlockedPops(BlockingRingBuffer<Item, Traits>* buffer) {
    std::lock_guard<std::mutex> lock(buffer->mutex_);
    return buffer->pop_waiters_;
  }
  // Returns once `count` threads are blocked in Push (Pop).
  static void AwaitBlockedPushes(BlockingRingBuffer<Item, Traits>* buffer,
                                 int32_t count) {
    while (BlockedPushes(buffer) < count) std::this_thread::yield();
  }
  static void AwaitBlockedPops(BlockingRingBuffer<Item, Traits>* buffer,
                               int32_t count) {
    while (BlockedPops(buffer) < count) std::this_thread::yield();
  }
  static Item Slot(BlockingRingBuffer<Item, Traits>* buffer, uint64_t index) {
    std::lock_guard<std::mutex> lock(buffer->mutex_);
    return buffer->items_[index];
  }
};

template <typename Item, typename Traits = WorkItemTraits<Item>>
class WorkQueueJobTestPeer {
 public:
  static BlockingRingBuffer<Item, Traits>* Queue(WorkQueueJob<Item, Traits>* job) {
    return &job->queue_;
  }
};

}  // namespace velmorra

#endif  // TESTING_WORK_QUEUE_TESTING_H_
