/*
 * Checks the pool and the background worker through their public calls, with peers that reach
 * private state where those calls do not suffice. Pool tests submit closures to QueueJob, which
 * starts itself on the pool at its first queued task; worker tests post a RecordingJob that notes
 * when it began and when it ended. Gates hold tasks in the middle and counters tell when they have
 * begun, so the order of events is forced without sleeping. Tests that limit thread starts lift
 * the process-wide limit again right after the call under test.
 */
#include "core/general/threading/worker_pool.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "testing/background_worker_testing.h"
#include "testing/thread_gates.h"

namespace velmorra {

// Reaches the worker records of a pool.
class WorkerPoolTestPeer {
 public:
  static void StopAndJoin(WorkerPool* pool) { pool->StopAndJoin(); }
  static int32_t Action(WorkerPool* pool, int index) {
    WorkerPool::Worker& worker = pool->workers_[index];
    std::lock_guard<std::mutex> lock(worker.mutex);
    return worker.action_;
  }
  static void SetAction(WorkerPool* pool, int index, int32_t action) {
    WorkerPool::Worker& worker = pool->workers_[index];
    std::lock_guard<std::mutex> lock(worker.mutex);
    worker.action_ = action;
    // A worker sleeping in kIdle looks at action_ again only when woken, so without this call the
    // stored value could go unnoticed.
    worker.wake.notify_one();
  }
};

namespace {

// The shape of the engine's jobs: a blocking queue of tasks, run inline on
// pools of fewer than two threads.
class QueueJob : public WorkerPoolJob {
 public:
  using WorkerPoolJob::WorkerPoolJob;
  // Finish has to run here and not in a base destructor: it calls the virtual CloseQueue, and the
  // workers use this class's queue and mutex until they are idle.
  ~QueueJob() override { Finish(); }

  void Submit(std::function<void()> task) {
    // Inline tasks never reach the queue or call Run, so started_ stays 0 and the task is done
    // when Submit returns. Finish still works then: it closes an empty queue and finds nothing
    // pending.
    if (pool_->num_threads() < 2) {
      task();
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
      condition_.notify_one();
    }
    // Run is called once per round, because it waits while any job is pending, this one included.
    // Later tasks reach the workers through the queue alone.
    if (!started_) {
      pool_->Run(this);
      started_ = 1;
    }
  }

  bool RunNextTask(int worker_index) override {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      condition_.wait(lock, [this] { return closed_ || !tasks_.empty(); });
      // The test is for an empty queue and not for closed_, so tasks still queued at closing are
      // run before the workers are told to stop. With three tasks left at CloseQueue, three more
      // calls return true and the ones after them false.
      if (tasks_.empty()) return false;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    EXPECT_GE(worker_index, 0);
    EXPECT_LT(worker_index, pool_->num_threads());
    // Run without the queue lock, so that other workers can take tasks and the owner can submit
    // while this one is busy.
    task();
    return true;
  }

  void CloseQueue() override {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    ++close_count_;
    condition_.notify_all();
  }

  void WaitAndReset() override {
    Finish();
    // Finish has returned, so every worker is idle and none can see the queue reopen halfway.
    // Clearing started_ makes the next Submit call Run again.
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = false;
    started_ = 0;
    finished_ = 0;
  }

