/*
 * Table-driven checks of text quoting, percent-decoding, ASCII case folding and UTF-8 decoding.
 * The table rows pair an input with the exact result wanted, and SCOPED_TRACE adds that input to a
 * failure report, because the rows of a table share the same assertion lines. The tests share no
 * state and can run in any order.
 */
#include "internal/receiver/base/text.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace tarnwick {
namespace {

TEST(QuoteTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The wanted sides written as raw strings hold literal backslashes, while the escapes on the
  // input side are bytes by the time Quote sees them. An input with a NUL passes its length, since
  // a string built from a bare literal ends at the first NUL.
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {" 5", R"(" 5")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"h\xc3\xa9llo \xe2\x82\xac", "\"h\xc3\xa9llo \xe2\x82\xac\""},  // é and € are printable
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                  // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},            // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},    // surrogate
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space is not printable
      {"\xe2\x80\xa8", R"("\u2028")"},          // line separator
      {"\xe2\x80\x8b", R"("\u200b")"},          // zero-width space (format)
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag (format, above U+FFFF)
      {"\xf0\x9f\x93\xa1", "\"\xf0\x9f\x93\xa1\""},  // satellite antenna emoji
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(PercentDecodeTest, Table) {
  struct Case {
    std::string in;
    PercentOptions opts;
    std::optional<std::string> want;  // nullopt: an error naming the escape
  };
  const PercentOptions plus{.plus_as_space = true};
  const PercentOptions keep{.keep_bad_escapes = true};
  // One bad escape rejects the whole text: "%41%4" fails although "%41" alone is good. With keep,
  // "50%-%zz%41" leaves both bad escapes as they are and still turns "%41" into "A".
  const Case cases[] = {
      {"", {}, ""},
      {"a%2Fb%2fc", {}, "a/b/c"},
      {"a+b%20c", {}, "a+b c"},
      {"a+b%20c", plus, "a b c"},
      {"%00z", {}, std::string("\0z", 2)},
      {"%41%4", {}, std::nullopt},
      {"%zz", {}, std::nullopt},
      {"%", plus, std::nullopt},
      {"50%-%zz%41", keep, "50%-%zzA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = PercentDecode(c.in, c.opts);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), ErrorKind::kInvalidArgument);
      EXPECT_TRUE(got.error().message().starts_with("invalid URL escape \"%")) << got.error().message();
    }
  }
}

TEST(AsciiCaseTest, FoldsASCIILettersOnly) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"WAL", "wal", true},
      {"Exclusive", "EXCLUSIVE", true},
      {"wal", "wal2", false},
      {"", "", true},
      {"\xc3\x89", "\xc3\xa9", false},  // no folding beyond ASCII
      {"a-Z_0", "A-z_0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " " + c.b);
    EXPECT_EQ(AsciiIEquals(c.a, c.b), c.equal);
  }
  // "@" and "[" sit directly before "A" and after "Z" in ASCII, so a range that is off by one
  // would show here.
  EXPECT_EQ(AsciiLower("Skip-Verify \xc3\x89 Z@["), "skip-verify \xc3\x89 z@[");
}

TEST(DecodeRuneTest, ValidAndInvalid) {
  auto r = DecodeRune("\xe2\x82\xac", 0);
  EXPECT_TRUE(r.valid);
  EXPECT_EQ(r.value, U'\u20ac');
  EXPECT_EQ(r.size, 3u);
  // These bytes would encode U+110000, the first value past the limit; size 1 lets a caller step
  // on by a single byte.
  auto bad = DecodeRune("\xf4\x90\x80\x80", 0);  // above U+10FFFF
  EXPECT_FALSE(bad.valid);
  EXPECT_EQ(bad.size, 1u);
}

}  // namespace
}  // namespace tarnwick
