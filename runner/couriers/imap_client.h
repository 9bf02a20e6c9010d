// The IMAP side of the mail courier: an authenticated session over TLS (LOGIN only), the few
// commands the courier sends, marking one message seen and consuming a mission.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "runner/couriers/mail_tls.h"

namespace kibo::runner {

// The mail settings the IMAP side uses.
struct ImapConfig {
  std::string host;
  std::uint16_t port = 993;
  std::string user;
  std::string password;  // never logged
  std::string mailbox;   // for example "INBOX"
  // Connect, read and write limit of every network step.
  std::chrono::milliseconds timeout{30000};
  // Test-only trust roots (KIBO_MCP_TEST_CA_FILE) in place of the system's.
  std::optional<std::string> ca_file;
};

// What one FETCH answer carried for a message.
struct ImapFetched {
  std::uint32_t uid = 0;
  std::optional<std::uint64_t> size;  // RFC822.SIZE
  std::optional<std::string> bytes;   // RFC822 or BODY[] (also BODY.PEEK[]'s answer)
};

// A logged-in IMAP connection; commands fail with the server's answer or the transport's cause.
class ImapSession {
 public:
  explicit ImapSession(std::unique_ptr<TlsStream> stream) : stream_(std::move(stream)) {}

  // SELECT the mailbox.
  Status select(std::string_view mailbox);
  // The UIDVALIDITY the last SELECT reported, none when it reported none.
  std::optional<std::uint32_t> uid_validity() const { return uid_validity_; }
  // UID SEARCH with the criterion (for example "UNSEEN"): the UIDs found.
  Result<std::vector<std::uint32_t>> uid_search(std::string_view criterion);
  // UID FETCH of one UID with the items (for example "(RFC822.SIZE BODY.PEEK[])"); a literal
  // longer than `max_literal` bytes is refused and leaves the session unusable.
  Result<std::vector<ImapFetched>> uid_fetch(std::uint32_t uid, std::string_view items,
                                             std::size_t max_literal);
  // UID STORE of one UID with the flag argument (for example "+FLAGS (\Seen)").
  Status uid_store(std::uint32_t uid, std::string_view flags);
  // LOGOUT, checking for the tagged OK.
  Status logout();

  // Internal steps of imap_connect.
  Status read_greeting();
  Status login(std::string_view user, std::string_view password);

 private:
  struct Response;
  Result<Response> command(const std::string& line, std::size_t max_literal);

  std::unique_ptr<TlsStream> stream_;
  unsigned next_tag_ = 1;
  bool broken_ = false;
  std::optional<std::uint32_t> uid_validity_;
};

// Opens an authenticated session; every failure begins with its step's prefix ("imap resolve: ",
// "imap connect: ", "imap socket timeout: ", "imap server name {host}: ", "tls init: ",
// "imap tls init: ", "imap greeting: ", "imap login: ") and drops the connection without LOGOUT.
Result<std::unique_ptr<ImapSession>> imap_connect(const ImapConfig& config);

// Sends LOGOUT and checks for the tagged OK.
Status imap_logout(ImapSession& session);

// The IMAP quoted string of a LOGIN value: '"' and '\' escaped; CR, LF and NUL refused.
Result<std::string> imap_quoted(std::string_view value);

// A UID as it may go into a command: 1 to 10 decimal digits, not 0, within 32 bits.
std::optional<std::uint32_t> parse_imap_uid(std::string_view text);

// Marks one message seen on a session of its own: "select {mailbox}: ", "store seen {uid}: ".
Status mark_imap_seen(const ImapConfig& config, std::string_view uid);

// A mail lane's source key: the message's id, a line feed, the reply address.
std::string mail_source_key(std::string_view message_id, std::string_view reply_address);
// The key split at its first line feed; without one, the whole key and an empty second part.
std::pair<std::string, std::string> split_mail_source_key(std::string_view key);

// Marks seen the message of a mission whose result could not be kept, after a warning.
Status consume_imap_mission(const ImapConfig& config, std::string_view mission_id,
                            std::string_view source_key, std::string_view error);

}  // namespace kibo::runner
