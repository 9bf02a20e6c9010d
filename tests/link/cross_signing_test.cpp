// Records signed by the phone simulator verify here and write back byte for byte; records
// signed here verify in the simulator, and a changed field or a short signature does not.
#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "link/records.h"
#include "tests/support/phone_support.h"

namespace kibo::link {
namespace {

using testing::key_pair;
using testing::link_op;
using testing::phone_card_op;
using testing::revoke_op;
using testing::run_phone;
using testing::seed_hex;
using testing::text_of;
using testing::with;

// The phone signs every record in one simulator batch. The card comes first in the checks because
// its public key then verifies all the later records, which works since each op is given the same
// phone seed.
TEST(CrossSigning, PhoneRecordsVerifyHereAndWriteBackUnchanged) {
  const std::string phone_seed = seed_hex(1);
  const std::string mac_id(64, 'b');
  json::Object capsule{{"op", "capsule"},
                       {"sign_seed_hex", phone_seed},
                       {"pair_id", "0123456789abcdef0123456789abcdef"},
                       {"provider", "openai"},
                       {"generation", "3"},
                       {"capsule_ct_hex", "00112233445566778899"},
                       {"created_at", "2026-12-01T08:03:00+00:00"},
                       {"api_style", "openai_chat"},
                       {"base_url", "https://api.openai.com/v1"}};
  // This needs a run of its own: the link, revoke and pair id requests below take the device id as
  // input, so it must be known before their batch is built.
  const auto id = run_phone({json::Object{{"op", "device_id"}, {"sign_seed_hex", phone_seed}}});
  ASSERT_EQ(id.size(), 1u);
  const std::string phone_id = text_of(id[0], "device_id");
  // Replies are read by position: 0 is the card, 1 and 2 the links, 3 the revoke, 4 the capsule
  // and 5 the pair id. A new request belongs at the end, or the indexes below must move with it.
  // The first link's generation is 2^64 - 1, which a reader going through a double would round to
  // 2^64.
  const auto out = run_phone({
      json::Value(phone_card_op(phone_seed, seed_hex(4))),
      json::Value(link_op(phone_seed, phone_id, mac_id, 18446744073709551615ull)),
      json::Value(with(link_op(phone_seed, phone_id, mac_id, 1), "courier", "icloud")),
      json::Value(revoke_op(phone_seed, derive_pair_id(phone_id, mac_id), phone_id, 4)),
      json::Value(capsule),
      json::Value(json::Object{{"op", "pair_id"}, {"phone_id", phone_id}, {"mac_id", mac_id}}),
  });
  // Fatal on purpose, since the indexing below would run past the end of a shorter reply.
  ASSERT_EQ(out.size(), 6u);

  auto card = read_device_card(text_of(out[0], "json"));
  ASSERT_TRUE(card.ok()) << card.error();
  EXPECT_EQ(card->device_id, phone_id);
  // Ties the card's key to its id: hashing out a different id here would mean the card names a
  // device its key does not belong to.
  EXPECT_EQ(device_id_for(card->sign_pub), phone_id);
  EXPECT_TRUE(check_device_card_fields(*card).ok());
  EXPECT_TRUE(
      verify_signature(card->sign_pub, device_card_signing_payload(*card), card->sig).ok());
  EXPECT_EQ(write_device_card(*card), text_of(out[0], "json"));
  const Key32 key = card->sign_pub;

  // Covers both the largest generation and a link with an explicit courier.
  for (size_t i : {1, 2}) {
    auto link = read_link(text_of(out[i], "json"));
    ASSERT_TRUE(link.ok()) << link.error();
    EXPECT_EQ(link->pair_id, derive_pair_id(phone_id, mac_id));
    EXPECT_TRUE(verify_signature(key, link_signing_payload(*link), link->sig).ok());
    EXPECT_EQ(write_link(*link), text_of(out[i], "json"));
    Link changed = *link;
    // The copy keeps the old signature while its payload changes. For the first link the unsigned
    // addition wraps from 2^64 - 1 to 0, for the second it goes from 1 to 2; either way the
    // payload differs from the signed one.
    changed.generation += 1;
    EXPECT_EQ(verify_signature(key, link_signing_payload(changed), changed.sig).error(),
              "signature mismatch");
  }
  EXPECT_EQ(read_link(text_of(out[1], "json"))->generation, 18446744073709551615ull);
  EXPECT_EQ(read_link(text_of(out[2], "json"))->courier, LinkCourier::Icloud);

  auto revoke = read_revoke(text_of(out[3], "json"));
  ASSERT_TRUE(revoke.ok()) << revoke.error();
  EXPECT_TRUE(verify_signature(key, revoke_signing_payload(*revoke), revoke->sig).ok());
  EXPECT_EQ(write_revoke(*revoke), text_of(out[3], "json"));

  auto provider = read_provider_capsule(text_of(out[4], "json"));
  ASSERT_TRUE(provider.ok()) << provider.error();
  EXPECT_TRUE(check_provider_capsule_fields(*provider).ok());
  EXPECT_TRUE(
      verify_signature(key, provider_capsule_signing_payload(*provider), provider->sig).ok());
  // Shows that the base URL is under the signature, so a capsule cannot be pointed at another
  // server without signing it again.
  ProviderCapsule moved = *provider;
  moved.base_url = "https://elsewhere.example/v1";
  EXPECT_EQ(verify_signature(key, provider_capsule_signing_payload(moved), moved.sig).error(),
            "signature mismatch");
  EXPECT_EQ(write_provider_capsule(*provider), text_of(out[4], "json"));

  EXPECT_EQ(text_of(out[5], "pair_id"), derive_pair_id(phone_id, mac_id));
}

TEST(CrossSigning, ThisSidesRecordsVerifyInTheSimulator) {
  const auto mac = key_pair(seed_hex(2));
  const std::string mac_id = device_id_for(mac.public_key());
  // The two timestamps differ in form, one with whole seconds and one with six fraction digits.
  DeviceCard card = new_mac_device_card("Ana's Mac", "Mac14,2", mac.public_key(),
                                        key_pair(seed_hex(6)).public_key(), "0.4.1", "",
                                        {"missions", "repository_approval"},
                                        "2026-12-01T08:00:00+00:00",
                                        "2026-12-01T08:00:00.123456+00:00");
  ASSERT_TRUE(sign_device_card(card, mac).ok());
  // The signature starts empty and is filled in by the signing call, which therefore has to come
  // before any copy or write of the record.
  LinkAck ack{"0123456789abcdef0123456789abcdef", mac_id, 7, mac_id,
              "2026-12-01T08:02:00+00:00", {}};
  ASSERT_TRUE(sign_link_ack(ack, mac).ok());
  CapsuleAck capsule_ack{"0123456789abcdef0123456789abcdef", "openai", 3,
                         "2026-12-01T08:04:00.5+00:00", {}};
  ASSERT_TRUE(sign_capsule_ack(capsule_ack, mac).ok());
  Revoke revoke{"0123456789abcdef0123456789abcdef", mac_id, 7, "unlinked on this Mac", {}};
  ASSERT_TRUE(sign_revoke(revoke, mac).ok());

  // These copies are taken after signing, so each carries a valid signature for the old value,
  // such as generation 7 under a payload that now says 8.
  LinkAck changed_ack = ack;
  changed_ack.generation = 8;
  CapsuleAck changed_capsule_ack = capsule_ack;
  changed_capsule_ack.provider = "anthropic";
  DeviceCard changed_card = card;
  changed_card.name = "Bob's Mac";
  Revoke changed_revoke = revoke;
  changed_revoke.generation = 6;
  // Only the signature is shortened; the fields stay as signed, so the length alone causes the
  // refusal.
  LinkAck short_ack = ack;
  short_ack.sig.pop_back();

  const std::string pub = b64url_encode(mac.public_key());
  // Device cards are sent without a key because they carry their own; the other records need the
  // signer's key beside them.
  auto verify = [&](const char* record, const std::string& text, bool with_key) {
    json::Object o{{"op", "verify"}, {"record", record}, {"json", text}};
    if (with_key) o.push_back("sign_pub", pub);
    return json::Value(std::move(o));
  };
  const auto out = run_phone({
      verify("device_card", write_device_card(card), false),
      verify("link_ack", write_link_ack(ack), true),
      verify("capsule_ack", write_capsule_ack(capsule_ack), true),
      verify("revoke", write_revoke(revoke), true),
      verify("device_card", write_device_card(changed_card), false),
      verify("link_ack", write_link_ack(changed_ack), true),
      verify("capsule_ack", write_capsule_ack(changed_capsule_ack), true),
      verify("revoke", write_revoke(changed_revoke), true),
      verify("link_ack", write_link_ack(short_ack), true),
  });
  ASSERT_EQ(out.size(), 9u);
  // Replies 0 to 3 answer the untouched records, 4 to 7 the changed ones in the same order, and 8
  // the shortened signature, which gets its own error rather than a mismatch.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(json::write(out[i]), "{\"ok\":true}") << i;
  }
  for (size_t i = 4; i < 8; ++i) {
    EXPECT_EQ(text_of(out[i], "error"), "signature mismatch") << i;
  }
  EXPECT_EQ(text_of(out[8], "error"), "invalid signature length");
}

}  // namespace
}  // namespace kibo::link
