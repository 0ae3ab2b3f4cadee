// Test peer of the background worker: holds its thread before it takes a
// posted job, so that a test sees a job that is posted and not yet taken on
// a started worker, for as long as it likes and without timing anything.
#ifndef TESTING_BACKGROUND_WORKER_TESTING_H_
#define TESTING_BACKGROUND_WORKER_TESTING_H_

#include <mutex>

#include "core/general/threading/worker_pool.h"

namespace velmorra {

class BackgroundWorkerTestPeer {
 public:
  // Held (true), the thread leaves every posted job waiting: job() stays
  // set and busy() clear. A job the thread is running when the hold is set
  // runs to its end. Released (false), the thread takes a waiting job.
  // WaitForIdle does not return while a held job waits.
  static void HoldPostedJob(BackgroundWorker* worker, bool hold) {
    std::lock_guard<std::mutex> lock(worker->state_mutex_);
    worker->hold_posted_job_for_testing_ = hold;
    worker->condition_.notify_all();
  }
};

}  // namespace velmorra

#endif  // TESTING_BACKGROUND_WORKER_TESTING_H_
