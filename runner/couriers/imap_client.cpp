/*
 * Speaks IMAP over a TLS stream: it logs in, selects a mailbox, and searches, fetches and flags
 * messages by UID. After the greeting, each session method builds one command line and hands it to
 * the shared command routine, which tags it, reads until the answer with that tag and returns the
 * untagged answers as tokens for the method to pick from. The calls have an order: greeting,
 * login, select, then the UID commands; connecting does the first two. A stream or framing failure
 * marks the session broken, and later commands are refused. Marking a mail seen opens a connection
 * of its own, so it needs no session from the caller.
 */
#include "runner/couriers/imap_client.h"

#include <charconv>

#include "base/case_map.h"
#include "base/ident.h"
#include "base/log.h"

namespace kibo::runner {
namespace {

// No server line the courier reads comes near this; a longer one is a broken or hostile peer.
constexpr std::size_t kMaxLine = 64 * 1024;
// Literals outside a FETCH (a SEARCH or STORE answer has none in practice).
constexpr std::size_t kMaxOtherLiteral = 64 * 1024;

// One token of a response: an atom, a quoted or literal string, or a parenthesis.
struct Token {
  // Quoted and literal strings share one kind, so readers can tell a real string value from a bare
  // atom such as NIL.
  enum Kind { atom, string, open, close } kind = atom;
  std::string text;
};

std::string trim_line_end(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// The size of a literal announced at the end of a line ("{123}"), if any.
std::optional<std::size_t> literal_size(std::string_view line) {
  // The brace must be the very last character, so the line end has to be trimmed first. For
  // "RFC822 {123}" the digits are "123" and the result is 123.
  if (line.empty() || line.back() != '}') return std::nullopt;
  const auto open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  // Accepts the non-synchronizing form "{123+}" as the same size.
  if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
  std::size_t n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Empty braces, trailing non-digits or an overflowing number mean the line holds no literal, and
  // it is tokenized as plain text.
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return n;
}

// Splits the text of a response (its literals already spliced out) into tokens.
void tokenize(std::string_view text, std::vector<Token>& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ') {
      ++i;
    } else if (c == '(') {
      out.push_back({Token::open, "("});
      ++i;
    } else if (c == ')') {
      out.push_back({Token::close, ")"});
      ++i;
    } else if (c == '"') {
      std::string s;
      ++i;
      while (i < text.size() && text[i] != '"') {
        // A backslash is dropped and the character after it kept, so an escaped quote does not end
        // the string. A backslash at the very end of the text stays as it is.
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        s += text[i++];
      }
      // Steps over the closing quote. When the quote is missing, this puts the index one past the
      // end, which still ends the outer loop.
      ++i;
      out.push_back({Token::string, std::move(s)});
    } else {
      // An atom; brackets may hold spaces and parentheses (BODY[HEADER.FIELDS (FROM)]).
      std::string s;
      int depth = 0;
      while (i < text.size()) {
        const char d = text[i];
        if (d == '[') ++depth;
        if (d == ']') --depth;
        // Separators split only outside brackets, so "[UIDVALIDITY 42]" stays one atom. Testing
        // for zero or below keeps a stray "]" from gluing the rest of the line together.
        if (depth <= 0 && (d == ' ' || d == '(' || d == ')')) break;
        s += d;
        ++i;
      }
      out.push_back({Token::atom, std::move(s)});
    }
  }
}

bool starts_with_icase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && case_map::ascii_iequals(text.substr(0, prefix.size()), prefix);
}

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be one decimal number: "12a", an empty text and a value above 64 bits all
  // give nothing.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return n;
}