  int close_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return close_count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  std::deque<std::function<void()>> tasks_;
  bool closed_ = false;
  int close_count_ = 0;
};

// Threads are counted where the engine starts them, never in the process:
// the process also holds the test runner's threads, threads of earlier tests
// still being torn down and, under qemu-user, the emulator's own.
int64_t ThreadStarts() { return threading_internal::ThreadStartsForTesting(); }

TEST(WorkerPoolTest, FinishReturnsAfterTheLastOfTenTasks) {
  SharedPtr<WorkerPool> pool = WorkerPool::Create(4);
  ASSERT_EQ(pool->num_threads(), 4);
  QueueJob job(pool);
  Gate gate;
  Counter started;
  std::atomic<int> finished{0};
  // Ten tasks on four threads leave six in the queue when Finish closes it, so the test covers
  // both tasks being run and tasks not yet taken.
  for (int i = 0; i < 10; ++i) {
    job.Submit([&] {
      started.Add();
      gate.Pass();
      ++finished;
    });
  }
  std::atomic<bool> finish_returned{false};
  int finished_at_return = -1;
  std::thread owner([&] {
    job.Finish();
    // A plain int is enough, as the main thread reads it only after joining this thread.
    finished_at_return = finished.load();
    finish_returned = true;
  });
  started.WaitFor(4);  // every thread holds a task at the gate
  EXPECT_FALSE(finish_returned.load());
  gate.Open();
  owner.join();
  EXPECT_EQ(finished_at_return, 10);
  EXPECT_EQ(started.value(), 10);
}

TEST(WorkerPoolTest, FinishTwiceWaitsOnce) {
  SharedPtr<WorkerPool> pool = WorkerPool::Create(3);
  QueueJob job(pool);
  Counter ran;
  job.Submit([&] { ran.Add(); });
  job.Finish();
  job.Finish();
  // The count also covers the nested Finish that Wait makes on the pending job: neither it nor the
  // second call above closes the queue again.
  EXPECT_EQ(job.close_count(), 1);
  EXPECT_EQ(ran.value(), 1);
}

TEST(WorkerPoolTest, JobRunsAgainAfterWaitAndReset) {
  SharedPtr<WorkerPool> pool = WorkerPool::Create(2);
  QueueJob job(pool);
  std::atomic<int> ran{0};
  for (int round = 1; round <= 3; ++round) {
    for (int i = 0; i < 5; ++i) job.Submit([&] { ++ran; });
    job.WaitAndReset();
    // ran is never reset, so the expected totals are 5, 10 and 15. A lower value would mean that
    // WaitAndReset returned with tasks outstanding or that a later round did not start.
    EXPECT_EQ(ran.load(), 5 * round);
  }
}

TEST(WorkerPoolTest, SecondJobWaitsForTheFirst) {
  SharedPtr<WorkerPool> pool = WorkerPool::Create(2);
  QueueJob first(pool);
  QueueJob second(pool);
  Gate gate;
  Counter started;
  std::atomic<bool> second_ran{false};
  first.Submit([&] {
    started.Add();
    gate.Pass();
  });
  // Makes sure that the first job is pending before the other thread submits, so the second job's
  // Run has to wait for the slot.
  started.WaitFor(1);
  std::thread other([&] {
    second.Submit([&] { second_ran = true; });
    second.Finish();
  });
  gate.Open();
  // Wait, called from here, clears the pending job and notifies the Run blocked in the other
  // thread. Joining that thread before this call would hang.
  first.Finish();
  other.join();
  EXPECT_TRUE(second_ran.load());
}

TEST(WorkerPoolTest, DestructionJoinsEveryThread) {
  SharedPtr<WorkerPool> pool = WorkerPool::Create(5);
  {
    QueueJob job(pool);
    for (int i = 0; i < 20; ++i) job.Submit([] {});
  }
  // The job's destructor has waited for all workers, so kIdle can be expected here without further
  // waiting.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(WorkerPoolTestPeer::Action(pool.get(), i), WorkerPool::kIdle);
  }
  WorkerPoolTestPeer::StopAndJoin(pool.get());
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(WorkerPoolTestPeer::Action(pool.get(), i), WorkerPool::kNoThread);
  }
  // The destructor calls StopAndJoin again over the same five records; their threads are no longer
  // joinable, so each is skipped.
  pool.Reset();  // joins nothing twice
}

