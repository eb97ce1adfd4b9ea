// A fixed set of worker threads and the join counter tasks wait on.
#ifndef CERTLIFT_TASK_POOL_H_
#define CERTLIFT_TASK_POOL_H_

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace certlift {

/// Counts started tasks that have not yet finished.
struct JoinCounter {
  void Add();
  /// Marks one task done; wakes the waiter when none is left.
  void Done();
  /// Blocks until every added task is done; returns at once if none is.
  void Wait();

 private:
  std::mutex mutex_;
  std::condition_variable zero_;
  long pending_ = 0;
};

/// A unit of work for the pool. The submitter owns it and must keep it
/// alive until it has run or has been withdrawn.
struct Task {
  void (*run)(void* arg) = nullptr;
  void* arg = nullptr;
};

/// Runs submitted tasks on a fixed number of threads, oldest first.
struct TaskPool {
  explicit TaskPool(int workers);
  /// Runs what is still queued, then joins the workers.
  ~TaskPool();

  void Submit(Task* task);

  /// Takes `task` back if no worker has started it yet, so that a waiter
  /// can run it on its own thread instead of waiting for a free worker.
  bool Withdraw(Task* task);

  int worker_count() const { return static_cast<int>(workers_.size()); }

 private:
  void Work();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Task*> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace certlift

#endif  // CERTLIFT_TASK_POOL_H_