// The FETCH items of one untagged answer, from the token after "FETCH".
std::optional<ImapFetched> read_fetch(const std::vector<Token>& t, std::size_t i) {
  // Items come as a parenthesized list of key and value pairs, for example (UID 7 FLAGS (\Seen)
  // RFC822.SIZE 120). Unknown keys still have their value consumed, which keeps the pairs aligned.
  if (i >= t.size() || t[i].kind != Token::open) return std::nullopt;
  ImapFetched f;
  ++i;
  while (i < t.size() && t[i].kind != Token::close) {
    const std::string key = t[i].text;
    ++i;
    if (i >= t.size()) break;
    if (t[i].kind == Token::open) {  // a list value (FLAGS): skipped with its nesting
      int depth = 0;
      do {
        if (t[i].kind == Token::open) ++depth;
        if (t[i].kind == Token::close) --depth;
        ++i;
      } while (i < t.size() && depth > 0);
      continue;
    }
    const Token& value = t[i++];
    if (case_map::ascii_iequals(key, "UID")) {
      // A UID is a 32-bit number in IMAP; a larger or non-numeric value leaves the field untouched
      // instead of being cut down.
      if (auto n = number(value.text); n && *n <= 0xFFFFFFFFu) f.uid = static_cast<std::uint32_t>(*n);
    } else if (case_map::ascii_iequals(key, "RFC822.SIZE")) {
      f.size = number(value.text);
    } else if ((case_map::ascii_iequals(key, "RFC822") || case_map::ascii_iequals(key, "BODY[]") || starts_with_icase(key, "BODY[]<")) &&
               value.kind == Token::string) {
      f.bytes = value.text;
    }
  }
  return f;
}

Err<std::string> prefixed(std::string_view prefix, std::string_view cause) {
  return err(std::string(prefix) + std::string(cause));
}

}  // namespace

// A command's untagged answers, each as tokens, and the tagged status line after the tag.
struct ImapSession::Response {
  // Each entry still begins with its "*" token, so the keyword sits at index 1, or at index 2 when
  // a message number precedes it, as in "* 3 FETCH".
  std::vector<std::vector<Token>> untagged;
  std::string status;
};

Result<ImapSession::Response> ImapSession::command(const std::string& line, std::size_t max_literal) {
  if (broken_) return err("the connection is no longer usable");
  // A fresh tag for every command lets the loop below tell this command's completion from all
  // other lines.
  const std::string tag = "k" + std::to_string(next_tag_++);
  if (auto w = stream_->write(tag + " " + line + "\r\n"); !w) {
    // Part of the line may already be on the wire, so the stream cannot be used for another
    // command.
    broken_ = true;
    return err(w.error());
  }
  Response response;
  std::string bye;  // the server's goodbye: expected after LOGOUT, the cause when it then closes
  for (;;) {
    auto read = stream_->read_line(kMaxLine);
    if (!read) {
      broken_ = true;
      return err(bye.empty() ? read.error() : bye);
    }
    std::string text = trim_line_end(std::move(*read));
    std::vector<Token> tokens;
    // A response line may carry literals: each "{n}" is followed by n bytes and more line.
    std::string pending = text;
    for (;;) {
      const auto size = literal_size(pending);
      if (!size) {
        tokenize(pending, tokens);
        break;
      }
      // The limit holds for each literal separately and is checked before its bytes are read. The
      // refused bytes stay in the stream and would be taken for response lines, hence the session
      // ends here.
      if (*size > max_literal) {
        broken_ = true;
        return err("literal of " + std::to_string(*size) + " bytes exceeds the limit of " +
                   std::to_string(max_literal) + " bytes");
      }
      tokenize(std::string_view(pending).substr(0, pending.rfind('{')), tokens);
      auto bytes = stream_->read_exact(*size);
      if (!bytes) {
        broken_ = true;
        return err(bytes.error());
      }
      // The literal becomes one string token whatever it contains, so parentheses or quotes in a
      // mail body never reach the tokenizer.
      tokens.push_back({Token::string, std::move(*bytes)});
      auto more = stream_->read_line(kMaxLine);
      if (!more) {
        broken_ = true;
        return err(more.error());
      }
      pending = trim_line_end(std::move(*more));
    }
    if (!tokens.empty() && tokens[0].kind == Token::atom && tokens[0].text == tag) {
      // Drops the tag and the space after it: with tag "k7", "k7 OK done" leaves "OK done". A line
      // with the tag alone leaves an empty status, which counts as a failure.
      response.status = text.substr(tag.size() + (text.size() > tag.size() ? 1 : 0));
      // A NO or BAD answer fails this command only; the response was read to its end, so the
      // session stays usable.
      if (!starts_with_icase(response.status, "OK")) return err(response.status);
      return response;
    }
    if (!tokens.empty() && tokens[0].text == "*") {
      if (tokens.size() > 1 && case_map::ascii_iequals(tokens[1].text, "BYE")) {
        // Reading goes on, because LOGOUT is answered by BYE and then the tagged OK, but no
        // further command is accepted after this one.
        broken_ = true;
        bye = text.substr(2);
        continue;
      }
      response.untagged.push_back(std::move(tokens));
    }
    // Continuation requests ("+") never come: no command sends a literal.
  }
}

