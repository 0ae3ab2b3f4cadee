// Meeting points for tests of threads: a gate that threads wait at until
// it opens, and a counter that a thread can wait on. Tests order their
// threads with these, never with sleeps or timing.
#ifndef TESTING_THREAD_GATES_H_
#define TESTING_THREAD_GATES_H_

#include <condition_variable>
#include <mutex>

namespace velmorra {

// A gate that tasks wait at until it is opened.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    condition_.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    condition_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  bool open_ = false;
};

// Counts up and lets a thread wait for a value.
class Counter {
 public:
  void Add() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++value_;
    condition_.notify_all();
  }
  void WaitFor(int value) {
    std::unique_lock<std::mutex> lock(mutex_);
    condition_.wait(lock, [&] { return value_ >= value; });
  }
  int value() {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  int value_ = 0;
};

}  // namespace velmorra

#endif  // TESTING_THREAD_GATES_H_