TEST(WorkerPoolTest, ThreadsEndWhenThePoolGoes) {
  // Static because the destructor of a local struct cannot use the automatic variables of the
  // function around it. It is set to 0 below so that a repeated run in one process starts afresh.
  static std::atomic<int> ended{0};
  struct EndMarker {
    ~EndMarker() { ++ended; }
  };
  ended = 0;
  SharedPtr<WorkerPool> pool = WorkerPool::Create(3);
  {
    QueueJob job(pool);
    Gate gate;
    Counter started;
    for (int i = 0; i < 3; ++i) {
      job.Submit([&] {
        // Built once on each thread that runs this task and destroyed when that thread ends, so
        // ended counts finished threads and not finished tasks.
        thread_local EndMarker marker;
        (void)marker;
        started.Add();
        gate.Pass();
      });
    }
    // All three tasks are held at the same moment, which puts each on a different thread.
    // Otherwise one thread could run two of them and fewer than three markers would exist.
    started.WaitFor(3);
    gate.Open();
  }
  pool.Reset();
  EXPECT_EQ(ended.load(), 3);
}

TEST(WorkerPoolTest, CreateStartsOneThreadPerWorker) {
  struct Case {
    int requested;
    int started;
  };
  for (const Case& c : {Case{-3, 0}, Case{0, 0}, Case{1, 1}, Case{4, 4}}) {
    SCOPED_TRACE(c.requested);
    const int64_t before = ThreadStarts();
    SharedPtr<WorkerPool> pool = WorkerPool::Create(c.requested);
    EXPECT_EQ(ThreadStarts() - before, c.started);
    EXPECT_EQ(pool->num_threads(), c.started);
  }
}

TEST(WorkerPoolTest, PoolWithoutThreads) {
  for (int count : {0, -3}) {
    SharedPtr<WorkerPool> pool = WorkerPool::Create(count);
    EXPECT_EQ(pool->num_threads(), 0);
    QueueJob job(pool);
    int ran = 0;
    job.Submit([&] { ++ran; });
    EXPECT_EQ(ran, 1);
    job.Finish();
    // With no workers, Run only records the pending job and Wait clears it. The job has to be
    // finished already: Wait calls its Finish under the pool mutex, and an unfinished job would
    // call Wait again from there.
    pool->Run(&job);
    pool->Wait();
  }
}

TEST(WorkerPoolTest, ThreadsThatFailToStartAreLeftOut) {
  const int64_t before = ThreadStarts();
  // Workers 0 and 1 use up the limit, the start of worker 2 fails and Create stops there, so
  // worker 3 is not tried.
  threading_internal::SetThreadStartLimitForTesting(2);
  SharedPtr<WorkerPool> pool = WorkerPool::Create(4);
  threading_internal::SetThreadStartLimitForTesting(-1);
  EXPECT_EQ(ThreadStarts() - before, 2);
  ASSERT_EQ(pool->num_threads(), 2);
  QueueJob job(pool);
  std::atomic<int> ran{0};
  for (int i = 0; i < 6; ++i) job.Submit([&] { ++ran; });
  job.Finish();
  EXPECT_EQ(ran.load(), 6);

  threading_internal::SetThreadStartLimitForTesting(0);
  SharedPtr<WorkerPool> none = WorkerPool::Create(3);
  threading_internal::SetThreadStartLimitForTesting(-1);
  EXPECT_EQ(none->num_threads(), 0);
}

TEST(WorkerPoolDeathTest, UnknownActionIsFatal) {
  EXPECT_EXIT(
      {
        SharedPtr<WorkerPool> pool = WorkerPool::Create(1);
        WorkerPoolTestPeer::SetAction(pool.get(), 0, 3);
        for (;;) std::this_thread::yield();
      },
      ::testing::ExitedWithCode(1),
      "worker_pool\\.cc:[0-9]+\\] : action_ is 3\n");
}

class RecordingJob : public BackgroundJob {
 public:
  explicit RecordingJob(Gate* gate = nullptr) : gate_(gate) {}
  void Run() override {
    // Counted before the gate and with ran set after it, so a test can tell a job that has begun
    // from one that has ended.
    started.Add();
    if (gate_ != nullptr) gate_->Pass();
    ran = true;
  }
  Counter started;
  std::atomic<bool> ran{false};

 private:
  Gate* gate_;
};

