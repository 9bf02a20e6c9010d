#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "runner/health/status_report.h"

namespace kibo::runner {

namespace {

using Clock = std::chrono::steady_clock;

// One deadline for every Drive read of one status answer, and whether any read missed it.
class DriveReadDeadline {
 public:
  explicit DriveReadDeadline(std::chrono::milliseconds total) : due_(Clock::now() + total) {}

  // The read's answer, or none when it did not end before the deadline: it then goes on by
  // itself on a thread of its own (a Drive call cannot be cut short) and its answer is
  // dropped; once the deadline has passed no read is started.
  template <typename T>
  std::optional<T> run(std::function<T()> read) {
    if (Clock::now() >= due_) return miss<T>();
    struct Answer {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<T> value;
    };
    auto answer = std::make_shared<Answer>();
    std::thread([answer, read = std::move(read)] {
      T value = read();
      std::lock_guard lock(answer->mu);
      answer->value = std::move(value);
      answer->cv.notify_all();
    }).detach();
    std::unique_lock lock(answer->mu);
    if (!answer->cv.wait_until(lock, due_, [&] { return answer->value.has_value(); })) {
      return miss<T>();
    }
    return std::move(answer->value);
  }

  bool missed() const {
    std::lock_guard lock(mu_);
    return missed_;
  }

 private:
  template <typename T>
  std::optional<T> miss() {
    std::lock_guard lock(mu_);
    missed_ = true;
    return std::nullopt;
  }

  const Clock::time_point due_;
  mutable std::mutex mu_;
  bool missed_ = false;
};

}  // namespace

BoundedStatusSources bound_drive_reads(StatusSources sources, std::chrono::milliseconds total) {
  auto deadline = std::make_shared<DriveReadDeadline>(total);
  // The Drive pairs that could not be listed in time: those of the lane's last refresh.
  sources.drive_pair_ids = [deadline, live = sources.drive_pair_ids,
                            cached = sources.drive_lane_state] {
    if (auto ids = deadline->run<std::vector<std::string>>(live)) return std::move(*ids);
    const StatusDriveLaneFile file = cached();
    return file.connected ? file.accepted_pair_ids : std::vector<std::string>();
  };
  sources.pair_link_courier = [deadline,
                               live = sources.pair_link_courier](std::string_view pair_id) {
    std::function<PairLinkCourier()> read = [live, id = std::string(pair_id)] { return live(id); };
    if (auto courier = deadline->run(std::move(read))) return std::move(*courier);
    PairLinkCourier unknown;
    unknown.drive_not_answering = true;
    return unknown;
  };
  sources.link_ack_generations = [deadline,
                                  live = sources.link_ack_generations](std::string_view pair_id) {
    std::function<std::vector<uint64_t>()> read = [live, id = std::string(pair_id)] {
      return live(id);
    };
    return deadline->run(std::move(read)).value_or(std::vector<uint64_t>());
  };
  // The pairs needing attention are read from the Drive store too.
  sources.icloud_device_store =
      [deadline, live = sources.icloud_device_store]() -> std::optional<ICloudDeviceLinks> {
    std::optional<ICloudDeviceLinks> store = live();
    if (!store || !store->attention_pairs) return store;
    store->attention_pairs =
        [deadline, read = store->attention_pairs]() -> Result<std::vector<LinkAttention>> {
      if (auto pairs = deadline->run(read)) return std::move(*pairs);
      return err(std::string(kDriveNotAnswering));
    };
    return store;
  };
  return BoundedStatusSources{std::move(sources), [deadline] { return deadline->missed(); }};
}

}  // namespace kibo::runner
