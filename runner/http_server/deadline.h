// The time limit of a socket's reads and writes as one lazily re-armed timer per socket, for
// code that runs Asio work on a connection's thread (the server's connections, serve-api's
// upstream relay).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace kibo::http_server {

// now + d without running past the end of the clock (limits may be set to years).
inline std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::duration d) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  if (d <= Clock::duration::zero()) return now;
  if (d > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + d;
}

// Setting the limit before each operation only records it; the timer is re-armed when it fires
// before the limit, so a busy socket costs no timer operation per read or write. When the limit
// passes with an operation outstanding, `on_expiry` runs (it closes the socket, failing the
// operation). Used on the context's one thread; the owner calls `expires_never` when no
// operation is outstanding.
class LazyDeadline {
 public:
  LazyDeadline(boost::asio::io_context& io, std::function<void()> on_expiry);
  ~LazyDeadline();
  LazyDeadline(const LazyDeadline&) = delete;
  LazyDeadline& operator=(const LazyDeadline&) = delete;

  void expires_at(std::chrono::steady_clock::time_point deadline);
  void expires_after(std::chrono::steady_clock::duration limit) { expires_at(deadline_after(limit)); }
  void expires_never() { expires_at(std::chrono::steady_clock::time_point::max()); }
  // The last limit passed (and `on_expiry` ran) since it was set.
  bool expired() const;

 private:
  struct State;
  // Shared with the pending wait, which may complete after the owner is gone.
  std::shared_ptr<State> state_;
};

}  // namespace kibo::http_server