SharedPtr<BackgroundWorker> NewWorker() {
  return SharedPtr<BackgroundWorker>(new BackgroundWorker(),
                                     delete_background_worker);
}

// A started worker whose thread has begun to run `job`.
SharedPtr<BackgroundWorker> WorkerRunning(RecordingJob* job) {
  SharedPtr<BackgroundWorker> worker = NewWorker();
  worker->Start();
  if (!worker->Post(job)) {
    ADD_FAILURE() << "the post was refused";
    return worker;
  }
  job->started.WaitFor(1);
  return worker;
}

// Posts one job and returns once it has run.
void ExpectAPostRuns(BackgroundWorker* worker) {
  RecordingJob job;
  ASSERT_TRUE(worker->Post(&job));
  job.started.WaitFor(1);
  // The job is on this function's stack, so it must have ended before the return. Its start has
  // been seen, which means the thread already holds job_mutex_ and this call blocks until Run is
  // over.
  worker->WaitForRunningJob();
  EXPECT_TRUE(job.ran.load());
}

TEST(BackgroundWorkerTest, PostRightAfterStartRuns) {
  SharedPtr<BackgroundWorker> worker = NewWorker();
  EXPECT_FALSE(worker->running());
  worker->Start();
  EXPECT_TRUE(worker->running());
  ExpectAPostRuns(worker.get());
}

TEST(BackgroundWorkerTest, PostsAreRefusedWhileAJobRunsOrWaits) {
  SharedPtr<BackgroundWorker> worker = NewWorker();
  // Not started yet: a posted job waits.
  RecordingJob waiting;
  EXPECT_TRUE(worker->Post(&waiting));
  RecordingJob refused;
  // Refused because job_ is set although nothing runs. The refusal further down, on the started
  // worker, comes while busy_ is set as well.
  EXPECT_FALSE(worker->Post(&refused));
  EXPECT_EQ(worker->job(), &waiting);
  EXPECT_FALSE(worker->busy());
  worker->WaitForRunningJob();  // a waiting job is not waited for

  Gate gate;
  SharedPtr<BackgroundWorker> started = NewWorker();
  started->Start();
  RecordingJob running(&gate);
  ASSERT_TRUE(started->Post(&running));
  running.started.WaitFor(1);
  EXPECT_TRUE(started->busy());
  EXPECT_FALSE(started->Post(&refused));
  EXPECT_EQ(started->job(), &running);
  gate.Open();
  started->WaitForRunningJob();
  EXPECT_FALSE(started->busy());
  EXPECT_EQ(started->job(), nullptr);
  RecordingJob next;
  EXPECT_TRUE(started->Post(&next));
  next.started.WaitFor(1);
  // The thread holds the job lock while `next` runs: wait for it before the
  // job goes out of scope.
  started->WaitForRunningJob();
  EXPECT_TRUE(next.ran.load());
  EXPECT_FALSE(refused.ran.load());
}

TEST(BackgroundWorkerTest, DestructionDropsAWaitingJob) {
  RecordingJob job;
  {
    SharedPtr<BackgroundWorker> worker = NewWorker();
    ASSERT_TRUE(worker->Post(&job));
  }
  EXPECT_FALSE(job.ran.load());
}

TEST(BackgroundWorkerTest, DestructionWaitsForARunningJob) {
  Gate gate;
  RecordingJob job(&gate);
  std::atomic<bool> destroyed{false};
  SharedPtr<BackgroundWorker> worker = WorkerRunning(&job);
  std::thread owner([&] {
    worker.Reset();
    destroyed = true;
  });
  // Holds however far the owner thread has got, since the destructor joins a thread that cannot
  // leave the job before the gate opens.
  EXPECT_FALSE(destroyed.load());
  gate.Open();
  owner.join();
  EXPECT_TRUE(job.ran.load());
}

