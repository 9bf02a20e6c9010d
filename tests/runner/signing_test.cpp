// The signed twin of a result envelope: a receipt over the envelope's value form, made with
// the runner's key, that verifies and breaks when the payload changes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include "base/base64.h"
#include "base/ident.h"
#include "base/json.h"
#include "core/engine/outcome_derivation.h"
#include "crypto/jcs.h"
#include "crypto/receipt.h"
#include "runner/keys/runner_receipt_key.h"
#include "runner/keys/signing.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_context.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;

class SignedTwin : public ::testing::Test {
 protected:
  // The key lives in a file in the context's configuration folder.
  void SetUp() override {
    fs::create_directories(dir_);
    context_.set_env(kReceiptKeyStoreVariable, "file");
  }
  test::TestContext context_{"kibo-twin"};
  fs::path dir_ = context_.config_dir();
};

TEST_F(SignedTwin, PayloadIsTheSortedEnvelopeAndVerifies) {
  core::MissionEnvelope m;
  m.schema = "vorn.mission/1";
  m.mission_id = "m-1";
  m.spec.topic = "t";
  const core::ResultEnvelope envelope =
      core::not_run_result(*context_.context().clock, m, "kibo-mcp/unauthorized", "no", "none");
  auto twin = sign_result_envelope(context_, envelope, receipt_key_file_in(dir_));
  ASSERT_TRUE(twin.has_value());
  EXPECT_LT(twin->find("\"agent_verdict\""), twin->find("\"mission_id\""));
  EXPECT_LT(twin->find("\"runner\""), twin->find("\"schema\""));

  auto receipt = crypto::read_signed_receipt(*twin);
  ASSERT_TRUE(receipt.ok());
  EXPECT_TRUE(crypto::verify_receipt(*receipt).ok());
  EXPECT_EQ(receipt->payload, *core::serialize_result_envelope_value(envelope));
  auto seed = load_receipt_key(context_, receipt_key_file_in(dir_));
  ASSERT_TRUE(seed.ok());
  auto key = crypto::SigningKey::from_seed(*seed);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(receipt->sig.kid, crypto::public_key_b64(*key));

  // The twin verifies with an independent Ed25519 implementation over the canonical payload.
  auto canonical = crypto::jcs_canonicalize(receipt->payload);
  ASSERT_TRUE(canonical.ok());
  auto kid = base64::decode(receipt->sig.kid);
  auto sig = base64::decode_url(receipt->sig.value);
  ASSERT_TRUE(kid.ok() && sig.ok());
  ASSERT_EQ(kid->size(), 32u);
  // DER SubjectPublicKeyInfo of an Ed25519 key: a fixed 12-byte prefix and the key.
  std::string der("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);
  der.append(kid->begin(), kid->end());
  auto write = [&](const char* name, std::string_view bytes) {
    std::ofstream(dir_ / name, std::ios::binary).write(bytes.data(), bytes.size());
  };
  write("pub.der", der);
  write("msg", *canonical);
  write("sig", std::string(sig->begin(), sig->end()));
  const std::string verify = "openssl pkeyutl -verify -rawin -pubin -keyform DER -inkey '" +
                             (dir_ / "pub.der").string() + "' -in '" + (dir_ / "msg").string() +
                             "' -sigfile '" + (dir_ / "sig").string() + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(verify.c_str()), 0);
  write("msg", *canonical + " ");
  EXPECT_NE(std::system(verify.c_str()), 0);

  std::string tampered = *twin;
  tampered.replace(tampered.find("\"m-1\""), 5, "\"m-2\"");
  auto changed = crypto::read_signed_receipt(tampered);
  ASSERT_TRUE(changed.ok());
  EXPECT_FALSE(crypto::verify_receipt(*changed).ok());
}

// A float that is not a number (a failed overlap measure, a model's NaN in `output`) is written
// as null in every form of the envelope, so the twin is still signed.
TEST_F(SignedTwin, NonFiniteFloatsAreSignedAsNull) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  core::ResultEnvelope envelope = core::error_result_envelope(*context_.context().clock, "m-nan", "e", "x", std::nullopt);
  core::ExecutionInfo info;
  info.requested_mode = "balanced";
  info.key_source = "none";
  info.verification.method = "overlap";
  info.verification.topic_token_overlap = nan;
  envelope.runner.execution = info;
  envelope.output = json::Value(json::Object{
      {"score", nan}, {"scores", json::Array{1.5, -inf, inf}}, {"deep", json::Object{{"v", nan}}}});

  auto twin = sign_result_envelope(context_, envelope, receipt_key_file_in(dir_));
  ASSERT_TRUE(twin.has_value());
  auto receipt = crypto::read_signed_receipt(*twin);
  ASSERT_TRUE(receipt.ok());
  EXPECT_TRUE(crypto::verify_receipt(*receipt).ok());
  const json::Value& payload = receipt->payload;
  const json::Value* output = payload.find("output");
  ASSERT_NE(output, nullptr);
  EXPECT_EQ(json::write(*output), R"({"deep":{"v":null},"score":null,"scores":[1.5,null,null]})");
  const json::Value* verification =
      payload.find("runner")->find("execution")->find("verification");
  ASSERT_NE(verification, nullptr);
  EXPECT_TRUE(verification->find("topic_token_overlap")->is_null());

  // The value form says what the compact text says.
  auto compact = json::parse(core::result_envelope_compact(envelope));
  ASSERT_TRUE(compact.ok());
  EXPECT_TRUE(json::equal_unordered(*core::serialize_result_envelope_value(envelope), *compact));
}

TEST_F(SignedTwin, UnknownKeyStoreLeavesTheTwinOut) {
  context_.set_env(kReceiptKeyStoreVariable, "vault");
  const core::ResultEnvelope envelope =
      core::error_result_envelope(*context_.context().clock, "m", "e", "x", std::nullopt);
  EXPECT_FALSE(sign_result_envelope(context_, envelope, receipt_key_file_in(dir_)).has_value());
}

TEST(SignedTwinFileName, UsesTheSafeStem) {
  EXPECT_EQ(signed_result_file_name("m-1"), "m-1.result.signed.json");
  EXPECT_EQ(signed_result_file_name(ident::sanitize_file_stem("a/b")), "a-b.result.signed.json");
}

}  // namespace
}  // namespace kibo::runner
