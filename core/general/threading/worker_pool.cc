/*
 * Runs a pool's job on a fixed set of threads and single posted jobs on a background thread. Each
 * pool worker has its own mutex, and action_ under it carries the commands: Create sets kIdle, Run
 * writes kRunJob, the worker returns to kIdle when its job has no more tasks, and StopAndJoin
 * writes kQuit. A job ends through WorkerPoolJob::Finish, which closes the queue before it waits
 * for idle workers. The background thread picks its job from job_ under state_mutex_ and runs it
 * under job_mutex_.
 */
#include "core/general/threading/worker_pool.h"

#include <system_error>
#include <utility>

#include "core/general/logging.h"

namespace velmorra {
namespace {

std::atomic<int> g_thread_start_limit{-1};
std::atomic<int64_t> g_thread_starts{0};

// Starts `body` on a new thread; false when the system refuses the thread.
template <typename Body>
bool StartThread(std::thread* thread, Body&& body) {
  // A failed exchange reloads limit, so the zero test is repeated and racing callers cannot take
  // the limit below zero. With a limit of 2, two calls move it from 2 to 1 to 0 and the third
  // returns false; at -1 the loop is skipped.
  int limit = g_thread_start_limit.load();
  while (limit >= 0) {
    if (limit == 0) return false;
    if (g_thread_start_limit.compare_exchange_weak(limit, limit - 1)) break;
  }
  try {
    *thread = std::thread(std::forward<Body>(body));
  } catch (const std::system_error&) {
    return false;
  }
  g_thread_starts.fetch_add(1);
  return true;
}

}  // namespace

namespace threading_internal {
void SetThreadStartLimitForTesting(int count) {
  g_thread_start_limit.store(count < 0 ? -1 : count);
}

int64_t ThreadStartsForTesting() { return g_thread_starts.load(); }
}  // namespace threading_internal

void WorkerPoolJob::Finish() {
  if (finished_) return;
  // Set before Wait, because Wait calls Finish again on the pending job with the pool mutex held.
  // That nested call must return at the test above instead of locking the mutex a second time.
  finished_ = 1;
  CloseQueue();
  pool_->Wait();
}

WorkerPool::WorkerPool(int num_workers) {
  Worker* records = num_workers > 0 ? new Worker[num_workers] : nullptr;
  workers_ = SharedArray<Worker>(records, static_cast<uint64_t>(num_workers),
                                 SharedPtr<void>(records, DeleteWorkers));
}

SharedPtr<WorkerPool> WorkerPool::Create(int num_threads) {
  if (num_threads < 0) num_threads = 0;
  WorkerPool* pool = new WorkerPool(num_threads);
  SharedPtr<WorkerPool> shared(pool, DeletePool);
  for (int i = 0; i < num_threads; ++i) {
    Worker* worker = &pool->workers_[i];
    {
      // The state is set before the thread exists: WorkerMain treats kNoThread as fatal, so it
      // must find kIdle on its first look.
      std::lock_guard<std::mutex> lock(worker->mutex);
      worker->index = i;
      worker->action_ = kIdle;
    }
    if (!StartThread(&worker->thread,
                     [pool, worker] { pool->WorkerMain(worker); })) {
      std::lock_guard<std::mutex> lock(worker->mutex);
      worker->index = -1;
      worker->action_ = kNoThread;
      // Stopping at the first failure keeps the started workers at indexes 0 to num_threads_ - 1,
      // the range that Run, Wait and StopAndJoin walk.
      break;
    }
    pool->num_threads_ = i + 1;
  }
  return shared;
}

void WorkerPool::DeleteWorkers(void* workers) {
  delete[] static_cast<Worker*>(workers);
}

void WorkerPool::DeletePool(void* pool) {
  delete static_cast<WorkerPool*>(pool);
}

WorkerPool::~WorkerPool() { StopAndJoin(); }

void WorkerPool::StopAndJoin() {
  for (int i = 0; i < num_threads_; ++i) {
    Worker& worker = workers_[i];
    if (!worker.thread.joinable()) continue;
    {
      std::lock_guard<std::mutex> lock(worker.mutex);
      worker.action_ = kQuit;
      worker.wake.notify_one();
    }
    worker.thread.join();
  }
}

void WorkerPool::Run(WorkerPoolJob* job) {
  std::unique_lock<std::mutex> lock(mutex_);
  condition_.wait(lock, [this] { return pending_job_ == nullptr; });
  pending_job_ = job;
  for (int i = 0; i < num_threads_; ++i) {
    Worker& worker = workers_[i];
    std::lock_guard<std::mutex> worker_lock(worker.mutex);
    worker.job = job;
    worker.action_ = kRunJob;
    worker.wake.notify_one();
  }
}

void WorkerPool::Wait() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (int i = 0; i < num_threads_; ++i) {
    Worker& worker = workers_[i];
    std::unique_lock<std::mutex> worker_lock(worker.mutex);
    worker.done.wait(worker_lock,
                     [&worker] { return worker.action_ == kIdle; });
  }
  if (pending_job_ != nullptr) {
    pending_job_->Finish();
    pending_job_ = nullptr;
  }
  condition_.notify_one();
}

