// The Drive lane's text hygiene: the URL and form encodings, the secret markers, redaction and
// error-class normalization.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"
#include "base/url.h"
#include "runner/couriers/google_drive.h"

namespace kibo::runner {
namespace {

// A pair of strings whose roles depend on the test: in the percent-encoding table the second is
// the encoded form of the first, while in the decoding table the first is the input and the second
// the decoded result.
struct Encoding {
  std::string text;
  std::string encoded;
};

TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
  const std::vector<Encoding> cases = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a%20b"},
      {"name = 'x' and y", "name%20%3D%20%27x%27%20and%20y"},
      {"files(id,name)", "files%28id%2Cname%29"},
      {"%+&=/?#", "%25%2B%26%3D%2F%3F%23"},
      {"\xC3\xA9t\xC3\xA9", "%C3%A9t%C3%A9"},          // é: two bytes
      {"\xE6\x97\xA5", "%E6%97%A5"},                    // 日: three bytes
      {"\xF0\x9F\x98\x80", "%F0%9F%98%80"},             // an emoji: four bytes
      {std::string("\0\x7f", 2), "%00%7F"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url::percent_encode(c.text), c.encoded) << c.text;
    // Each row is also decoded back, which shows that the encoder's output survives the form
    // decoder, including the NUL byte, whose row gives its length explicitly because a plain
    // literal would end there.
    EXPECT_EQ(decode_form_component(c.encoded), c.text) << c.encoded;
  }
}

// These inputs are ones the encoder would not produce. A percent sign without two hex digits after
// it stays as it is, and bytes that do not form UTF-8 after decoding become U+FFFD, so the result
// is valid text.
TEST(DecodeFormComponent, LiteralPercentAndPlus) {
  const std::vector<Encoding> cases = {
      {"%", "%"},
      {"%4", "%4"},
      {"a%4", "a%4"},
      {"%zz", "%zz"},
      {"%2", "%2"},
      {"%%41", "%A"},    // the first '%' has no two hex digits; the second decodes
      {"%4a%4A", "JJ"},  // either case
      {"+", " "},
      {"a+b%2Bc", "a b+c"},
      {"%C3%A9", "\xC3\xA9"},
      {"%FF", "\xEF\xBF\xBD"},  // not UTF-8: replaced
      {"%C3", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_form_component(c.text), c.encoded) << c.text;
}

TEST(FormEncode, PairsInOrderAndRoundTrip) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"grant_type", "refresh_token"},
      {"refresh_token", "1//0g-x/y+z=="},
      {"client_id", "123-abc.apps.googleusercontent.com"},
      {"note", "caf\xC3\xA9 & co"},
  };
  const std::string body = form_encode(pairs);
  EXPECT_EQ(body,
            "grant_type=refresh_token&refresh_token=1%2F%2F0g-x%2Fy%2Bz%3D%3D&client_id=123-abc.apps."
            "googleusercontent.com&note=caf%C3%A9%20%26%20co");
  // Split and decode: every pair comes back unchanged, in order.
  std::vector<std::pair<std::string, std::string>> back;
  size_t start = 0;
  // Splitting on the raw separators works because an ampersand or equals sign inside a value is
  // already %26 or %3D. For the last pair find gives npos, which min turns into the body size;
  // start then becomes size + 1 and ends the loop.
  while (start <= body.size()) {
    const size_t end = std::min(body.find('&', start), body.size());
    const std::string pair = body.substr(start, end - start);
    const size_t eq = pair.find('=');
    back.emplace_back(decode_form_component(pair.substr(0, eq)), decode_form_component(pair.substr(eq + 1)));
    start = end + 1;
  }
  EXPECT_EQ(back, pairs);
  EXPECT_EQ(form_encode({}), "");
}

// Punctuation and the space belong to a marker: "Bearer x" matches but "Bearer" alone does not,
// and "ya29" needs its dot.
TEST(SecretMarkers, EachOfTheNine) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"token ya29.a0AfH6SM", true},
      {"1//0gdXyz", true},
      {"GOCSPX-abcdef", true},
      {"Authorization: Bearer x", true},
      {"authorization: bearer x", true},
      {"grant refresh_token", true},
      {"access_token", true},
      {"client_secret", true},
      {"code_verifier", true},
      // Case-sensitive and whole markers only.
      {"BEARER x", false},
      {"Bearer", false},
      {"ya29", false},
      {"1/0", false},
      {"GOCSPX", false},
      {"Refresh_Token", false},
      {"access-token", false},
      {"ordinary failure text", false},
      {"", false},
  };
  for (const auto& [text, marked] : cases) EXPECT_EQ(contains_secret_marker(text), marked) << text;
}

struct Redaction {
  std::string text;
  std::string redacted;
};