// The greeting carries no tag, so it is read directly, and it must be taken off the stream before
// the first command.
Status ImapSession::read_greeting() {
  auto line = stream_->read_line(kMaxLine);
  if (!line) return err(line.error());
  const std::string text = trim_line_end(std::move(*line));
  if (starts_with_icase(text, "* OK") || starts_with_icase(text, "* PREAUTH")) return {};
  return err("unexpected greeting: " + text);
}

Status ImapSession::login(std::string_view user, std::string_view password) {
  auto u = imap_quoted(user);
  if (!u) return err("user name " + u.error());
  auto p = imap_quoted(password);
  if (!p) return err("password " + p.error());
  auto r = command("LOGIN " + *u + " " + *p, kMaxOtherLiteral);
  if (!r) return err(r.error());
  return {};
}

Status ImapSession::select(std::string_view mailbox) {
  auto q = imap_quoted(mailbox);
  if (!q) return err("mailbox name " + q.error());
  // Cleared before the command, so a failed SELECT or an answer without the code cannot leave the
  // previous mailbox's value behind.
  uid_validity_.reset();
  auto r = command("SELECT " + *q, kMaxOtherLiteral);
  if (!r) return err(r.error());
  // "* OK [UIDVALIDITY n] ...": the bracketed code is one atom.
  constexpr std::string_view kCode = "[UIDVALIDITY ";
  for (const auto& t : r->untagged) {
    if (t.size() < 3 || !case_map::ascii_iequals(t[1].text, "OK") || !starts_with_icase(t[2].text, kCode)) continue;
    std::string_view rest = std::string_view(t[2].text).substr(kCode.size());
    if (!rest.empty() && rest.back() == ']') rest.remove_suffix(1);
    if (auto n = number(rest); n && *n <= 0xFFFFFFFFu) uid_validity_ = static_cast<std::uint32_t>(*n);
  }
  return {};
}

// The criterion goes into the command line unquoted, so it must already be valid IMAP text. No
// match gives an empty list, not an error.
Result<std::vector<std::uint32_t>> ImapSession::uid_search(std::string_view criterion) {
  auto r = command("UID SEARCH " + std::string(criterion), kMaxOtherLiteral);
  if (!r) return err(r.error());
  std::vector<std::uint32_t> uids;
  for (const auto& t : r->untagged) {
    if (t.size() < 2 || !case_map::ascii_iequals(t[1].text, "SEARCH")) continue;
    for (std::size_t i = 2; i < t.size(); ++i) {
      if (auto n = number(t[i].text); n && *n > 0 && *n <= 0xFFFFFFFFu) uids.push_back(static_cast<std::uint32_t>(*n));
    }
  }
  return uids;
}

// A server may add FETCH answers for other messages, and they are returned too, so the uid of each
// result matters. An unknown UID gives an empty list.
Result<std::vector<ImapFetched>> ImapSession::uid_fetch(std::uint32_t uid, std::string_view items,
                                                        std::size_t max_literal) {
  auto r = command("UID FETCH " + std::to_string(uid) + " " + std::string(items), max_literal);
  if (!r) return err(r.error());
  std::vector<ImapFetched> out;
  for (const auto& t : r->untagged) {
    if (t.size() < 3 || !case_map::ascii_iequals(t[2].text, "FETCH")) continue;
    if (auto f = read_fetch(t, 3)) out.push_back(std::move(*f));
  }
  return out;
}

// Needs a selected mailbox. IMAP servers ignore an unknown UID without an error, so success does
// not prove that a message was changed.
Status ImapSession::uid_store(std::uint32_t uid, std::string_view flags) {
  auto r = command("UID STORE " + std::to_string(uid) + " " + std::string(flags), kMaxOtherLiteral);
  if (!r) return err(r.error());
  return {};
}

