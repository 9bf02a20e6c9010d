/*
 * Sends one plain-text mail through an SMTP server over TLS, on a fresh connection for each call.
 * send_smtp_reply first parses both mailboxes and builds the whole message, so bad input fails
 * before a connection is opened. It then hands the open stream to SmtpConnection and goes through
 * greeting, EHLO, authentication, envelope and data, waiting for each reply before the next step.
 * The helpers above it check addresses, write headers and pick the body's transfer encoding.
 * Nothing is kept between calls, and the caller supplies the time for the Date header.
 */
#include "runner/couriers/smtp_client.h"

#include <unistd.h>

#include <cctype>
#include <ctime>
#include <memory>
#include <vector>

#include "base/base64.h"
#include "base/case_map.h"
#include "base/ident.h"
#include "base/utf8.h"
#include "runner/couriers/mail_tls.h"

namespace kibo::runner {
namespace {

// The bound given to the stream for one reply line, well above the 512 octets SMTP itself sets for
// it.
constexpr std::size_t kMaxReplyLine = 4096;

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

bool is_atext(char c) {
  // The cast matters: std::isalnum is undefined for a negative char, which a byte of UTF-8 text
  // can be.
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// A dot may only stand between two other characters, so ".a", "a." and "a..b" fail before single
// characters are looked at. The domain side takes letters, digits and hyphens; the local part
// takes the wider is_atext set.
Status check_dot_atom(std::string_view s, bool domain) {
  if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos)
    return err(std::string(domain ? "domain" : "local part") + " is empty or has a misplaced dot");
  for (char c : s) {
    const bool ok = domain ? (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.') : (is_atext(c) || c == '.');
    if (!ok) return err(std::string("character '") + c + "' not allowed in the " + (domain ? "domain" : "local part"));
  }
  return {};
}

Status check_address(std::string_view a) {
  // Splitting at the last '@' leaves an earlier one in the local part, where it is refused:
  // "a@b@c" fails.
  const auto at = a.rfind('@');
  if (at == std::string_view::npos) return err("missing '@' in " + std::string(a));
  if (auto s = check_dot_atom(a.substr(0, at), false); !s) return s;
  const auto domain = a.substr(at + 1);
  if (domain.size() > 2 && domain.front() == '[' && domain.back() == ']') return check_dot_atom(domain.substr(1, domain.size() - 2), true);
  return check_dot_atom(domain, true);
}

// Tabs and line breaks count as unprintable, so header text holding them is sent as encoded words
// instead of raw.
bool printable_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

// Non-ASCII header text as RFC 2047 encoded words, each under the 75-character limit.
std::string encoded_words(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    // 45 bytes become 60 base64 characters, and the 12 of the wrapper make 72. Cutting at a
    // character boundary keeps each word decodable by itself.
    const auto piece = utf8::cut_at_boundary(text, 45);
    // When no boundary cut is possible, raw bytes are taken, so that every round removes something
    // and the loop ends.
    const auto take = piece.empty() ? std::min<std::size_t>(text.size(), 45) : piece.size();
    // The line break plus a space folds the header; readers drop the white space between adjacent
    // encoded words.
    if (!out.empty()) out += "\r\n ";
    out += "=?utf-8?b?" + base64::encode(text.substr(0, take)) + "?=";
    text.remove_prefix(take);
  }
  return out;
}

// Picks the plainest form that can carry the name: bare when it has only atom characters and
// spaces, quoted when it has other ASCII such as a dot or comma, encoded words otherwise.
std::string header_phrase(std::string_view name) {
  if (!printable_ascii(name)) return encoded_words(name);
  bool plain = true;
  for (char c : name)
    if (!is_atext(c) && c != ' ') plain = false;
  if (plain) return std::string(name);
  std::string q = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

std::string header_mailbox(const Mailbox& m) {
  if (m.display_name.empty()) return m.address;
  return header_phrase(m.display_name) + " <" + m.address + ">";
}

// The fixed English names keep the process locale out of the header, and the UTC breakdown is what
// makes the constant +0000 right.
std::string rfc5322_date(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d +0000", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// The body's lines (split at LF, a CR before it dropped).
std::vector<std::string_view> body_lines(std::string_view body) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const auto nl = body.find('\n', start);
    std::string_view line = body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::string quoted_printable(std::string_view body) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  const auto lines = body_lines(body);
  for (std::size_t li = 0; li < lines.size(); ++li) {
    std::string line;
    std::size_t width = 0;
    // Takes a character or a whole =XX escape at once, so a soft break never splits an escape. At
    // width 73 an escape would reach 76, so it moves to the next line.
    const auto put = [&](const std::string& unit) {
      if (width + unit.size() > 75) {  // a soft break keeps lines within 76 characters
        out += line + "=\r\n";
        line.clear();
        width = 0;
      }
      line += unit;
      width += unit.size();
    };
    const std::string_view l = lines[li];
    for (std::size_t i = 0; i < l.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(l[i]);
      const bool last = i + 1 == l.size();
      // A space or tab at the end of a line is escaped, as mail relays may strip trailing white
      // space; elsewhere it stays readable.
      if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last)) {
        put(std::string(1, static_cast<char>(c)));
      } else {
        put(std::string{'=', hex[c >> 4], hex[c & 15]});
      }
    }
    out += line;
    if (li + 1 < lines.size()) out += "\r\n";
  }
  return out;
}

std::string base64_lines(std::string_view body) {
  const std::string b = base64::encode(body);
  std::string out;
  for (std::size_t i = 0; i < b.size(); i += 76) {
    if (i > 0) out += "\r\n";
    out += b.substr(i, 76);
  }
  return out;
}

// An SMTP reply: its code and its lines' text joined.
struct Reply {
  // For a reply of several lines, `code` is that of the last one. `text` keeps the codes for error
  // messages, while `lines` holds what follows them.
  int code = 0;
  std::string text;
  std::vector<std::string> lines;
};

// Owns the stream and works in lockstep: one command, then its complete reply. A reply left unread
// would be taken for the answer to the next command.
class SmtpConnection {
 public:
  explicit SmtpConnection(std::unique_ptr<TlsStream> s) : stream_(std::move(s)) {}

