#include "base/url.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kibo::url {
namespace {

using Kind = Host::Kind;

struct HostCase {
  const char* text;
  std::optional<Host> host;  // none: the text is not a host
  bool loopback;
};

// Every host decision of the program: what a text names and whether that is this computer.
TEST(Host, TableOfHosts) {
  const HostCase cases[] = {
      {"localhost", Host{Kind::Name, "localhost"}, true},
      {"localhost.", Host{Kind::Name, "localhost"}, true},
      {"LOCALHOST", Host{Kind::Name, "localhost"}, true},
      {"LocalHost.", Host{Kind::Name, "localhost"}, true},
      {"127.0.0.1", Host{Kind::Ipv4, "127.0.0.1"}, true},
      {"127.0.0.1.", Host{Kind::Ipv4, "127.0.0.1"}, true},
      {"127.0.0.2", Host{Kind::Ipv4, "127.0.0.2"}, true},
      {"127.255.255.254", Host{Kind::Ipv4, "127.255.255.254"}, true},
      // Numeric forms that resolvers read as 127.x are 127.x here too, never another host.
      {"127.1", Host{Kind::Ipv4, "127.0.0.1"}, true},
      {"127.0.1", Host{Kind::Ipv4, "127.0.0.1"}, true},
      {"0x7f000001", Host{Kind::Ipv4, "127.0.0.1"}, true},
      {"0X7F000001", Host{Kind::Ipv4, "127.0.0.1"}, true},
      {"2130706433", Host{Kind::Ipv4, "127.0.0.1"}, true},
      {"0177.0.0.1", Host{Kind::Ipv4, "127.0.0.1"}, true},
      {"0x7f.1", Host{Kind::Ipv4, "127.0.0.1"}, true},
      {"::1", Host{Kind::Ipv6, "::1"}, true},
      {"[::1]", Host{Kind::Ipv6, "::1"}, true},
      {"[0:0:0:0:0:0:0:1]", Host{Kind::Ipv6, "::1"}, true},
      {"[::ffff:127.0.0.1]", Host{Kind::Ipv6, "::ffff:127.0.0.1"}, true},
      {"[::ffff:7f00:2]", Host{Kind::Ipv6, "::ffff:127.0.0.2"}, true},
      // Look-alikes.
      {"localhost.evil.com", Host{Kind::Name, "localhost.evil.com"}, false},
      {"evil-localhost", Host{Kind::Name, "evil-localhost"}, false},
      {"127.0.0.1.nip.io", Host{Kind::Name, "127.0.0.1.nip.io"}, false},
      {"127.evil.com", Host{Kind::Name, "127.evil.com"}, false},
      {"localhost.localdomain", Host{Kind::Name, "localhost.localdomain"}, false},
      {"[::ffff:10.0.0.1]", Host{Kind::Ipv6, "::ffff:10.0.0.1"}, false},
      {"[::127.0.0.1]", Host{Kind::Ipv6, "::127.0.0.1"}, false},
      {"128.0.0.1", Host{Kind::Ipv4, "128.0.0.1"}, false},
      {"0.0.0.0", Host{Kind::Ipv4, "0.0.0.0"}, false},
      {"0", Host{Kind::Ipv4, "0.0.0.0"}, false},
      {"[::]", Host{Kind::Ipv6, "::"}, false},
      {"Api.OpenAI.com.", Host{Kind::Name, "api.openai.com"}, false},
      // Not hosts at all.
      {"127.0.0.1%2f", std::nullopt, false},
      {"localhost%2eevil.com", std::nullopt, false},
      {"[fe80::1%25eth0]", std::nullopt, false},
      {"", std::nullopt, false},
      {".", std::nullopt, false},
      {"localhost..", std::nullopt, false},
      {"local..host", std::nullopt, false},
      {"localhost:80", std::nullopt, false},
      {" localhost", std::nullopt, false},
      {"localhost\n", std::nullopt, false},
      {"localhost/x", std::nullopt, false},
      {"user@localhost", std::nullopt, false},
      {"[::1", std::nullopt, false},
      {"[localhost]", std::nullopt, false},
      {"1.2.3.999", std::nullopt, false},
      {"256.0.0.1", std::nullopt, false},
      {"1.2.3.4.5", std::nullopt, false},
      {"4294967296", std::nullopt, false},
      {"08.0.0.1", std::nullopt, false},
      {"b\xC3\xBC" "cher.example", std::nullopt, false},
      {"a.example\\.com", std::nullopt, false},
      {"xn--bcher-kva.example", Host{Kind::Name, "xn--bcher-kva.example"}, false},
  };
  for (const HostCase& c : cases) {
    auto host = parse_host(c.text);
    EXPECT_EQ(host.ok(), c.host.has_value()) << c.text;
    if (host.ok() && c.host) {
      EXPECT_EQ(*host, *c.host) << c.text;
      EXPECT_EQ(is_loopback(*host), c.loopback) << c.text;
    }
    EXPECT_EQ(is_loopback_host(c.text), c.loopback) << c.text;
  }
}

TEST(Host, LabelAndNameLengths) {
  const std::string label63(63, 'a');
  EXPECT_TRUE(parse_host(label63 + ".example").ok());
  EXPECT_FALSE(parse_host(label63 + "a.example").ok());
  std::string name;
  while (name.size() + 2 <= 253) name += "a.";
  name += "a";  // 253 characters
  ASSERT_EQ(name.size(), 253u);
  EXPECT_TRUE(parse_host(name).ok());
  EXPECT_FALSE(parse_host(name + "a").ok());
}

// The IPv4 reading agrees with the C library's, which is what a resolver does with these texts.
TEST(Host, NumericFormsReadAsTheCLibraryReadsThem) {
  for (const char* text : {"127.1", "127.0.1", "0x7f000001", "2130706433", "0177.0.0.1", "0x7f.1",
                           "10.1", "0", "0xa.0xb.0xc.0xd", "012.034.056.070", "255.255.255.255",
                           "1.2.3.999", "256.0.0.1", "4294967296", "1.2.3.4.5", "08.0.0.1"}) {
    in_addr addr{};
    const bool libc = inet_aton(text, &addr) == 1;
    auto host = parse_host(text);
    ASSERT_EQ(host.ok(), libc) << text;
    if (!libc) continue;
    char out[INET_ADDRSTRLEN] = {};
    ASSERT_NE(inet_ntop(AF_INET, &addr, out, sizeof out), nullptr);
    EXPECT_EQ(host->kind, Kind::Ipv4) << text;
    EXPECT_EQ(host->text, out) << text;
  }
}

TEST(Authority, TableOfAuthorities) {
  struct Case {
    const char* text;
    std::optional<UrlError> error;
    const char* host;
    std::optional<uint16_t> port;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", std::nullopt, "localhost", std::nullopt, true},
      {"localhost:4141", std::nullopt, "localhost", 4141, true},
      {"localhost.:4141", std::nullopt, "localhost", 4141, true},
      {"127.0.0.1:0", std::nullopt, "127.0.0.1", 0, true},
      {"[::1]:4141", std::nullopt, "::1", 4141, true},
      {"[::1]", std::nullopt, "::1", std::nullopt, true},
      {"2130706433:80", std::nullopt, "127.0.0.1", 80, true},
      {"evil.com:80", std::nullopt, "evil.com", 80, false},
      {"localhost.evil.com:4141", std::nullopt, "localhost.evil.com", 4141, false},
      {"localhost:80@evil.com", UrlError::UserInfo, "", std::nullopt, false},
      {"evil.com@localhost", UrlError::UserInfo, "", std::nullopt, false},
      {"::1", UrlError::BadHost, "", std::nullopt, false},
      {"::1:4141", UrlError::BadHost, "", std::nullopt, false},
      {"[::1]4141", UrlError::BadHost, "", std::nullopt, false},
      {"", UrlError::BadHost, "", std::nullopt, false},
      {":4141", UrlError::BadHost, "", std::nullopt, false},
      {"localhost:", UrlError::BadPort, "", std::nullopt, false},
      {"localhost:65536", UrlError::BadPort, "", std::nullopt, false},
      {"localhost:123456", UrlError::BadPort, "", std::nullopt, false},
      {"localhost:+80", UrlError::BadPort, "", std::nullopt, false},
      {"localhost:80:80", UrlError::BadPort, "", std::nullopt, false},
      {"localhost:4141/x", UrlError::BadPort, "", std::nullopt, false},
      {"local host", UrlError::BadCharacter, "", std::nullopt, false},
  };
  for (const Case& c : cases) {
    auto a = parse_authority(c.text);
    EXPECT_EQ(is_loopback_authority(c.text), c.loopback) << c.text;
    if (c.error) {
      ASSERT_FALSE(a.ok()) << c.text;
      EXPECT_EQ(a.error(), *c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(a.ok()) << c.text;
    EXPECT_EQ(a->host.text, c.host) << c.text;
    EXPECT_EQ(a->port, c.port) << c.text;
  }
}

TEST(Url, ReadsTheParts) {
  auto u = parse("http://[::1]:8080/v1/chat?x=1&y=%20#top");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->host(), "::1");
  EXPECT_EQ(u->authority->port, 8080);
  EXPECT_EQ(u->path, "/v1/chat");
  EXPECT_EQ(u->query, "x=1&y=%20");
  EXPECT_EQ(u->fragment, "top");
  EXPECT_EQ(u->origin(), "http://[::1]:8080");

  auto plain = parse("https://API.example.com.");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->host(), "api.example.com");
  EXPECT_EQ(plain->path, "");
  EXPECT_EQ(plain->query, std::nullopt);
  EXPECT_EQ(plain->effective_port(), 443);
  EXPECT_EQ(plain->origin(), "https://api.example.com");

  auto empty_query = parse("http://h/?");
  ASSERT_TRUE(empty_query.ok());
  EXPECT_EQ(empty_query->query, "");

  auto mail = parse("mailto:someone");
  ASSERT_TRUE(mail.ok());
  EXPECT_FALSE(mail->authority.has_value());
  EXPECT_EQ(mail->path, "someone");
  EXPECT_TRUE(parse("file:///etc/hosts").ok());
}

TEST(Url, TableOfRefusals) {
  const std::pair<const char*, UrlError> cases[] = {
      {"not a url", UrlError::NoScheme},
      {"HTTPS://example.com", UrlError::NoScheme},
      {"://example.com", UrlError::NoScheme},
      {"1http://example.com", UrlError::NoScheme},
      {"https://exa mple.com", UrlError::BadCharacter},
      {"https://example.com/a b", UrlError::BadCharacter},
      {"https://example.com/\x7f", UrlError::BadCharacter},
      {"https://api.openai.com@evil.test/v1", UrlError::UserInfo},
      {"https://user:pw@example.com", UrlError::UserInfo},
      {"http://localhost:80@evil.com/", UrlError::UserInfo},
      {"https:///v1", UrlError::BadHost},
      {"https:example.com", UrlError::BadHost},
      {"https://127.0.0.1%2f@evil.com", UrlError::UserInfo},
      {"https://127.0.0.1%2f/", UrlError::BadHost},
      {"https://[::1/", UrlError::BadHost},
      {"https://example.com:/", UrlError::BadPort},
      {"https://example.com:99999/", UrlError::BadPort},
      {"https://example.com:abc/", UrlError::BadPort},
  };
  for (const auto& [text, error] : cases) {
    auto u = parse(text);
    ASSERT_FALSE(u.ok()) << text;
    EXPECT_EQ(u.error(), error) << text;
  }
}

TEST(Url, HttpsOrLoopbackHttp) {
  const std::pair<const char*, bool> cases[] = {
      {"https://api.example.com/v1", true},
      {"https://127.0.0.1:8443", true},
      {"http://localhost:11434/v1", true},
      {"http://localhost.:11434/v1", true},
      {"http://LOCALHOST/v1", true},
      {"http://127.0.0.2:9/", true},
      {"http://127.1/", true},
      {"http://2130706433/", true},
      {"http://[::1]:8080/v1", true},
      {"http://[::ffff:127.0.0.1]/", true},
      {"http://localhost.evil.com/", false},
      {"http://127.0.0.1.nip.io/", false},
      {"http://127.evil.com/", false},
      {"http://evil-localhost/", false},
      {"http://user@localhost/", false},
      {"http://localhost:80@evil.com/", false},
      {"http://10.0.0.5/", false},
      {"http://box.local/", false},
      {"HTTPS://api.example.com", false},
      {"ftp://localhost/", false},
      {"localhost", false},
      {"", false},
  };
  for (const auto& [text, allowed] : cases) {
    EXPECT_EQ(is_https_or_loopback_http(std::string_view(text)), allowed) << text;
  }
}

TEST(Url, Origins) {
  auto o = parse_origin("http://localhost:4141");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->origin(), "http://localhost:4141");
  EXPECT_TRUE(parse_origin("https://[::1]").ok());
  const std::pair<const char*, UrlError> refused[] = {
      {"null", UrlError::NoScheme},
      {"http://localhost:4141/", UrlError::NotOrigin},
      {"http://localhost/x", UrlError::NotOrigin},
      {"http://localhost?x", UrlError::NotOrigin},
      {"http://localhost#x", UrlError::NotOrigin},
      {"ftp://localhost", UrlError::NotOrigin},
      {"http://localhost:4141@evil.com", UrlError::UserInfo},
  };
  for (const auto& [text, error] : refused) {
    auto r = parse_origin(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
}

TEST(Url, PercentEncodeKeepsOnlyTheBytesAskedFor) {
  struct Case {
    std::string text;
    std::string keep;
    std::string encoded;
  };
  const std::vector<Case> cases = {
      {"/Users/ann/My Files/a+b", "/", "/Users/ann/My%20Files/a%2Bb"},
      {"/Users/ann", "", "%2FUsers%2Fann"},
      {"is:unread from:a b", ":", "is:unread%20from:a%20b"},
      {"a?ref=x#y%", "", "a%3Fref%3Dx%23y%25"},
      {"\xC3\xA9t\xC3\xA9", "/", "%C3%A9t%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.text, c.keep), c.encoded) << c.text;
}

}  // namespace
}  // namespace kibo::url