Status ImapSession::logout() {
  auto r = command("LOGOUT", kMaxOtherLiteral);
  if (!r) return err(r.error());
  return {};
}

Result<std::string> imap_quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    // These characters cannot stand in a quoted string; a line break would end the command early
    // and start another.
    if (c == '\r' || c == '\n' || c == '\0') return err("holds a carriage return, line feed or NUL");
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::optional<std::uint32_t> parse_imap_uid(std::string_view text) {
  // The largest UID, 4294967295, has ten digits. The length cap also means the sum below cannot
  // overflow 64 bits before the range check.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n == 0 || n > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

Result<std::unique_ptr<ImapSession>> imap_connect(const ImapConfig& config) {
  // Values LOGIN cannot carry are refused before anything goes over the network.
  if (auto u = imap_quoted(config.user); !u) return prefixed("imap login: user name ", u.error());
  if (auto p = imap_quoted(config.password); !p) return prefixed("imap login: password ", p.error());
  TlsTarget target;
  target.host = config.host;
  target.port = config.port;
  target.connect_timeout = config.timeout;
  target.io_timeout = config.timeout;
  target.ca_file = config.ca_file;
  auto stream = TlsStream::open(target);
  if (!stream) {
    const auto& f = stream.error();
    switch (f.step) {
      case TlsOpenStep::resolve: return prefixed("imap resolve: ", f.message);
      case TlsOpenStep::no_address: return prefixed("imap resolve: no address for ", config.host);
      case TlsOpenStep::connect: return prefixed("imap connect: ", f.message);
      case TlsOpenStep::socket_timeout: return prefixed("imap socket timeout: ", f.message);
      case TlsOpenStep::server_name: return prefixed("imap server name " + config.host + ": ", f.message);
      case TlsOpenStep::tls_config: return prefixed("tls init: ", f.message);
      case TlsOpenStep::handshake: return prefixed("imap tls init: ", f.message);
    }
  }
  auto session = std::make_unique<ImapSession>(std::move(*stream));
  // A failure below drops the connection without LOGOUT.
  if (auto g = session->read_greeting(); !g) return prefixed("imap greeting: ", g.error());
  if (auto l = session->login(config.user, config.password); !l) return prefixed("imap login: ", l.error());
  return session;
}

Status imap_logout(ImapSession& session) { return session.logout(); }

Status mark_imap_seen(const ImapConfig& config, std::string_view uid_text) {
  // The UID comes from a stored source key: checked before it can reach a command line.
  const auto uid = parse_imap_uid(uid_text);
  if (!uid) return err("store seen " + ident::strip_control_chars(uid_text) + ": invalid UID");
  auto session = imap_connect(config);
  if (!session) return err(session.error());
  // UID STORE acts on the selected mailbox, so this must come first.
  if (auto s = (*session)->select(config.mailbox); !s)
    return err("select " + config.mailbox + ": " + s.error());
  if (auto s = (*session)->uid_store(*uid, "+FLAGS (\\Seen)"); !s)
    return err("store seen " + std::to_string(*uid) + ": " + s.error());
  (void)imap_logout(**session);  // the mark is made; a failed goodbye changes nothing
  return {};
}

std::string mail_source_key(std::string_view message_id, std::string_view reply_address) {
  return std::string(message_id) + "\n" + std::string(reply_address);
}

// Undoes the joining above by cutting at the first line feed, so the first part must not contain
// one. A key without a line feed comes back whole, with an empty address.
std::pair<std::string, std::string> split_mail_source_key(std::string_view key) {
  const auto nl = key.find('\n');
  if (nl == std::string_view::npos) return {std::string(key), std::string()};
  return {std::string(key.substr(0, nl)), std::string(key.substr(nl + 1))};
}

Status consume_imap_mission(const ImapConfig& config, std::string_view mission_id,
                            std::string_view source_key, std::string_view error) {
  log::warn("mail_courier", "mail courier: consuming mission " + ident::strip_control_chars(mission_id) +
                                " after persist failure: " + std::string(error));
  // The first part of the key is used as the UID, so a key that does not start with a decimal UID
  // fails before any connection is made. The error text is only logged.
  return mark_imap_seen(config, split_mail_source_key(source_key).first);
}

}  // namespace kibo::runner
