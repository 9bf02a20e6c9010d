// The mail couriers: a Gmail mailbox (REST API) or an IMAP mailbox (replies over SMTP) as the
// mission source of the background runner. Both share every per-mission step: the replied
// ledger, what a mission mail is, the reply to the mission's signed return address with the
// result and its signed twin, and the read or seen mark that comes only after the reply, the
// consume or the discard of that one message.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/result.h"
#include "core/mission/mission.h"
#include "core/mission/mission_result.h"
#include "platform/context.h"
#include "platform/retry.h"
#include "runner/couriers/github_courier.h"
#include "runner/couriers/gmail_client.h"
#include "runner/couriers/imap_client.h"
#include "runner/couriers/mission_deferral.h"
#include "runner/couriers/smtp_client.h"

namespace kibo::runner {

inline constexpr std::string_view kRepliedLedgerFile = "replied-mail-ids.log";
// The ledger keeps the last this many answered ids.
inline constexpr std::size_t kRepliedLedgerMax = 1000;
// A mail longer than this is discarded unread (above the Drive lane's 512 KiB record).
inline constexpr std::size_t kMaxMailBytes = 1024 * 1024;
inline constexpr std::string_view kSignedReceiptHeader =
    "--- FL-1 SIGNED RECEIPT (Ed25519 over RFC 8785 JCS) ---";
// The reason of a deferred mission as courier health records it.
inline constexpr std::string_view kMailDeferredPrefix = "mail-courier/deferred: ";

// `replied-mail-ids.log` in the configuration folder.
std::filesystem::path replied_ledger_path(const std::filesystem::path& config_dir);

// The ledger's lines (a line ends at "\n", a "\r" before it dropped); none when the file is
// missing or unreadable.
std::vector<std::string> read_replied_ledger(const std::filesystem::path& path);
// Appends the id, keeps the last 1000 lines, and replaces the file atomically (lines joined by
// "\n", none after the last), its folder made first when missing.
Status append_replied_ledger(const std::filesystem::path& path, std::string_view id);

// The query for a URL: letters, digits and "-.:_~" as they are, a space as "%20", every other
// byte as "%XX".
std::string encode_gmail_query(std::string_view query);

// An IMAP mail read as sender and body: the header block ends at the first "\r\n\r\n", else the
// first "\n\n", else the whole text is headers; the sender is the rest of the first "from:" line
// (any case) trimmed, folded lines not joined; the body is the rest, trimmed, not decoded.
struct MailText {
  std::string sender;
  std::string body;
};
MailText split_imap_message(std::string_view bytes);

// "Vorn mission result: {id}" with the id's control characters removed.
std::string reply_subject(std::string_view mission_id);
// The result JSON (two-space indent), then, when the twin is given, a blank line, the signed
// receipt line and the twin text, ending in a line feed.
std::string reply_body_text(std::string_view result_json, const std::optional<std::string>& signed_twin);
// As above with the twin signed by the runner's receipt key, when signing works.
Result<std::string> build_reply_body(const platform::Context& context, const core::ResultEnvelope& result,
                                     const std::filesystem::path& receipt_key_file);

// The reply's receiver: the mission's signed `return.address`, control characters removed,
// when it is exactly one mailbox; else "refusing to reply: invalid To address {} for mission {}".
Result<std::string> reply_receiver(const core::MissionEnvelope& mission);

// The Gmail form of a reply: "To: {}\r\nSubject: {}\r\nContent-Type: text/plain;
// charset=UTF-8\r\n\r\n{}" (receiver and subject without control characters).
std::string gmail_raw_reply(std::string_view receiver, std::string_view subject, std::string_view body);
// That message as the `raw` of a send request: URL-safe base64 without "=".
std::string gmail_raw_reply_encoded(std::string_view receiver, std::string_view subject,
                                    std::string_view body);

// The Gmail courier's settings, built once by `watch`.
struct GmailCourierConfig {
  std::string query;  // "label:Vorn is:unread", say
  GmailAuth auth;
  std::string base;  // the Gmail API base ".../gmail/v1/users/me"
  std::filesystem::path replied_ledger;
  std::filesystem::path receipt_key_file;
  // What lasts across cycles (a kept reply not sent yet, a message that cannot be fetched),
  // told once; in memory only.
  log::LastingConditions lasting;
};

// The IMAP courier's settings, built once by `watch`.
struct ImapCourierConfig {
  ImapConfig imap;  // host, port, user, password, mailbox
  SmtpConfig smtp;  // host (port 465), the same user and password, the From address
  std::filesystem::path replied_ledger;
  std::filesystem::path receipt_key_file;
  // What lasts across cycles (a kept reply not sent in an SMTP outage, a message that cannot
  // be fetched), told once; in memory only.
  log::LastingConditions lasting;
};

// What the watch loop hands one cycle, as for the GitHub courier: the mission handler, the beat
// before the first run, and the courier-health count of a refused or deferred mission.
struct MailCycleHooks {
  std::function<CourierHandling(const core::MissionEnvelope&)> handle;
  std::function<void()> beat_once;
  std::function<void(std::string_view mission_id, std::string_view reason)> record_drop;
  // Counts a mission kept unread for a later cycle, once per deferral.
  DeferralCounter record_deferral;
  platform::RetrySleeper sleep = platform::sleep_for_real;
};

// One Gmail cycle: the listing (its failure is the cycle's), then each message on its own.
Result<std::vector<ProcessedMission>> run_gmail_courier(const platform::Context& context,
                                                        GmailCourierConfig& config, const MailCycleHooks& hooks);

// One IMAP cycle: the unseen UIDs on a connection closed before anything runs, then each
// message on connections of its own.
Result<std::vector<ProcessedMission>> run_imap_courier(const platform::Context& context,
                                                       ImapCourierConfig& config, const MailCycleHooks& hooks);

// The IMAP ledger line of a message: "{uidvalidity}:{uid}", or the bare UID when the server
// reports no UIDVALIDITY.
std::string imap_ledger_id(std::optional<std::uint32_t> uid_validity, std::uint32_t uid);

}  // namespace kibo::runner
