/*
 * The constructor makes the signing key once and stores either the key or the reason there is
 * none; signing_key hands out that outcome and sign builds on it, both without taking the lock.
 * The review calls take the mutex around each use of the table. The free functions after them hold
 * no state.
 */
#include "core/repo_tools/state.h"

#include "base/ident.h"
#include "base/json_arguments.h"

namespace kibo::core {

RepoToolState::RepoToolState() {
  // The seed lives only in this scope: it is wiped when it goes, the key pair keeps no copy.
  auto seed = crypto::generate_signing_key();
  // A failure does not throw: the object still serves reviews, and each later signing call returns
  // the stored text.
  if (!seed) {
    key_error_ = seed.error().message();
    return;
  }
  auto key = crypto::SigningKey::from_seed(*seed);
  if (!key) {
    key_error_ = key.error().message();
    return;
  }
  key_.emplace(std::move(key).value());
}

Result<const crypto::SigningKey*> RepoToolState::signing_key() const {
  if (!key_) return err(key_error_);
  // The pointer leads into this object, so it must not outlive the state.
  return &*key_;
}

Result<crypto::SignedReceipt> RepoToolState::sign(const json::Value& payload) const {
  auto key = signing_key();
  if (!key) return err(std::move(key).error());
  auto signed_receipt = crypto::sign_receipt(**key, payload);
  if (!signed_receipt) return err(signed_receipt.error().message());
  return std::move(signed_receipt).value();
}

void RepoToolState::insert_review(std::string id, uint64_t created_at,
                                  std::shared_ptr<const ReviewedPatch> review, uint64_t now) {
  std::lock_guard lock(mutex_);
  reviews_.insert(std::move(id), created_at, std::move(review), now);
}

// The shared pointer keeps the record alive after the lock is released, even if a later insert
// drops it from the table.
std::shared_ptr<const ReviewedPatch> RepoToolState::find_review(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return reviews_.find(id);
}

size_t RepoToolState::review_count() const {
  std::lock_guard lock(mutex_);
  return reviews_.size();
}

bool json_flag_true(const json::Object& object, std::string_view key) {
  return json::Arguments(object).flag(key);
}

bool json_flag_true(const json::Value& object, std::string_view key) {
  return json::Arguments(object).flag(key);
}

bool json_flag_not_true(const json::Value* value) {
  // The string "true" and the number 1 count as not true, just like false.
  return value == nullptr || !value->is_bool() || !value->as_bool();
}

Result<std::string> required_string_argument(const json::Value& arguments, std::string_view key) {
  return json::Arguments(arguments).required_text(key, json::Blank::Refused);
}

Result<std::string> new_prefixed_id(std::string_view prefix) {
  auto uuid = ident::random_uuid_v4(ident::UuidCase::Lower);
  if (!uuid) return err(uuid.error());
  return std::string(prefix) + "-" + *uuid;
}

uint64_t unix_now_secs(const time::Clock& clock) {
  const time::Timestamp now = clock.now();
  return now.seconds < 0 ? 0 : static_cast<uint64_t>(now.seconds);
}

}  // namespace kibo::core
