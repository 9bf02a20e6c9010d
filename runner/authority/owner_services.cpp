/*
 * Holds at most one pending sign-in under a mutex; replacing or cancelling it raises the old one's
 * cancel flag, while finishing it by session id just clears it.
 */
#include "runner/authority/owner_services.h"

#include <utility>

namespace kibo::runner {

void PendingSignInSlot::replace(PendingSignIn next) {
  std::lock_guard<std::mutex> lock(mu_);
  if (pending_ && pending_->cancel) pending_->cancel->store(true);
  pending_ = std::move(next);
}

void PendingSignInSlot::cancel() {
  std::lock_guard<std::mutex> lock(mu_);
  if (pending_ && pending_->cancel) pending_->cancel->store(true);
  pending_.reset();
}

std::optional<PendingSignIn> PendingSignInSlot::current() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_;
}

// A late finish from a replaced session carries another id and leaves the newer sign-in in place.
void PendingSignInSlot::finish(std::string_view session_id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (pending_ && pending_->session_id == session_id) pending_.reset();
}

}  // namespace kibo::runner
