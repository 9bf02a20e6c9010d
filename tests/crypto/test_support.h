// Shared by the crypto tests: reading the published vector files and hex.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json.h"
#include "tests/support/files.h"

namespace kibo::crypto::testing {

// A vector file as bytes; a missing file fails the test.
inline std::string read_text(const std::string& path) {
  EXPECT_TRUE(std::filesystem::exists(path)) << "cannot open " << path;
  return kibo::test::read_file(path);
}

inline json::Value read_vectors(const std::string& relative) {
  std::string path = std::string(KIBO_SHARED_DIR) + "/vectors/" + relative;
  auto parsed = json::parse(read_text(path));
  if (!parsed) {
    ADD_FAILURE() << path << ": " << parsed.error().to_string();
    return {};
  }
  return std::move(parsed).value();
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