void WorkerPool::WorkerMain(Worker* worker) {
  std::unique_lock<std::mutex> lock(worker->mutex);
  for (;;) {
    switch (worker->action_) {
      case kIdle:
        worker->done.notify_all();
        worker->wake.wait(lock);
        break;
      case kRunJob: {
        WorkerPoolJob* job = worker->job;
        lock.unlock();
        const bool more = job->RunNextTask(worker->index);
        lock.lock();
        // kQuit may have been written while the lock was released for the task. It must not be
        // overwritten with kIdle, or StopAndJoin would wait in join for a thread that has gone
        // back to sleep.
        if (!more && worker->action_ == kRunJob) {
          worker->action_ = kIdle;
          worker->job = nullptr;
        }
        break;
      }
      case kQuit:
        worker->action_ = kNoThread;
        return;
      default:
        LOG(FATAL) << ": action_ is " << worker->action_;
    }
  }
}

BackgroundWorker::~BackgroundWorker() {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    stop_ = true;
    if (!busy_.load()) job_.store(nullptr);
    condition_.notify_all();
  }
  // The state lock is released by now, since the thread needs it to see stop_ and leave.
  if (thread_) thread_->join();
}

void BackgroundWorker::Start() {
  running_.store(true);
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (thread_ || start_failed_) return;
  std::thread* thread = new std::thread();
  if (!StartThread(thread, [this] { ThreadMain(); })) {
    delete thread;
    start_failed_ = true;
    return;
  }
  thread_ = SharedPtr<std::thread>(thread, delete_object<std::thread>);
}

bool BackgroundWorker::Post(BackgroundJob* job) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (start_failed_ || busy_.load() || job_.load() != nullptr) return false;
  job_.store(job);
  condition_.notify_one();
  return true;
}

void BackgroundWorker::WaitForRunningJob() {
  std::lock_guard<std::mutex> lock(job_mutex_);
}

void BackgroundWorker::WaitForIdle() {
  std::unique_lock<std::mutex> state(state_mutex_);
  idle_condition_.wait(state, [this] {
    return start_failed_ || stop_ ||
           (job_.load() == nullptr && !busy_.load());
  });
}

void BackgroundWorker::ThreadMain() {
  std::unique_lock<std::mutex> state(state_mutex_);
  for (;;) {
    if (stop_) {
      idle_condition_.notify_all();
      return;
    }
    BackgroundJob* job = job_.load();
    if (job == nullptr || hold_posted_job_for_testing_) {
      condition_.wait(state);
      continue;
    }
    // Set before the state lock is released, so that Post refuses and the destructor leaves job_
    // alone while the job runs.
    busy_.store(true);
    state.unlock();
    std::unique_lock<std::mutex> running_job(job_mutex_);
    job->Run();
    state.lock();
    // Cleared before job_mutex_ is released, so a caller that waited out this job in
    // WaitForRunningJob finds the worker ready for another post.
    job_.store(nullptr);
    busy_.store(false);
    idle_condition_.notify_all();
    running_job.unlock();
  }
}

void delete_background_worker(void* worker) {
  delete static_cast<BackgroundWorker*>(worker);
}

}  // namespace velmorra
