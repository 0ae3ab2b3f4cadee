// The engine's threads.
//
// WorkerPool is a fixed set of threads started when the pool is made and
// kept until it is destroyed. It runs one WorkerPoolJob at a time and every
// thread works on that job: each asks the job for its next task until the
// job says no task will come. The job decides what a task is; the engine's
// jobs drain a blocking queue that their owner fills.
//
// BackgroundWorker is one thread that runs one posted BackgroundJob at a
// time; a post while a job runs or waits is refused, never queued.
//
// Threads: a pool and its jobs are driven by one owner thread (Run, Finish,
// WaitAndReset); the pool's threads call RunNextTask concurrently. Lock
// order: the pool mutex, then one worker mutex at a time.
#ifndef CORE_GENERAL_THREADING_WORKER_POOL_H_
#define CORE_GENERAL_THREADING_WORKER_POOL_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "core/types/shared_ptr.h"

namespace velmorra {

class WorkerPool;

// Base of every pool job. A job is started by its first submission, ended
// by Finish, and may run again after WaitAndReset. A job is finished before
// it is destroyed. started_ and finished_ belong to the owner thread.
class WorkerPoolJob {
 public:
  explicit WorkerPoolJob(const SharedPtr<WorkerPool>& pool) : pool_(pool) {}
  virtual ~WorkerPoolJob() = default;
  WorkerPoolJob(const WorkerPoolJob&) = delete;
  WorkerPoolJob& operator=(const WorkerPoolJob&) = delete;

  // Finishes the job, reopens its queue and clears started_ and finished_.
  virtual void WaitAndReset() = 0;

  // Once only (later calls do nothing): closes the queue and waits until
  // every worker has run out of tasks and gone idle.
  virtual void Finish();

  // Runs one task on worker `worker_index`, waiting while the queue is
  // empty; false once the queue is closed and empty. Called concurrently by
  // every worker of the pool.
  virtual bool RunNextTask(int worker_index) = 0;

  // Marks the queue closed and wakes every thread waiting on it.
  virtual void CloseQueue() = 0;

 protected:
  SharedPtr<WorkerPool> pool_;
  uint8_t started_ = 0;
  uint8_t finished_ = 0;
};

class WorkerPool {
 public:
  // The states of a worker thread.
  enum Action : int32_t {
    kNoThread = 0,
    kIdle = 1,
    kRunJob = 2,
    kQuit = 4,
  };

  // A pool of `num_threads` started, idle threads (none for 0 or less). A
  // thread that cannot be started is left out: the pool then has the
  // threads that did start and reports that many.
  static SharedPtr<WorkerPool> Create(int num_threads);

  int num_threads() const { return num_threads_; }

  // Hands `job` to every worker and returns at once. Waits first while
  // another job is pending (one job at a time).
  void Run(WorkerPoolJob* job);

  // Blocks until every worker is idle, then ends the pending job through its
  // Finish and lets a waiting Run proceed. Reached through
  // WorkerPoolJob::Finish, never called alone: the pool mutex is held while
  // the job's Finish runs.
  void Wait();

  // The deleter of the worker records: destroys each record, from the last
  // to the first, then releases the array.
  static void DeleteWorkers(void* workers);

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

 private:
  struct Worker {
    int32_t index = -1;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable done;
    WorkerPoolJob* job = nullptr;
    int32_t action_ = kNoThread;
  };

  friend class WorkerPoolTestPeer;

  explicit WorkerPool(int num_workers);
  ~WorkerPool();
  // Asks every started thread to quit and joins it, in index order.
  void StopAndJoin();
  static void DeletePool(void* pool);

  void WorkerMain(Worker* worker);

  std::mutex mutex_;
  std::condition_variable condition_;
  SharedArray<Worker> workers_;
  int num_threads_ = 0;
  WorkerPoolJob* pending_job_ = nullptr;
};

// A job posted to a BackgroundWorker. The worker never owns or deletes it:
// the poster keeps it alive until it has run.
class BackgroundJob {
 public:
  virtual ~BackgroundJob() = default;
  virtual void Run() = 0;
};

// One background thread for one job at a time, held through a SharedPtr
// with delete_background_worker. The owner thread starts, posts, reads the
// flags and waits; the flags are atomics, so the owner may read them at any
// time.
class BackgroundWorker {
 public:
  BackgroundWorker() = default;
  // Drops a job that is waiting but not yet running, lets a running one
  // finish, and joins the thread.
  ~BackgroundWorker();
  BackgroundWorker(const BackgroundWorker&) = delete;
  BackgroundWorker& operator=(const BackgroundWorker&) = delete;

  // Sets running; starts the thread the first time only.
  void Start();

  // Stores `job` and wakes the thread; false, storing nothing, while a job
  // runs or waits, and when the thread could not be started. Never blocks
  // on a running job.
  bool Post(BackgroundJob* job);

  // Returns once no job is running. A job that is only waiting (posted, not
  // yet taken by the thread) is not waited for.
  void WaitForRunningJob();

  // Returns once no job runs and none waits: a job posted but not yet taken
  // by the thread is waited for until it has run. A job posted before Start
  // waits for Start's thread, so the thread that would call Start must not
  // be the one waiting. Returns at once when the thread could not be
  // started (it then holds no job) or the worker is being destroyed.
  void WaitForIdle();

  // Start was called.
  bool running() const { return running_.load(); }
  // A job is executing.
  bool busy() const { return busy_.load(); }
  // The posted job, waiting (busy clear) or running (busy set); null when
  // none.
  BackgroundJob* job() const { return job_.load(); }

 private:
  // Holds the thread before it takes a posted job, so that tests can see a
  // job that is posted and not yet taken on a started worker.
  friend class BackgroundWorkerTestPeer;

  void ThreadMain();

  SharedPtr<std::thread> thread_;
  std::atomic<bool> running_{false};
  bool stop_ = false;
  bool start_failed_ = false;
  // Set only through the test peer: while set the thread leaves a posted
  // job waiting. Guarded by state_mutex_.
  bool hold_posted_job_for_testing_ = false;
  std::atomic<bool> busy_{false};
  std::atomic<BackgroundJob*> job_{nullptr};
  // Held by the thread while a job runs. Taken before state_mutex_, never
  // while holding it.
  std::mutex job_mutex_;
  // Guards the flags and the job pointer.
  std::mutex state_mutex_;
  std::condition_variable condition_;
  // Signalled, under state_mutex_, whenever the thread drops a finished job
  // or ends.
  std::condition_variable idle_condition_;
};

// Runs the worker's destructor and frees it.
void delete_background_worker(void* worker);

namespace threading_internal {
// After `count` more successful starts, every thread start fails as if the
// system refused it; a negative count lifts the limit. For tests of the
// start-failure paths.
void SetThreadStartLimitForTesting(int count);

// The number of threads the engine has started so far. A thread is started
// on the thread that calls WorkerPool::Create or BackgroundWorker::Start,
// so a test that reads this before and after its own calls sees exactly the
// threads those calls started, however many threads the process (or an
// emulator around it) has besides. For tests.
int64_t ThreadStartsForTesting();
}  // namespace threading_internal

}  // namespace velmorra

#endif  // CORE_GENERAL_THREADING_WORKER_POOL_H_