// Redaction works on whole words, so "url?access_token=xyz&x=1" vanishes entirely, and the words
// left are joined by single spaces. The word after Bearer is hidden whatever it looks like, and
// Bearer matches here in any case, unlike in contains_secret_marker.
TEST(RedactSecrets, Table) {
  const std::vector<Redaction> cases = {
      {"Bearer ya29.abc next", "[REDACTED_AUTH] [REDACTED] next"},
      {"bEaReR opaque word", "[REDACTED_AUTH] [REDACTED] word"},
      {"Bearer", "[REDACTED_AUTH]"},
      {"failed code=4/0AX4 here", "failed [REDACTED] here"},
      {"url?access_token=xyz&x=1", "[REDACTED]"},
      {"refresh_token=1//abc client_secret=s code_verifier=v", "[REDACTED] [REDACTED] [REDACTED]"},
      {"(GOCSPX-secret)", "[REDACTED]"},
      {"got 1//0gabc back", "got [REDACTED] back"},
      {"tab\there\r\nnext", "tab here next"},
      {"  many   spaces  ", "many spaces"},
      // Unicode white space splits words too: NBSP, ideographic space, line separator.
      {"a\xC2\xA0" "b\xE3\x80\x80" "c\xE2\x80\xA8" "d", "a b c d"},
      {"Bearer\xC2\xA0ya29.x after", "[REDACTED_AUTH] [REDACTED] after"},
      {"access_token alone", "access_token alone"},  // the marker without '=' is no word match
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.text), c.redacted) << c.text;
}

TEST(RedactSecrets, CutsAtTwoHundredCharactersNeverInsideOne) {
  const std::string a200(200, 'a');
  EXPECT_EQ(redact_secrets(a200), a200);
  EXPECT_EQ(redact_secrets(a200 + "b"), a200 + "...");
  // 201 two-byte letters: 200 letters (400 bytes) kept, whole.
  std::string e201;
  for (int i = 0; i < 201; ++i) e201 += "\xC3\xA9";
  const std::string cut = redact_secrets(e201);
  EXPECT_TRUE(utf8::is_valid(cut));
  // The limit counts characters, not bytes: the input is 402 bytes long, and a cut at 200 bytes
  // would leave just 100 letters.
  EXPECT_EQ(cut, e201.substr(0, 400) + "...");
  // Four-byte characters, and the cut counted after redaction.
  std::string emoji;
  for (int i = 0; i < 250; ++i) emoji += "\xF0\x9F\x98\x80";
  const std::string e = redact_secrets("Bearer tok " + emoji);
  EXPECT_TRUE(utf8::is_valid(e));
  // The two placeholders and their spaces take 27 characters, so 173 emoji fit within the 200, and
  // the three dots make 203. A cut made before redaction would give a different count.
  EXPECT_EQ(utf8::count_scalars(e), 203u);
  EXPECT_TRUE(e.starts_with("[REDACTED_AUTH] [REDACTED] \xF0\x9F\x98\x80"));
}

// Letters are lowered, spaces and colons become underscores, and other characters such as dots,
// exclamation marks and non-ASCII letters are dropped, while hyphens stay. Thus "Denied: by" gives
// "denied__by". An empty result, or one that holds a secret marker, falls back to drive_error, and
// the length stops at 64.
TEST(NormalizeErrorClass, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"   Access Denied: by user!", "access_denied__by_user"},
      {"", "drive_error"},
      {"   ", "drive_error"},
      {"!!!", "drive_error"},
      {"rate_limited", "rate_limited"},
      {"HTTP-503", "http-503"},
      {"invalid_grant refresh_token", "drive_error"},  // still a marker after normalizing
      {"ya29.token", "ya29token"},                      // the dot goes, so the marker does
      {"\xC3\xA9t\xC3\xA9 x", "t_x"},
      {std::string(70, 'A'), std::string(64, 'a')},
  };
  for (const auto& [text, normalized] : cases) EXPECT_EQ(normalize_error_class(text), normalized) << text;
}

// Unset, empty and blank values all give nullopt, so a caller has one case to handle. A no-break
// space counts as blank, and a value that is not valid UTF-8 is treated as unset too.
TEST(EnvSetting, TrimmedAndBlankIsUnset) {
  EXPECT_EQ(env_setting(std::nullopt), std::nullopt);
  EXPECT_EQ(env_setting(std::string("")), std::nullopt);
  EXPECT_EQ(env_setting(std::string(" \t\xC2\xA0")), std::nullopt);
  EXPECT_EQ(env_setting(std::string("  id \n")), "id");
  EXPECT_EQ(env_setting(std::string("\xFF")), std::nullopt);
}

}  // namespace
}  // namespace kibo::runner