TEST(BackgroundWorkerTest, StartTwiceStartsOneThread) {
  SharedPtr<BackgroundWorker> worker = NewWorker();
  const int64_t before = ThreadStarts();
  worker->Start();
  worker->Start();
  EXPECT_EQ(ThreadStarts(), before + 1);
  EXPECT_TRUE(worker->running());
  // The one thread serves the posts.
  ExpectAPostRuns(worker.get());
}

TEST(BackgroundWorkerTest, WorkerWhoseThreadCannotStartRefusesPosts) {
  SharedPtr<BackgroundWorker> worker = NewWorker();
  threading_internal::SetThreadStartLimitForTesting(0);
  worker->Start();
  threading_internal::SetThreadStartLimitForTesting(-1);
  RecordingJob job;
  EXPECT_FALSE(worker->Post(&job));
  // The failure is kept: a later Start tries no thread again.
  const int64_t before = ThreadStarts();
  // The limit is lifted by now, so a thread could be started. The unchanged count shows that
  // start_failed_ alone makes Start return.
  worker->Start();
  EXPECT_EQ(ThreadStarts(), before);
  EXPECT_FALSE(worker->Post(&job));
}


// A thread that waits for the worker to be idle and notes whether `job`
// had run by then.
struct IdleWaiter {
  // The lambda uses the two flags, so thread is declared after them and starts once they are
  // initialized. Join must be called before the waiter is destroyed, because destroying a joinable
  // std::thread ends the process.
  IdleWaiter(BackgroundWorker* worker, RecordingJob* job)
      : thread([this, worker, job] {
          worker->WaitForIdle();
          // Read before returned is set, and it is the stronger check: a WaitForIdle that came
          // back too early would leave false here, while a test of returned may simply run before
          // the waiter gets going.
          ran_before_return = job->ran.load();
          returned = true;
        }) {}
  void Join() { thread.join(); }

  std::atomic<bool> returned{false};
  std::atomic<bool> ran_before_return{false};
  std::thread thread;
};

TEST(BackgroundWorkerTest, WaitForIdleReturnsAtOnceWithNothingPosted) {
  SharedPtr<BackgroundWorker> worker = NewWorker();
  worker->Start();
  worker->WaitForIdle();
  EXPECT_EQ(worker->job(), nullptr);
  EXPECT_FALSE(worker->busy());
}

TEST(BackgroundWorkerTest, WaitForIdleWaitsForARunningJob) {
  Gate gate;
  RecordingJob job(&gate);
  SharedPtr<BackgroundWorker> worker = WorkerRunning(&job);
  IdleWaiter waiter(worker.get(), &job);
  // The job cannot finish before the gate opens.
  EXPECT_FALSE(waiter.returned.load());
  gate.Open();
  waiter.Join();
  EXPECT_TRUE(waiter.ran_before_return.load());
  EXPECT_EQ(worker->job(), nullptr);
  EXPECT_FALSE(worker->busy());
}

// Unlike WaitForRunningJob, a job that is posted but not yet taken is
// waited for: here it cannot start before Start.
TEST(BackgroundWorkerTest, WaitForIdleWaitsForAPendingJob) {
  RecordingJob job;
  SharedPtr<BackgroundWorker> worker = NewWorker();
  ASSERT_TRUE(worker->Post(&job));
  worker->WaitForRunningJob();  // returns: nothing runs yet
  EXPECT_EQ(worker->job(), &job);
  IdleWaiter waiter(worker.get(), &job);
  EXPECT_FALSE(waiter.returned.load());
  // Called here while the waiter blocks in its own thread. Waiting on this thread first would
  // hang, as nothing else starts the worker.
  worker->Start();
  waiter.Join();
  EXPECT_TRUE(waiter.ran_before_return.load());
  EXPECT_EQ(worker->job(), nullptr);
  // Idle again: a second post runs and is waited for the same way.
  RecordingJob next;
  ASSERT_TRUE(worker->Post(&next));
  worker->WaitForIdle();
  EXPECT_TRUE(next.ran.load());
}

