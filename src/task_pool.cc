#include "task_pool.h"

#include <algorithm>

namespace certlift {

void JoinCounter::Add() {
  std::lock_guard<std::mutex> hold(mutex_);
  ++pending_;
}

void JoinCounter::Done() {
  // The notify stays under the lock: the waiter may destroy the counter as
  // soon as it sees zero.
  std::lock_guard<std::mutex> hold(mutex_);
  if (--pending_ == 0) zero_.notify_all();
}

void JoinCounter::Wait() {
  std::unique_lock<std::mutex> hold(mutex_);
  zero_.wait(hold, [this] { return pending_ == 0; });
}

TaskPool::TaskPool(int workers) {
  workers_.reserve(static_cast<size_t>(std::max(workers, 1)));
  for (int i = 0; i < std::max(workers, 1); ++i)
    workers_.emplace_back([this] { Work(); });
}

TaskPool::~TaskPool() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void TaskPool::Submit(Task* task) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    queue_.push_back(task);
  }
  ready_.notify_one();
}

bool TaskPool::Withdraw(Task* task) {
  std::lock_guard<std::mutex> hold(mutex_);
  // A task being withdrawn was submitted moments ago: look from the back.
  auto it = std::find(queue_.rbegin(), queue_.rend(), task);
  if (it == queue_.rend()) return false;
  queue_.erase(std::next(it).base());
  return true;
}

void TaskPool::Work() {
  for (;;) {
    Task* task;
    {
      std::unique_lock<std::mutex> hold(mutex_);
      ready_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = queue_.front();
      queue_.pop_front();
    }
    task->run(task->arg);
  }
}

}  // namespace certlift