  Result<Reply> read_reply() {
    Reply r;
    for (;;) {
      auto line = stream_->read_line(kMaxReplyLine);
      if (!line) return err(line.error());
      std::string l = *line;
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      // The leading digit also guarantees that std::stoi below has something to convert and does
      // not throw.
      if (l.size() < 3 || !std::isdigit(static_cast<unsigned char>(l[0]))) return err("malformed reply: " + l);
      r.code = std::stoi(l.substr(0, 3));
      r.lines.push_back(l.size() > 4 ? l.substr(4) : std::string());
      if (!r.text.empty()) r.text += " ";
      r.text += l;
      // A hyphen after the code announces another line: "250-AUTH PLAIN" goes on, "250 OK" or a
      // bare "250" ends the reply.
      if (l.size() == 3 || l[3] != '-') return r;
    }
  }

  // Sends a line (when given) and expects a reply whose code starts with `want`.
  Result<Reply> step(const char* what, const std::string& line, char want) {
    // The greeting and the verdict on the message data follow no command line, so those calls pass
    // an empty line and only read.
    if (!line.empty()) {
      if (auto w = stream_->write(line + "\r\n"); !w) return err(std::string(what) + ": " + w.error());
    }
    auto r = read_reply();
    if (!r) return err(std::string(what) + ": " + r.error());
    // Only the first digit counts: '2' means done, '3' means the server waits for more input.
    if (std::to_string(r->code)[0] != want) return err(std::string(what) + ": " + r->text);
    return r;
  }

  Status write_raw(std::string_view bytes) { return stream_->write(bytes); }

 private:
  std::unique_ptr<TlsStream> stream_;
};

// The mechanisms an EHLO answer offers ("AUTH PLAIN LOGIN", or the old "AUTH=").
std::vector<std::string> auth_mechanisms(const Reply& ehlo) {
  std::vector<std::string> out;
  for (const auto& line : ehlo.lines) {
    const std::string upper = case_map::ascii_upper(line);
    if (upper.rfind("AUTH ", 0) != 0 && upper.rfind("AUTH=", 0) != 0) continue;
    // Both prefixes are five characters long. "auth plain login" gives "PLAIN" and "LOGIN", in
    // upper case because offers compares exactly.
    std::size_t i = 5;
    while (i < upper.size()) {
      const auto sp = upper.find(' ', i);
      out.push_back(upper.substr(i, sp == std::string::npos ? std::string::npos : sp - i));
      if (sp == std::string::npos) break;
      i = sp + 1;
    }
  }
  return out;
}

bool offers(const std::vector<std::string>& m, std::string_view name) {
  for (const auto& x : m)
    if (x == name) return true;
  return false;
}

}  // namespace

