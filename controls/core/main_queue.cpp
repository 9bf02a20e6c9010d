/*
 * Ready tasks wait in a deque in posting order and timers in a multimap by due time, guarded
 * together with the hand-moved clock by one mutex. A task is taken out under the lock and run
 * after its release, so it may itself post or set timers. `advance` and `run_until` drain the
 * deque through `run_ready`.
 */
#include "controls/core/main_queue.h"

namespace kibo::controls {

void ManualQueue::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    ready_.push_back(std::move(task));
  }
  arrived_.notify_all();
}

void ManualQueue::post_after(std::chrono::milliseconds delay, Task task) {
  std::lock_guard lock(mutex_);
  timers_.emplace(now_ + delay, std::move(task));
}

MainQueue::TimePoint ManualQueue::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

size_t ManualQueue::pending_timers() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

size_t ManualQueue::run_ready() {
  size_t ran = 0;
  while (true) {
    Task task;
    {
      std::lock_guard lock(mutex_);
      if (ready_.empty()) return ran;
      task = std::move(ready_.front());
      ready_.pop_front();
    }
    task();
    ++ran;
  }
}

void ManualQueue::advance(std::chrono::milliseconds by) {
  TimePoint end;
  {
    std::lock_guard lock(mutex_);
    // The end is fixed before tasks run. Advancing 10 ms with a timer at 4 that sets another 5 ms
    // later runs both, at 4 and at 9.
    end = now_ + by;
  }
  run_ready();
  while (true) {
    Task task;
    {
      std::lock_guard lock(mutex_);
      auto first = timers_.begin();
      if (first == timers_.end() || first->first > end) break;
      now_ = first->first;
      task = std::move(first->second);
      timers_.erase(first);
    }
    task();
    run_ready();
  }
  std::lock_guard lock(mutex_);
  now_ = end;
}

bool ManualQueue::run_until(const std::function<bool()>& condition,
                            std::chrono::milliseconds patience) {
  const auto give_up = std::chrono::steady_clock::now() + patience;
  while (true) {
    run_ready();
    if (condition()) return true;
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_until(lock, give_up, [&] { return !ready_.empty(); })) {
      lock.unlock();
      // A last drain catches tasks posted since the wait gave up.
      run_ready();
      return condition();
    }
  }
}

}  // namespace kibo::controls
