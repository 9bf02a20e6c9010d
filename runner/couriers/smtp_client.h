// The SMTP side of the mail courier: one reply message, built and sent over a new implicit-TLS
// connection with PLAIN or LOGIN authentication.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace kibo::runner {

// The mail settings the SMTP side uses.
struct SmtpConfig {
  std::string host;  // also the name the server's certificate must carry
  std::uint16_t port = 465;  // implicit TLS; only tests move it
  std::string user;
  std::string password;  // never logged
  std::string from;      // the From mailbox of replies
  std::chrono::milliseconds timeout{60000};
  // Test-only trust roots (KIBO_MCP_TEST_CA_FILE) in place of the system's.
  std::optional<std::string> ca_file;
};

// A parsed mailbox: an optional display name and the address.
struct Mailbox {
  std::string display_name;
  std::string address;
};

// "addr@domain" or "Name <addr@domain>" (the name may be quoted); ASCII addresses only.
Result<Mailbox> parse_mailbox(std::string_view text);

// How the body travels: 7bit when it can, else the shorter of quoted-printable and base64.
enum class BodyEncoding { seven_bit, quoted_printable, base64 };

// The encoding chosen for the body and the body encoded with it, lines ending in CRLF.
std::pair<BodyEncoding, std::string> encode_mail_body(std::string_view body);

// The whole message: From, To, Subject, Date, MIME-Version, Content-Type (text/plain, UTF-8) and
// Content-Transfer-Encoding headers, then the body.
Result<std::string> build_reply_message(const Mailbox& from, const Mailbox& to, std::string_view subject,
                                        std::string_view body, std::chrono::system_clock::time_point now);

// Why a reply was not sent: the message itself (an address or a message that cannot be built,
// which never can be), the relay's setup ("smtp relay: ") or the exchange with the server
// ("smtp send: ").
enum class SmtpFailure : uint8_t { Message, Relay, Send };

class SmtpError {
 public:
  SmtpError() = default;  // for Result<void, SmtpError>'s empty slot
  SmtpError(SmtpFailure kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  SmtpFailure kind() const { return kind_; }
  const std::string& message() const { return text_; }
  // The server or the network, which a later cycle may find working.
  bool may_send_later() const { return kind_ != SmtpFailure::Message; }

 private:
  SmtpFailure kind_ = SmtpFailure::Send;
  std::string text_;
};

// Sends one reply; errors "from addr: ", "to addr: ", "build message: " (Message), "smtp relay: "
// (Relay), "smtp send: " (Send).
Result<void, SmtpError> send_smtp_reply(const SmtpConfig& config, std::string_view to,
                                        std::string_view subject, std::string_view body,
                                        std::chrono::system_clock::time_point now);

// The EHLO name: this machine's host name, or "[127.0.0.1]" when it is unavailable or not UTF-8.
std::string ehlo_name();

}  // namespace kibo::runner
