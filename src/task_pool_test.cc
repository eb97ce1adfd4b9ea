#include "task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace certlift {
namespace {

struct Counted {
  std::atomic<int>* runs;
  JoinCounter* done;
  Task task;
};

void RunCounted(void* arg) {
  Counted* c = static_cast<Counted*>(arg);
  c->runs->fetch_add(1);
  c->done->Done();
}

TEST(TaskPoolTest, RunsEveryTaskOnceAndWaitsForAll) {
  for (int workers : {1, 3}) {
    std::atomic<int> runs{0};
    JoinCounter done;
    std::vector<Counted> tasks(5000);
    {
      TaskPool pool(workers);
      EXPECT_EQ(workers, pool.worker_count());
      for (Counted& c : tasks) {
        c = {&runs, &done, {RunCounted, &c}};
        done.Add();
        pool.Submit(&c.task);
      }
      done.Wait();
      EXPECT_EQ(5000, runs.load());
    }
  }
}

TEST(TaskPoolTest, WithdrawTakesBackOnlyATaskNotYetStarted) {
  // Hold the only worker until the queued task has been withdrawn.
  std::atomic<bool> release{false};
  std::atomic<bool> blocking{false};
  struct Gate {
    std::atomic<bool>* release;
    std::atomic<bool>* blocking;
  } gate{&release, &blocking};
  Task blocker{[](void* arg) {
                 Gate* g = static_cast<Gate*>(arg);
                 g->blocking->store(true);
                 while (!g->release->load()) std::this_thread::yield();
               },
               &gate};
  // Declared after what its worker reads, so that it is joined first.
  TaskPool pool(1);
  pool.Submit(&blocker);
  while (!blocking.load()) std::this_thread::yield();

  std::atomic<int> runs{0};
  JoinCounter done;
  Counted queued{&runs, &done, {RunCounted, &queued}};
  done.Add();
  pool.Submit(&queued.task);
  EXPECT_FALSE(pool.Withdraw(&blocker));  // already running
  EXPECT_TRUE(pool.Withdraw(&queued.task));
  EXPECT_FALSE(pool.Withdraw(&queued.task));
  release.store(true);
  RunCounted(&queued);  // the waiter runs what it took back
  done.Wait();
  EXPECT_EQ(1, runs.load());
}

}  // namespace
}  // namespace certlift