// Accepts a bare address or a name followed by an address in angle brackets; the last character
// decides which form is read.
Result<Mailbox> parse_mailbox(std::string_view text) {
  const std::string t = trim(text);
  Mailbox m;
  // A line break inside a mailbox could otherwise start a new header line in the message.
  for (char c : t)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return err("control character in mailbox");
  if (t.empty()) return err("empty mailbox");
  if (t.back() == '>') {
    const auto open = t.rfind('<');
    if (open == std::string::npos) return err("missing '<' in " + t);
    // Leaves out both brackets: in "A <b@c>" the '<' is at 2 and the size is 7, so 3 characters
    // from 3 on give "b@c".
    m.address = t.substr(open + 1, t.size() - open - 2);
    std::string name = trim(std::string_view(t).substr(0, open));
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
      std::string unq;
      for (std::size_t i = 1; i + 1 < name.size(); ++i) {
        // A backslash is dropped and the character after it kept. The bound stops it from taking
        // the closing quote as escaped.
        if (name[i] == '\\' && i + 2 < name.size()) ++i;
        unq += name[i];
      }
      name = unq;
    } else if (name.find_first_of("<>\"@,;:") != std::string::npos) {
      // Outside quotes these characters are address syntax, so such a name must be written in
      // quotes.
      return err("invalid display name " + name);
    }
    m.display_name = name;
  } else {
    m.address = t;
  }
  if (auto s = check_address(m.address); !s) return err(s.error());
  return m;
}

// Plain ASCII goes out as 7bit, with LF line ends turned into CRLF. Anything else is encoded both
// ways and the shorter result wins.
std::pair<BodyEncoding, std::string> encode_mail_body(std::string_view body) {
  // 7bit: ASCII without NUL or a lone CR, every line within SMTP's 998 characters.
  bool seven_bit = true;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(body[i]);
    if (c == 0 || c >= 0x80 || (c == '\r' && (i + 1 == body.size() || body[i + 1] != '\n'))) seven_bit = false;
  }
  const auto lines = body_lines(body);
  for (auto l : lines) {
    if (l.size() > 998) seven_bit = false;
  }
  if (seven_bit) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      out += lines[i];
      if (i + 1 < lines.size()) out += "\r\n";
    }
    return {BodyEncoding::seven_bit, out};
  }
  std::string qp = quoted_printable(body);
  // Text travels in its canonical form: CRLF line ends under base64 too.
  std::string canonical;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    canonical += lines[i];
    if (i + 1 < lines.size()) canonical += "\r\n";
  }
  std::string b64 = base64_lines(canonical);
  // Mostly ASCII text stays readable: "café au lait" takes 17 characters here and 20 in base64. A
  // lone "é" takes 6 against 4 and goes as base64. A tie keeps quoted-printable.
  if (qp.size() <= b64.size()) return {BodyEncoding::quoted_printable, std::move(qp)};
  return {BodyEncoding::base64, std::move(b64)};
}

