/*
 * Converts device-link records between structs and JSON, applies their field rules, and builds,
 * signs and verifies the newline-joined text their Ed25519 signatures cover. An incoming record
 * passes through its reader, which checks only JSON shape and byte lengths; the field rules and
 * verify_signature over the matching payload are separate calls left to the caller. An outgoing
 * record must have its covered fields filled before its sign function runs, because that checks
 * the fields, builds the payload and stores the signature, and the writer then serialises whatever
 * the struct holds. The payload functions check nothing themselves and rely on the field rules to
 * keep the joined text unambiguous.
 */
#include "link/records.h"

#include <fmt/format.h>

#include <functional>

#include "base/base64.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/json_record_writer.h"
#include "crypto/hash.h"

namespace kibo::link {

namespace {

using json::Cursor;
using json::record::ObjectWriter;
using json::record::ReadStatus;
using json::record::RecordShape;
namespace jr = json::record;

// Positions here equal the enumerator values of DeviceKind: the card reader casts the matched
// index to the enum and device_kind_name indexes back, so "mac" is 1 in both directions.
// Reordering either side alone would silently swap the kinds; kCourierNames is tied to LinkCourier
// in the same way.
constexpr std::string_view kDeviceKindNames[] = {"phone", "mac"};
constexpr std::string_view kCourierNames[] = {"icloud", "google_drive"};

// These limits count bytes of UTF-8, not characters: a name made of two-byte letters reaches 256
// after 128 of them.
constexpr size_t kTextLimit = 256;
constexpr size_t kItemLimit = 64;
constexpr size_t kItemCap = 32;

// A byte field of a fixed length, written as the other byte fields are.
template <size_t N>
ReadStatus read_b64_fixed(Cursor& c, std::array<uint8_t, N>& out) {
  // Decoding goes to a temporary first, so `out` keeps its old content when the text is malformed
  // or has the wrong length. A Key32 needs text that decodes to exactly 32 bytes, which is 43
  // characters of unpadded base64; a Nonce12 takes 16.
  Bytes bytes;
  if (auto st = jr::read_base64url(c, bytes); !st) return st;
  if (bytes.size() != N) {
    return err(c.error(fmt::format("expected {} bytes, got {}", N, bytes.size())));
  }
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return {};
}

// Shared frame of the record readers. `field` receives the position of the key within `keys`, not
// its position in the JSON, so the case numbers in each reader's switch must follow its kKeys
// table. Passing an empty `required` makes every key mandatory.
template <typename T>
Result<T> read_object(std::string_view text, std::string_view name,
                      std::span<const std::string_view> keys, std::span<const bool> required,
                      const std::function<ReadStatus(Cursor&, size_t, T&)>& field) {
  const RecordShape shape{name, keys, required, /*deny_unknown=*/true, /*object_only=*/true};
  return jr::read_whole_as<T>(json::record::JsonInput(text), [&](Cursor& c, T& out) {
    return jr::read_record(c, shape, [&](Cursor& cc, size_t i) { return field(cc, i, out); });
  });
}

// The views may point at temporaries such as the result of std::to_string. Those live until the
// end of the caller's full expression, which is long enough because the text is copied into `out`
// before returning.
std::string join_lines(std::initializer_list<std::string_view> lines) {
  std::string out;
  bool first = true;
  for (std::string_view line : lines) {
    // A flag is used instead of testing whether `out` is empty, since an empty first line must
    // still be followed by its separator. Empty lines are kept: "a", "", "b" gives "a\n\nb", so a
    // blank field does not shift the ones after it.
    if (!first) out += '\n';
    first = false;
    out += line;
  }
  return out;
}

// A C0 control, DEL, or a C1 control (U+0080-U+009F, the bytes C2 80 to C2 9F in UTF-8).
bool has_control_character(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    // Without the cast, a platform with signed char would see bytes from 0x80 up as negative and
    // therefore below 0x20, and ordinary non-ASCII text would be refused.
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

RecordFieldError field_error(RecordFieldError::Kind kind, std::string_view field,
                             size_t limit = 0, size_t count = 0) {
  return RecordFieldError{kind, std::string(field), limit, count};
}

// `sig` is replaced only once signing has succeeded; on an error the record keeps the signature
// bytes it had before.
Result<void> sign_into(Bytes& sig, const std::string& payload,
                       const crypto::Ed25519KeyPair& key) {
  auto signature = key.sign(crypto::as_bytes(payload));
  if (!signature) return err(signature.error().message());
  sig.assign(signature->begin(), signature->end());
  return {};
}

}  // namespace

std::string_view device_kind_name(DeviceKind kind) {
  // No range check is made, so `kind` must be one of the declared enumerators; a value cast from
  // an unchecked number would index past the table.
  return kDeviceKindNames[static_cast<size_t>(kind)];
}

std::string_view link_courier_name(LinkCourier courier) {
  return kCourierNames[static_cast<size_t>(courier)];
}

// ---------------------------------------------------------------- readers

Result<DeviceCard> read_device_card(std::string_view text) {
  // The order of this table numbers the cases of the switch below, with "sig" last and handled by
  // default. Inserting a key in the middle means renumbering every later case, otherwise values
  // land in the wrong members without a compile error.
  static constexpr std::string_view kKeys[] = {
      "device_id",   "kind",         "name",         "model",
      "sign_pub",    "kem_pub",      "app_version",  "runner_build",
      "offered_capabilities", "created_at", "updated_at", "sig"};
  return read_object<DeviceCard>(
      text, "DeviceCard", kKeys, {}, [](Cursor& c, size_t i, DeviceCard& d) -> ReadStatus {
        switch (i) {
          case 0: return jr::read_string(c, d.device_id);
          case 1: {
            size_t index = 0;
            auto st = jr::read_variant(c, kDeviceKindNames, index);
            // The index is used only after a successful match, so an unknown kind is returned as
            // an error instead of leaving the card as entry 0, "phone".
            if (st) d.kind = static_cast<DeviceKind>(index);
            return st;
          }
          case 2: return jr::read_string(c, d.name);
          case 3: return jr::read_string(c, d.model);
          case 4: return read_b64_fixed(c, d.sign_pub);
          case 5: return read_b64_fixed(c, d.kem_pub);
          case 6: return jr::read_string(c, d.app_version);
          case 7: return jr::read_string(c, d.runner_build);
          case 8: return jr::read_string_list(c, d.offered_capabilities);
          case 9: return jr::read_string(c, d.created_at);
          case 10: return jr::read_string(c, d.updated_at);
          default: return jr::read_base64url(c, d.sig);
        }
      });
}

Result<Link> read_link(std::string_view text) {
  static constexpr std::string_view kKeys[] = {
      "pair_id",    "phone_id",     "mac_id",    "generation", "grant_providers",
      "grant_capabilities", "sealed_epk", "sealed_nonce", "sealed_ct", "created_at",
      "courier",    "sig"};
  // Runs parallel to kKeys; the single false is position 10, `courier`. A key added to one table
  // needs its entry at the same position in the other.
  static constexpr bool kRequired[] = {true, true, true, true, true, true,
                                       true, true, true, true, false, true};
  return read_object<Link>(
      text, "Link", kKeys, kRequired, [](Cursor& c, size_t i, Link& l) -> ReadStatus {
        switch (i) {
          case 0: return jr::read_string(c, l.pair_id);
          case 1: return jr::read_string(c, l.phone_id);
          case 2: return jr::read_string(c, l.mac_id);
          case 3: return jr::read_u64(c, l.generation);
          case 4: return jr::read_string_list(c, l.grant_providers);
          case 5: return jr::read_string_list(c, l.grant_capabilities);
          case 6: return read_b64_fixed(c, l.sealed_epk);
          case 7: return read_b64_fixed(c, l.sealed_nonce);
          case 8: return jr::read_base64url(c, l.sealed_ct);
          case 9: return jr::read_string(c, l.created_at);
          case 10:
            // When the key is absent this case does not run and `courier` stays empty, which
            // write_link turns back into an absent member.
            return jr::read_optional(c, l.courier, [](Cursor& cc, LinkCourier& out) {
              size_t index = 0;
              auto st = jr::read_variant(cc, kCourierNames, index);
              if (st) out = static_cast<LinkCourier>(index);
              return st;
            });
          default: return jr::read_base64url(c, l.sig);
        }
      });
}

Result<LinkAck> read_link_ack(std::string_view text) {
  static constexpr std::string_view kKeys[] = {"pair_id",   "mac_id",      "generation",
                                               "runner_id", "accepted_at", "sig"};
  return read_object<LinkAck>(
      text, "LinkAck", kKeys, {}, [](Cursor& c, size_t i, LinkAck& a) -> ReadStatus {
        switch (i) {
          case 0: return jr::read_string(c, a.pair_id);
          case 1: return jr::read_string(c, a.mac_id);
          case 2: return jr::read_u64(c, a.generation);
          case 3: return jr::read_string(c, a.runner_id);
          case 4: return jr::read_string(c, a.accepted_at);
          default: return jr::read_base64url(c, a.sig);
        }
      });
}

Result<Revoke> read_revoke(std::string_view text) {
  static constexpr std::string_view kKeys[] = {"pair_id", "author_device_id", "generation",
                                               "reason", "sig"};
  return read_object<Revoke>(
      text, "Revoke", kKeys, {}, [](Cursor& c, size_t i, Revoke& r) -> ReadStatus {
        switch (i) {
          case 0: return jr::read_string(c, r.pair_id);
          case 1: return jr::read_string(c, r.author_device_id);
          case 2: return jr::read_u64(c, r.generation);
          case 3: return jr::read_string(c, r.reason);
          default: return jr::read_base64url(c, r.sig);
        }
      });
}

Result<ProviderCapsule> read_provider_capsule(std::string_view text) {
  // With all eight keys mandatory, a capsule lacking `api_style` and `base_url` fails here and has
  // to be read by read_pre_destination_capsule.
  static constexpr std::string_view kKeys[] = {"pair_id",    "provider",  "generation",
                                               "capsule_ct", "created_at", "api_style",
                                               "base_url",   "sig"};
  return read_object<ProviderCapsule>(
      text, "ProviderCapsule", kKeys, {},
      [](Cursor& c, size_t i, ProviderCapsule& p) -> ReadStatus {
        switch (i) {
          case 0: return jr::read_string(c, p.pair_id);
          case 1: return jr::read_string(c, p.provider);
          case 2: return jr::read_u64(c, p.generation);
          case 3: return jr::read_base64url(c, p.capsule_ct);
          case 4: return jr::read_string(c, p.created_at);
          case 5: return jr::read_string(c, p.api_style);
          case 6: return jr::read_string(c, p.base_url);
          default: return jr::read_base64url(c, p.sig);
        }
      });
}

Result<PreDestinationCapsule> read_pre_destination_capsule(std::string_view text) {
  // Unknown keys are refused, so a capsule that carries a destination fails in this reader. No
  // single text can therefore be accepted as both capsule forms.
  static constexpr std::string_view kKeys[] = {"pair_id",    "provider",   "generation",
                                               "capsule_ct", "created_at", "sig"};
  return read_object<PreDestinationCapsule>(
      text, "PreDestinationCapsule", kKeys, {},
      [](Cursor& c, size_t i, PreDestinationCapsule& p) -> ReadStatus {
        switch (i) {
          case 0: return jr::read_string(c, p.pair_id);
          case 1: return jr::read_string(c, p.provider);
          case 2: return jr::read_u64(c, p.generation);
          case 3: return jr::read_base64url(c, p.capsule_ct);
          case 4: return jr::read_string(c, p.created_at);
          default: return jr::read_base64url(c, p.sig);
        }
      });
}

Result<CapsuleAck> read_capsule_ack(std::string_view text) {
  static constexpr std::string_view kKeys[] = {"pair_id", "provider", "generation",
                                               "applied_at", "sig"};
  return read_object<CapsuleAck>(
      text, "CapsuleAck", kKeys, {}, [](Cursor& c, size_t i, CapsuleAck& a) -> ReadStatus {
        switch (i) {
          case 0: return jr::read_string(c, a.pair_id);
          case 1: return jr::read_string(c, a.provider);
          case 2: return jr::read_u64(c, a.generation);
          case 3: return jr::read_string(c, a.applied_at);
          default: return jr::read_base64url(c, a.sig);
        }
      });
}

// ---------------------------------------------------------------- writers

std::string write_device_card(const DeviceCard& d) {
  // The card is written as it stands: neither the field rules nor the signature are checked, so an
  // unsigned card is serialised just as readily as a signed one.
  return ObjectWriter()
      .text("device_id", d.device_id)
      .text("kind", device_kind_name(d.kind))
      .text("name", d.name)
      .text("model", d.model)
      .base64url("sign_pub", d.sign_pub)
      .base64url("kem_pub", d.kem_pub)
      .text("app_version", d.app_version)
      .text("runner_build", d.runner_build)
      .text_list("offered_capabilities", d.offered_capabilities)
      .text("created_at", d.created_at)
      .text("updated_at", d.updated_at)
      .base64url("sig", d.sig)
      .write();
}

std::string write_link(const Link& l) {
  ObjectWriter w;
  w.text("pair_id", l.pair_id)
      .text("phone_id", l.phone_id)
      .text("mac_id", l.mac_id)
      .number("generation", l.generation)
      .text_list("grant_providers", l.grant_providers)
      .text_list("grant_capabilities", l.grant_capabilities)
      .base64url("sealed_epk", l.sealed_epk)
      .base64url("sealed_nonce", l.sealed_nonce)
      .base64url("sealed_ct", l.sealed_ct)
      .text("created_at", l.created_at);
  // link_signing_payload leaves the courier out, so adding, changing or dropping this member does
  // not disturb an existing signature.
  if (l.courier) w.text("courier", link_courier_name(*l.courier));
  return w.base64url("sig", l.sig).write();
}

std::string write_link_ack(const LinkAck& a) {
  return ObjectWriter()
      .text("pair_id", a.pair_id)
      .text("mac_id", a.mac_id)
      .number("generation", a.generation)
      .text("runner_id", a.runner_id)
      .text("accepted_at", a.accepted_at)
      .base64url("sig", a.sig)
      .write();
}

std::string write_revoke(const Revoke& r) {
  return ObjectWriter()
      .text("pair_id", r.pair_id)
      .text("author_device_id", r.author_device_id)
      .number("generation", r.generation)
      .text("reason", r.reason)
      .base64url("sig", r.sig)
      .write();
}

std::string write_provider_capsule(const ProviderCapsule& p) {
  return ObjectWriter()
      .text("pair_id", p.pair_id)
      .text("provider", p.provider)
      .number("generation", p.generation)
      .base64url("capsule_ct", p.capsule_ct)
      .text("created_at", p.created_at)
      .text("api_style", p.api_style)
      .text("base_url", p.base_url)
      .base64url("sig", p.sig)
      .write();
}

std::string write_pre_destination_capsule(const PreDestinationCapsule& p) {
  return ObjectWriter()
      .text("pair_id", p.pair_id)
      .text("provider", p.provider)
      .number("generation", p.generation)
      .base64url("capsule_ct", p.capsule_ct)
      .text("created_at", p.created_at)
      .base64url("sig", p.sig)
      .write();
}

std::string write_capsule_ack(const CapsuleAck& a) {
  return ObjectWriter()
      .text("pair_id", a.pair_id)
      .text("provider", a.provider)
      .number("generation", a.generation)
      .text("applied_at", a.applied_at)
      .base64url("sig", a.sig)
      .write();
}

// ---------------------------------------------------------------- field rules

std::string RecordFieldError::message() const {
  // `limit` and `count` are meaningful only for the kinds that print them. A list of 40 providers
  // gives "list grant_providers has 40 items, exceeding the cap of 32".
  switch (kind) {
    case Kind::Empty: return fmt::format("field {} is empty", field);
    case Kind::TooLong: return fmt::format("field {} exceeds {} bytes", field, limit);
    case Kind::ControlCharacter:
      return fmt::format(
          "field {} contains a control character (would corrupt the newline-joined preimage)",
          field);
    case Kind::CommaInItem:
      return fmt::format(
          "list item in {} contains a comma (would corrupt the comma-joined encoding)", field);
    case Kind::TooManyItems:
      return fmt::format("list {} has {} items, exceeding the cap of {}", field, count, limit);
  }
  // Reached only when `kind` holds a value outside the enum; each declared kind returns from the
  // switch.
  return {};
}

FieldCheck check_text_field(std::string_view name, std::string_view value, bool required) {
  using K = RecordFieldError::Kind;
  // The tests run in the order empty, length, control character, and the first failure is the one
  // reported. An optional empty value falls through the other two tests and passes.
  if (required && value.empty()) return err(field_error(K::Empty, name));
  if (value.size() > kTextLimit) return err(field_error(K::TooLong, name, kTextLimit));
  if (has_control_character(value)) return err(field_error(K::ControlCharacter, name));
  return {};
}

FieldCheck check_text_list(std::string_view name, std::span<const std::string> items) {
  using K = RecordFieldError::Kind;
  // The count is tested before any item is looked at, so an oversized list costs no scan. An empty
  // list passes.
  if (items.size() > kItemCap) {
    return err(field_error(K::TooManyItems, name, kItemCap, items.size()));
  }
  for (const std::string& item : items) {
    // An empty item has to be refused because a list holding just one would join to the same text
    // as an empty list, and the signature could not tell them apart.
    if (item.empty() || item.size() > kItemLimit) {
      return err(field_error(K::TooLong, name, kItemLimit));
    }
    if (has_control_character(item)) return err(field_error(K::ControlCharacter, name));
    // Items are joined by commas in the payload, so the one item "a,b" and the two items "a" and
    // "b" would otherwise sign as the same text.
    if (item.find(',') != std::string::npos) return err(field_error(K::CommaInItem, name));
  }
  return {};
}

namespace {

// The fields of one record in rule order: (name, value, required) texts, then lists.
struct TextRule {
  std::string_view name;
  // A reference into the record being checked, not a copy; the rule objects exist only for the
  // duration of the check_all call, and the record must outlive that.
  const std::string& value;
  bool required = true;
};
struct ListRule {
  std::string_view name;
  const std::vector<std::string>& items;
};

// Stops at the first broken rule, texts before lists. The order in which a caller lists its fields
// thus decides which error is reported for a record with several faults.
FieldCheck check_all(std::initializer_list<TextRule> texts,
                     std::initializer_list<ListRule> lists = {}) {
  for (const TextRule& t : texts) {
    if (auto r = check_text_field(t.name, t.value, t.required); !r) return r;
  }
  for (const ListRule& l : lists) {
    if (auto r = check_text_list(l.name, l.items); !r) return r;
  }
  return {};
}

}  // namespace

FieldCheck check_device_card_fields(const DeviceCard& d) {
  // `runner_build` is the one text here that may be empty; it still occupies its own blank line in
  // the signing payload. The other texts must be present.
  return check_all({{"name", d.name},
                    {"model", d.model},
                    {"app_version", d.app_version},
                    {"runner_build", d.runner_build, false},
                    {"created_at", d.created_at},
                    {"updated_at", d.updated_at}},
                   {{"offered_capabilities", d.offered_capabilities}});
}

FieldCheck check_link_fields(const Link& l) {
  return check_all({{"pair_id", l.pair_id},
                    {"phone_id", l.phone_id},
                    {"mac_id", l.mac_id},
                    {"created_at", l.created_at}},
                   {{"grant_providers", l.grant_providers},
                    {"grant_capabilities", l.grant_capabilities}});
}

FieldCheck check_link_ack_fields(const LinkAck& a) {
  return check_all({{"pair_id", a.pair_id},
                    {"mac_id", a.mac_id},
                    {"runner_id", a.runner_id},
                    {"accepted_at", a.accepted_at}});
}

FieldCheck check_revoke_fields(const Revoke& r) {
  return check_all(
      {{"pair_id", r.pair_id}, {"author_device_id", r.author_device_id}, {"reason", r.reason}});
}

FieldCheck check_provider_capsule_fields(const ProviderCapsule& p) {
  return check_all({{"pair_id", p.pair_id},
                    {"provider", p.provider},
                    {"created_at", p.created_at},
                    {"api_style", p.api_style},
                    {"base_url", p.base_url}});
}

FieldCheck check_capsule_ack_fields(const CapsuleAck& a) {
  return check_all(
      {{"pair_id", a.pair_id}, {"provider", a.provider}, {"applied_at", a.applied_at}});
}

// ---------------------------------------------------------------- payloads

std::string b64url_encode(std::span<const uint8_t> bytes) { return base64::encode_url(bytes); }

// The result can be split back without ambiguity only for items that satisfy check_text_list;
// nothing is escaped here.
std::string comma_join(std::span<const std::string> items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

std::string device_card_signing_payload(const DeviceCard& d) {
  // The order and number of lines are part of what is signed: moving, adding or removing one
  // invalidates the signatures of existing cards. Keys enter as base64url text, which contains no
  // newline, so raw bytes cannot break the line structure.
  return join_lines({kDeviceLinkSchema, "device-card", d.device_id, device_kind_name(d.kind),
                     d.name, d.model, b64url_encode(d.sign_pub), b64url_encode(d.kem_pub),
                     d.app_version, d.runner_build, comma_join(d.offered_capabilities),
                     d.created_at, d.updated_at});
}

std::string link_signing_payload(const Link& l) {
  // Each list takes exactly one line whatever its length: providers "a" and "b" give the line
  // "a,b", and no providers give a blank line, so the capabilities stay on the line after it.
  return join_lines({kDeviceLinkSchema, "link", l.pair_id, l.phone_id, l.mac_id,
                     std::to_string(l.generation), comma_join(l.grant_providers),
                     comma_join(l.grant_capabilities), b64url_encode(l.sealed_epk),
                     b64url_encode(l.sealed_nonce), b64url_encode(l.sealed_ct), l.created_at});
}

std::string link_ack_signing_payload(const LinkAck& a) {
  return join_lines({kDeviceLinkSchema, "link-ack", a.pair_id, a.mac_id,
                     std::to_string(a.generation), a.runner_id, a.accepted_at});
}

std::string revoke_signing_payload(const Revoke& r) {
  // A revoke and a capsule ack have the same layout after the second line: two texts, the
  // generation, one text. The kind word is what stops a signature over one from verifying as the
  // other.
  return join_lines({kDeviceLinkSchema, "revoke", r.pair_id, r.author_device_id,
                     std::to_string(r.generation), r.reason});
}

std::string provider_capsule_signing_payload(const ProviderCapsule& p) {
  // The destination shares one line, so style "x" with URL "y" signs as "destination:x|y".
  // Changing where a capsule's credentials are meant to be used therefore breaks its signature.
  return join_lines({kDeviceLinkSchema, "provider-capsule", p.pair_id, p.provider,
                     std::to_string(p.generation), b64url_encode(p.capsule_ct), p.created_at,
                     "destination:" + p.api_style + "|" + p.base_url});
}

std::string capsule_ack_signing_payload(const CapsuleAck& a) {
  return join_lines({kDeviceLinkSchema, "capsule-ack", a.pair_id, a.provider,
                     std::to_string(a.generation), a.applied_at});
}

// ---------------------------------------------------------------- ids and signatures

std::string device_id_for(const Key32& sign_pub) {
  return crypto::digest_hex(crypto::sha256(crypto::ByteView(sign_pub)));
}

std::string pair_id_digest(std::string_view domain, std::string_view phone_id,
                           std::string_view mac_id) {
  std::string preimage;
  // The 7 extra bytes are the 6 of "|pair|" and the single "|" between the ids.
  preimage.reserve(domain.size() + phone_id.size() + mac_id.size() + 7);
  // The ids are not sorted, so swapping phone and Mac yields a different pair id; both sides must
  // pass them in this order. The 32 hex digits kept stand for the first 16 bytes of the digest.
  preimage.append(domain).append("|pair|").append(phone_id).append("|").append(mac_id);
  return crypto::digest_hex(crypto::sha256(preimage)).substr(0, 32);
}

std::string derive_pair_id(std::string_view phone_id, std::string_view mac_id) {
  return pair_id_digest(kDeviceLinkSchema, phone_id, mac_id);
}

bool verify_ed25519(const Key32& public_key, std::span<const uint8_t> message,
                    const std::array<uint8_t, 64>& signature) {
  // A key of small order would let one signature stand for many messages; such a key does
  // not decode here.
  if (!crypto::ed25519_check_public_key(public_key)) return false;
  return crypto::ed25519_verify(public_key, message, signature);
}

Result<void> verify_signature(const Key32& public_key, std::string_view payload,
                              std::span<const uint8_t> sig) {
  // Must come before the copy, which would run past the 64-byte array for a longer signature. It
  // also turns away a record that was never signed, whose `sig` is empty.
  if (sig.size() != 64) return err("invalid signature length");
  std::array<uint8_t, 64> signature{};
  std::copy(sig.begin(), sig.end(), signature.begin());
  // A public key that verify_ed25519 rejects ends in this same error, so the text alone does not
  // tell a bad key from a bad signature.
  if (!verify_ed25519(public_key, crypto::as_bytes(payload), signature)) {
    return err("signature mismatch");
  }
  return {};
}

DeviceCard new_mac_device_card(std::string name, std::string model, const Key32& sign_pub,
                               const Key32& kem_pub, std::string app_version,
                               std::string runner_build,
                               std::vector<std::string> offered_capabilities,
                               std::string created_at, std::string updated_at) {
  DeviceCard card;
  // Deriving the id from `sign_pub` keeps the two in agreement. Both keys have the same type, so
  // swapping them at the call compiles and gives the card an id taken from the wrong key.
  card.device_id = device_id_for(sign_pub);
  card.kind = DeviceKind::Mac;
  card.name = std::move(name);
  card.model = std::move(model);
  card.sign_pub = sign_pub;
  card.kem_pub = kem_pub;
  card.app_version = std::move(app_version);
  card.runner_build = std::move(runner_build);
  card.offered_capabilities = std::move(offered_capabilities);
  card.created_at = std::move(created_at);
  card.updated_at = std::move(updated_at);
  return card;
}

void set_card_signature(DeviceCard& card, std::span<const uint8_t> sig) {
  // Stores the bytes as given, with no length test or verification; a wrong length shows up only
  // when verify_signature is run on the card.
  card.sig.assign(sig.begin(), sig.end());
}

Result<void> sign_device_card(DeviceCard& card, const crypto::Ed25519KeyPair& key) {
  // The rules come first because a newline in a field could make two different cards produce the
  // same payload. Changing any covered field afterwards, `updated_at` for example, requires
  // signing again, which replaces the old signature.
  if (auto r = check_device_card_fields(card); !r) return err(r.error().message());
  return sign_into(card.sig, device_card_signing_payload(card), key);
}

Result<void> sign_link_ack(LinkAck& ack, const crypto::Ed25519KeyPair& key) {
  // The field error is turned into its message because this function's error type is plain text,
  // not RecordFieldError. On this path `ack.sig` is left untouched.
  if (auto r = check_link_ack_fields(ack); !r) return err(r.error().message());
  return sign_into(ack.sig, link_ack_signing_payload(ack), key);
}

Result<void> sign_revoke(Revoke& revoke, const crypto::Ed25519KeyPair& key) {
  if (auto r = check_revoke_fields(revoke); !r) return err(r.error().message());
  return sign_into(revoke.sig, revoke_signing_payload(revoke), key);
}

Result<void> sign_capsule_ack(CapsuleAck& ack, const crypto::Ed25519KeyPair& key) {
  // Only the texts are checked; `generation` is signed as given, so a default 0 left in the ack
  // would be signed without complaint.
  if (auto r = check_capsule_ack_fields(ack); !r) return err(r.error().message());
  return sign_into(ack.sig, capsule_ack_signing_payload(ack), key);
}

}  // namespace kibo::link
