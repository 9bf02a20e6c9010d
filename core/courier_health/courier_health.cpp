#include "core/courier_health/courier_health.h"

#include <fstream>
#include <sstream>

#include "base/files.h"
#include "base/log.h"
#include "base/time.h"

namespace kibo::core {

namespace {

constexpr std::string_view kLogTarget = "kibo_mcp::courier_health";
// The record is a few hundred bytes; anything far larger is not ours to read.
constexpr uintmax_t kMaxRecordBytes = 1 << 20;

constexpr std::string_view kKnownMembers[] = {
    "capsule_sync_failures", "last_capsule_sync_error", "consecutive_capsule_sync_failures",
    "first_capsule_sync_failure_at", "updated_at", "unreadable_skipped", "last_unreadable_error",
    "invalid_quarantined", "last_invalid_quarantine", "unauthorized_dropped",
    "last_unauthorized_drop"};

json::ParseError type_error(std::string_view member, std::string_view expected) {
  return json::ParseError{"invalid type for `" + std::string(member) + "`, expected " +
                              std::string(expected),
                          0, 0};
}

}  // namespace

std::filesystem::path courier_health_path(const std::filesystem::path& config_dir) {
  return config_dir / kCourierHealthFile;
}

Result<CourierHealth, json::ParseError> read_courier_health(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return Err(parsed.error());
  const json::Object* object = parsed->get_object();
  if (object == nullptr) return Err(type_error("courier-health", "an object"));
  CourierHealth record;
  for (const auto& [key, value] : *object) {
    auto optional_text = [&](std::optional<std::string>& out) -> Result<void, json::ParseError> {
      if (value.is_null()) return {};
      if (!value.is_string()) return Err(type_error(key, "a string"));
      out = value.as_string();
      return {};
    };
    auto counter = [&](uint64_t& out) -> Result<void, json::ParseError> {
      auto n = value.is_integer() ? value.get_u64() : std::nullopt;
      if (!n) return Err(type_error(key, "u64"));
      out = *n;
      return {};
    };
    if (key == kKnownMembers[0]) {
      auto n = value.is_integer() ? value.get_u64() : std::nullopt;
      if (!n) return Err(type_error(key, "u64"));
      record.capsule_sync_failures = *n;
    } else if (key == kKnownMembers[1]) {
      if (auto r = optional_text(record.last_capsule_sync_error); !r) return Err(r.error());
    } else if (key == kKnownMembers[2]) {
      auto n = value.is_integer() ? value.get_u64() : std::nullopt;
      if (!n || *n > UINT32_MAX) return Err(type_error(key, "u32"));
      record.consecutive_capsule_sync_failures = static_cast<uint32_t>(*n);
    } else if (key == kKnownMembers[3]) {
      if (auto r = optional_text(record.first_capsule_sync_failure_at); !r) return Err(r.error());
    } else if (key == kKnownMembers[4]) {
      if (auto r = optional_text(record.updated_at); !r) return Err(r.error());
    } else if (key == kKnownMembers[5]) {
      if (auto r = counter(record.unreadable_skipped); !r) return Err(r.error());
    } else if (key == kKnownMembers[6]) {
      if (auto r = optional_text(record.last_unreadable_error); !r) return Err(r.error());
    } else if (key == kKnownMembers[7]) {
      if (auto r = counter(record.invalid_quarantined); !r) return Err(r.error());
    } else if (key == kKnownMembers[8]) {
      if (auto r = optional_text(record.last_invalid_quarantine); !r) return Err(r.error());
    } else if (key == kKnownMembers[9]) {
      if (auto r = counter(record.unauthorized_dropped); !r) return Err(r.error());
    } else if (key == kKnownMembers[10]) {
      if (auto r = optional_text(record.last_unauthorized_drop); !r) return Err(r.error());
    } else {
      record.other_members.push_back(key, value);
    }
  }
  return record;
}

std::string write_courier_health(const CourierHealth& record) {
  json::Object o;
  o.push_back("capsule_sync_failures", record.capsule_sync_failures);
  if (record.last_capsule_sync_error) {
    o.push_back("last_capsule_sync_error", *record.last_capsule_sync_error);
  }
  o.push_back("consecutive_capsule_sync_failures", record.consecutive_capsule_sync_failures);
  if (record.first_capsule_sync_failure_at) {
    o.push_back("first_capsule_sync_failure_at", *record.first_capsule_sync_failure_at);
  }
  o.push_back("unreadable_skipped", record.unreadable_skipped);
  if (record.last_unreadable_error) {
    o.push_back("last_unreadable_error", *record.last_unreadable_error);
  }
  o.push_back("invalid_quarantined", record.invalid_quarantined);
  if (record.last_invalid_quarantine) {
    o.push_back("last_invalid_quarantine", *record.last_invalid_quarantine);
  }
  o.push_back("unauthorized_dropped", record.unauthorized_dropped);
  if (record.last_unauthorized_drop) {
    o.push_back("last_unauthorized_drop", *record.last_unauthorized_drop);
  }
  if (record.updated_at) o.push_back("updated_at", *record.updated_at);
  for (const auto& [key, value] : record.other_members) o.push_back(key, value);
  json::WriteOptions options;
  options.pretty = true;
  options.indent = 2;
  return json::write(json::Value(std::move(o)), options);
}

CourierHealth load_courier_health(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxRecordBytes) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return {};
  auto record = read_courier_health(bytes.str());
  return record ? std::move(*record) : CourierHealth{};
}

void save_courier_health(const platform::Context& context, const std::filesystem::path& path,
                         const CourierHealth& record) {
  if (auto written =
          files::atomic_write(path, write_courier_health(record), context.atomic_stage_dir());
      !written) {
    log::warn(kLogTarget, "courier-health write to " + path.string() + " failed (" +
                              written.error() + "); counters degraded");
  }
}

void note_capsule_sync_failure(CourierHealth& record, std::string_view source,
                               std::string_view error, bool dataless, const std::string& now) {
  record.capsule_sync_failures += 1;
  std::string text = std::string(source) + ": " + std::string(error);
  if (dataless) {
    text += " \u2014 evicted iCloud placeholder; materialization requested (brctl download)";
  }
  record.last_capsule_sync_error = std::move(text);
  if (dataless) {
    if (record.consecutive_capsule_sync_failures == 0) record.first_capsule_sync_failure_at = now;
    record.consecutive_capsule_sync_failures =
        record.consecutive_capsule_sync_failures < kCapsuleSyncStreakCap
            ? record.consecutive_capsule_sync_failures + 1
            : kCapsuleSyncStreakCap;
  }
  record.updated_at = now;
}

void record_capsule_sync_success(const platform::Context& context,
                                 const std::filesystem::path& path) {
  CourierHealth record = load_courier_health(path);
  if (record.consecutive_capsule_sync_failures == 0 && !record.first_capsule_sync_failure_at) {
    return;
  }
  record.consecutive_capsule_sync_failures = 0;
  record.first_capsule_sync_failure_at.reset();
  record.updated_at = time::now_rfc3339(*context.clock);
  save_courier_health(context, path, record);
}

}  // namespace kibo::core