Result<std::string> build_reply_message(const Mailbox& from, const Mailbox& to, std::string_view subject,
                                        std::string_view body, std::chrono::system_clock::time_point now) {
  // The explicit length 3 puts the NUL into the searched set; as a plain C string the set would
  // end before it.
  if (subject.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return err("subject holds a line break");
  std::string m;
  m += "From: " + header_mailbox(from) + "\r\n";
  m += "To: " + header_mailbox(to) + "\r\n";
  m += "Subject: " + (printable_ascii(subject) ? std::string(subject) : encoded_words(subject)) + "\r\n";
  m += "Date: " + rfc5322_date(now) + "\r\n";
  auto [encoding, encoded] = encode_mail_body(body);
  const char* name = encoding == BodyEncoding::seven_bit ? "7bit"
                     : encoding == BodyEncoding::quoted_printable ? "quoted-printable" : "base64";
  // Declared, so that a mail client shows a non-ASCII result as the UTF-8 text it is.
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: text/plain; charset=utf-8\r\n";
  // The second CRLF is the empty line that ends the headers, so new headers must be added above
  // this one.
  m += std::string("Content-Transfer-Encoding: ") + name + "\r\n\r\n";
  m += encoded;
  return m;
}

std::string ehlo_name() {
  char buf[256] = {};
  // The zeroed buffer and the size less one keep the name terminated even when the system cuts it.
  // The fallback is an address literal, which SMTP allows for a host without a usable name.
  if (gethostname(buf, sizeof buf - 1) != 0) return "[127.0.0.1]";
  const std::string name(buf);
  if (name.empty() || !utf8::is_valid(name) || name.find_first_of(" \t\r\n") != std::string::npos) return "[127.0.0.1]";
  return name;
}

// The error kind tells how far the call got: Message for a mail that could not be built, Relay for
// a transport that could not be set up, Send for everything from connecting onwards.
Result<void, SmtpError> send_smtp_reply(const SmtpConfig& config, std::string_view to,
                                        std::string_view subject, std::string_view body,
                                        std::chrono::system_clock::time_point now) {
  const auto failed = [](SmtpFailure kind, std::string text) {
    return err(SmtpError(kind, std::move(text)));
  };
  auto from_box = parse_mailbox(config.from);
  if (!from_box) return failed(SmtpFailure::Message, "from addr: " + from_box.error());
  // Control characters are removed from the recipient only; in the configured sender they are an
  // error.
  auto to_box = parse_mailbox(ident::strip_control_chars(to));
  if (!to_box) return failed(SmtpFailure::Message, "to addr: " + to_box.error());
  auto message = build_reply_message(*from_box, *to_box, subject, body, now);
  if (!message) return failed(SmtpFailure::Message, "build message: " + message.error());

  // The transport is set up for a host that can name a TLS server, or not at all.
  if (!valid_server_name(config.host)) {
    return failed(SmtpFailure::Relay, "smtp relay: invalid server name " + config.host);
  }
  TlsTarget target;
  target.host = config.host;
  target.port = config.port;
  target.connect_timeout = config.timeout;
  target.io_timeout = config.timeout;
  target.ca_file = config.ca_file;
  auto stream = TlsStream::open(target);
  if (!stream) {
    const auto& f = stream.error();
    if (f.step == TlsOpenStep::server_name || f.step == TlsOpenStep::tls_config)
      return failed(SmtpFailure::Relay, "smtp relay: " + f.message);
    if (f.step == TlsOpenStep::no_address) {
      return failed(SmtpFailure::Send, "smtp send: no address for " + config.host);
    }
    return failed(SmtpFailure::Send, "smtp send: " + f.message);
  }
  SmtpConnection c(std::move(*stream));
  const auto send_err = [](const std::string& e) {
    return err(SmtpError(SmtpFailure::Send, "smtp send: " + e));
  };
  if (auto r = c.step("greeting", "", '2'); !r) return send_err(r.error());
  // There is no fallback to HELO, since the login mechanisms are only listed in the EHLO answer.
  auto ehlo = c.step("EHLO", "EHLO " + ehlo_name(), '2');
  if (!ehlo) return send_err(ehlo.error());
  const auto mechanisms = auth_mechanisms(*ehlo);
  if (offers(mechanisms, "PLAIN")) {
    // An empty authorization identity, the user and the password, parted by NULs. The length
    // argument is needed because "\0" alone would make an empty string. User "u" with password "p"
    // encodes to "AHUAcA==".
    const std::string token = std::string("\0", 1) + config.user + std::string("\0", 1) + config.password;
    if (auto r = c.step("AUTH PLAIN", "AUTH PLAIN " + base64::encode(token), '2'); !r) return send_err(r.error());
  } else if (offers(mechanisms, "LOGIN")) {
    // The server prompts twice with a 3xx reply, first for the user and then for the password; the
    // wording of the prompts is not looked at.
    if (auto r = c.step("AUTH LOGIN", "AUTH LOGIN", '3'); !r) return send_err(r.error());
    if (auto r = c.step("AUTH LOGIN", base64::encode(config.user), '3'); !r) return send_err(r.error());
    if (auto r = c.step("AUTH LOGIN", base64::encode(config.password), '2'); !r) return send_err(r.error());
  } else {
    return send_err("the server offers neither PLAIN nor LOGIN authentication");
  }
  // The envelope takes bare addresses without display names. check_address admits no angle
  // bracket, space or line break that would alter the command.
  if (auto r = c.step("MAIL FROM", "MAIL FROM:<" + from_box->address + ">", '2'); !r) return send_err(r.error());
  if (auto r = c.step("RCPT TO", "RCPT TO:<" + to_box->address + ">", '2'); !r) return send_err(r.error());
  if (auto r = c.step("DATA", "DATA", '3'); !r) return send_err(r.error());
  // Dot-stuffing: a line that starts with "." gets one more.
  std::string data;
  std::size_t start = 0;
  const std::string& msg = *message;
  // The <= lets a message ending in CRLF run one more round for its empty last line. Each line
  // gets a CRLF, so the closing dot stands on a line of its own.
  while (start <= msg.size()) {
    const auto nl = msg.find("\r\n", start);
    const std::string_view line = std::string_view(msg).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // The receiver removes the extra dot. Without it, a body line holding only "." would end the
    // message early and the rest would be read as commands.
    if (!line.empty() && line.front() == '.') data += '.';
    data += line;
    data += "\r\n";
    if (nl == std::string::npos) break;
    start = nl + 2;
  }
  data += ".\r\n";
  if (auto w = c.write_raw(data); !w) return send_err("DATA: " + w.error());
  // Only this reply confirms acceptance. If the connection drops before it arrives, the server may
  // still have taken the mail, so sending again can deliver it twice.
  if (auto r = c.step("end of data", "", '2'); !r) return send_err(r.error());
  (void)c.step("QUIT", "QUIT", '2');  // the message is accepted; a failed goodbye changes nothing
  return {};
}

}  // namespace kibo::runner
