// Shared by the crypto tests: reading the published vector files and hex.
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json.h"

namespace kibo::crypto::testing {

// The published vectors, copied into the repository so that a fresh clone tests on its own.
inline std::string vector_path(const std::string& relative) {
  return std::string(KIBO_SOURCE_DIR) + "/tests/vectors/" + relative;
}

// The whole file, or a failure naming the path when it cannot be opened or read.
inline std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    ADD_FAILURE() << "cannot open " << path;
    return std::nullopt;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad() || ss.fail()) {
    ADD_FAILURE() << "cannot read " << path;
    return std::nullopt;
  }
  return ss.str();
}

// A vector file under tests/vectors/, parsed; a failure naming the path when it is missing,
// unreadable or not JSON.
inline std::optional<json::Value> read_vectors(const std::string& relative) {
  const std::string path = vector_path(relative);
  std::optional<std::string> text = read_text(path);
  if (!text) return std::nullopt;
  auto parsed = json::parse(*text);
  if (!parsed) {
    ADD_FAILURE() << path << ": " << parsed.error().to_string();
    return std::nullopt;
  }
  return std::move(parsed).value();
}

// The array member `key`; a failure and an empty list when the vectors lack it.
inline const json::Array& array_at(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  if (m == nullptr || !m->is_array()) {
    static const json::Array empty;
    ADD_FAILURE() << "missing array member " << key;
    return empty;
  }
  return m->as_array();
}

// The member `key`; a failure and null when the vectors lack it.
inline const json::Value& member_at(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  if (m == nullptr) {
    static const json::Value null;
    ADD_FAILURE() << "missing member " << key;
    return null;
  }
  return *m;
}

// The whole-number member `key`; a failure and 0 when the vectors lack it.
inline uint64_t count_at(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  std::optional<uint64_t> n = m != nullptr ? m->get_u64() : std::nullopt;
  if (!n) {
    ADD_FAILURE() << "missing number member " << key;
    return 0;
  }
  return *n;
}

inline std::vector<uint8_t> unhex(std::string_view text) {
  auto bytes = hex::decode(text);
  EXPECT_TRUE(bytes.ok()) << text;
  return bytes.ok() ? *bytes : std::vector<uint8_t>{};
}

inline std::string hex_of(std::span<const uint8_t> bytes) { return hex::encode(bytes); }

inline const std::string& str(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  if (m == nullptr || !m->is_string()) {
    static const std::string empty;
    ADD_FAILURE() << "missing text member " << key;
    return empty;
  }
  return m->as_string();
}

}  // namespace kibo::crypto::testing
