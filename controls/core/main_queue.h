// The main thread of Vorn Controls as the core sees it: a queue that runs tasks one after
// another, with timers and the local time. The window supplies its event loop's queue;
// tests and headless drivers use `ManualQueue`, whose clock moves only when told.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

namespace kibo::controls {

class MainQueue {
 public:
  using Task = std::function<void()>;
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~MainQueue() = default;
  // Runs the task on the main thread later; callable from any thread.
  virtual void post(Task task) = 0;
  // Runs the task on the main thread once the delay has passed.
  virtual void post_after(std::chrono::milliseconds delay, Task task) = 0;
  // The local time now.
  virtual TimePoint now() const = 0;
};

// A queue run by hand: tasks run only inside `run_ready`, `advance` and `run_until`, and
// timers fall due only when `advance` moves the clock past them.
class ManualQueue final : public MainQueue {
 public:
  void post(Task task) override;
  void post_after(std::chrono::milliseconds delay, Task task) override;
  TimePoint now() const override;

  // Runs every task that is ready, including those they post, until none is left; how many ran.
  size_t run_ready();
  // Moves the clock forward, running ready tasks and each timer as its time comes.
  void advance(std::chrono::milliseconds by);
  // Runs tasks as they arrive (also from other threads) until the condition holds or
  // `patience` of real time passed without it; whether it holds.
  bool run_until(const std::function<bool()>& condition,
                 std::chrono::milliseconds patience = std::chrono::seconds(30));
  // Timers not yet due.
  size_t pending_timers() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Task> ready_;
  std::multimap<TimePoint, Task> timers_;
  TimePoint now_ = TimePoint(std::chrono::hours(24 * 365 * 56));
};

}  // namespace kibo::controls