TEST(BackgroundWorkerTest, WaitForIdleOnAWorkerWithoutThreadReturns) {
  SharedPtr<BackgroundWorker> worker = NewWorker();
  threading_internal::SetThreadStartLimitForTesting(0);
  worker->Start();
  threading_internal::SetThreadStartLimitForTesting(-1);
  worker->WaitForIdle();
  EXPECT_EQ(worker->job(), nullptr);
}

// A held worker leaves a posted job pending (set, not busy) whether the hold
// came before or after Start; released, it takes the job and runs it.
TEST(BackgroundWorkerHoldTest, AHeldPostStaysPendingUntilReleased) {
  for (const bool hold_before_start : {true, false}) {
    SCOPED_TRACE(hold_before_start);
    SharedPtr<BackgroundWorker> worker = NewWorker();
    if (hold_before_start) {
      // Both branches set the hold before the post; set after it, the thread might already have
      // taken the job.
      BackgroundWorkerTestPeer::HoldPostedJob(worker.get(), true);
      worker->Start();
    } else {
      worker->Start();
      BackgroundWorkerTestPeer::HoldPostedJob(worker.get(), true);
    }
    RecordingJob job;
    ASSERT_TRUE(worker->Post(&job));
    EXPECT_EQ(worker->job(), &job);
    EXPECT_FALSE(worker->busy());
    worker->WaitForRunningJob();  // nothing runs: returns at once
    RecordingJob refused;
    EXPECT_FALSE(worker->Post(&refused));
    EXPECT_EQ(worker->job(), &job);
    EXPECT_FALSE(worker->busy());
    EXPECT_EQ(job.started.value(), 0);

    IdleWaiter waiter(worker.get(), &job);
    EXPECT_FALSE(waiter.returned.load());
    // While held, the thread sleeps on condition_ with the job still in job_, so it takes the job
    // only once it is woken and finds the hold gone.
    BackgroundWorkerTestPeer::HoldPostedJob(worker.get(), false);
    waiter.Join();
    EXPECT_TRUE(waiter.ran_before_return.load());
    EXPECT_EQ(worker->job(), nullptr);
    EXPECT_FALSE(refused.ran.load());
  }
}

// A hold set while a job runs lets that job finish; the next post waits.
TEST(BackgroundWorkerHoldTest, ARunningJobFinishesAndTheNextWaits) {
  Gate gate;
  RecordingJob running(&gate);
  SharedPtr<BackgroundWorker> worker = WorkerRunning(&running);
  // ThreadMain reads the hold only before it takes a job, so the one already running is not
  // affected.
  BackgroundWorkerTestPeer::HoldPostedJob(worker.get(), true);
  EXPECT_TRUE(worker->busy());
  gate.Open();
  // Returns although the hold is still set: the finished job has been cleared from job_ and no
  // other is posted.
  worker->WaitForIdle();
  EXPECT_TRUE(running.ran.load());
  EXPECT_EQ(worker->job(), nullptr);

  RecordingJob next;
  ASSERT_TRUE(worker->Post(&next));
  EXPECT_EQ(worker->job(), &next);
  EXPECT_FALSE(worker->busy());
  EXPECT_EQ(next.started.value(), 0);
  BackgroundWorkerTestPeer::HoldPostedJob(worker.get(), false);
  worker->WaitForIdle();
  EXPECT_TRUE(next.ran.load());
}

// Destroying a held worker drops its pending job unrun and joins the thread.
TEST(BackgroundWorkerHoldTest, DestructionDropsAHeldJob) {
  // Declared outside the worker's scope so that its flags can be read after the worker is gone.
  RecordingJob job;
  {
    SharedPtr<BackgroundWorker> worker = NewWorker();
    worker->Start();
    BackgroundWorkerTestPeer::HoldPostedJob(worker.get(), true);
    // The thread cannot take this job while held. On destruction it checks stop_ before the job
    // and the hold, so it leaves without running the job.
    ASSERT_TRUE(worker->Post(&job));
  }
  EXPECT_FALSE(job.ran.load());
  EXPECT_EQ(job.started.value(), 0);
}

}  // namespace
}  // namespace velmorra
