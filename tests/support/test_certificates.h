// A throw-away certificate authority for TLS tests: a root and one server certificate signed by
// it, made with the openssl command.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"
#include "tests/support/test_context.h"

namespace kibo::test {

// Runs openssl; an error text, empty on success.
inline std::string run_openssl(const std::vector<std::string>& args) {
  process::Command c;
  c.program = "openssl";
  c.args = args;
  c.timeout = std::chrono::seconds(60);
  auto ran = process_runner().run(c);
  if (!ran) return "openssl could not start: " + ran.error().message;
  return ran->status.success() ? std::string() : "openssl failed: " + ran->err.bytes;
}

// In `dir`: root.crt and root.key (the test root), host.crt and host.key for the subject
// alternative name `san` ("DNS:llm.example" or "IP:127.0.0.1"). An error text, empty on success.
inline std::string make_test_certificates(const std::filesystem::path& dir, const std::string& cn,
                                          const std::string& san) {
  const auto d = [&](const char* name) { return (dir / name).string(); };
  std::string e = run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt",
                               "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", d("root.key"),
                               "-out", d("root.crt"), "-days", "2", "-subj", "/CN=kibo test root"});
  if (!e.empty()) return e;
  return run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                      "-nodes", "-keyout", d("host.key"), "-out", d("host.crt"), "-CA",
                      d("root.crt"), "-CAkey", d("root.key"), "-days", "2", "-subj", "/CN=" + cn,
                      "-addext", "subjectAltName=" + san, "-addext",
                      "basicConstraints=critical,CA:FALSE"});
}

}  // namespace kibo::test
