// Quoting of untrusted text in messages, path names and the fatal-error line.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/text.h"
#include "common/util.h"
#include "test_util.h"

namespace ondalux::common {
namespace {

// Checks four text helpers, three of them by tables that pair an input with its exact result and
// the last by what really arrives on descriptor 2. The tests share no data, but the printError one
// swaps the process-wide standard error and puts it back before it looks at the text. In the
// expected strings a doubled backslash is one output character, so \\x07 means four characters,
// not one byte.
TEST(Quote, EscapesWhatIsNotPrintableUtf8InEachStyle) {
  // The same byte tells the styles apart: 0x07 becomes \a with LetterEscapes but \x07 in the other
  // two. U+00A0, one past the C1 range, stays even with EscapeC1.
  const QuoteStyle plain{}, letters{.LetterEscapes = true}, c1{.EscapeC1 = true};
  struct Case {
    std::string in;
    QuoteStyle style;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a\"b\\c", plain, "\"a\\\"b\\\\c\""},
      {"t\tr\rn\n", plain, "\"t\\tr\\rn\\n\""},
      {std::string("\0\a\x1f\x7f", 4), plain, "\"\\x00\\x07\\x1f\\x7f\""},
      {"\a\b\f\v\x01", letters, "\"\\a\\b\\f\\v\\x01\""},
      {"\a", c1, "\"\\x07\""},
      {"\xc2\x80|\xc2\x9f|\xc2\xa0", plain, "\"\xc2\x80|\xc2\x9f|\xc2\xa0\""},
      {"\xc2\x80|\xc2\x9f|\xc2\xa0", c1, "\"\\u0080|\\u009f|\xc2\xa0\""},
      {"caf\xc3\xa9 \xf0\x9f\x93\xb7", plain, "\"caf\xc3\xa9 \xf0\x9f\x93\xb7\""},
      // Not well-formed UTF-8: each byte as it is.
      {"bad\xc3", plain, "\"bad\\xc3\""},
      {"\xc0\xaf", plain, "\"\\xc0\\xaf\""},                    // overlong "/"
      {"\xed\xa0\x80", letters, "\"\\xed\\xa0\\x80\""},         // encoded surrogate
      {"\xf4\x90\x80\x80", plain, "\"\\xf4\\x90\\x80\\x80\""},  // above U+10FFFF
      {"\xf5\x80\x80", letters, "\"\\xf5\\x80\\x80\""},         // a lead byte no sequence has
      {"\xff\xfe", c1, "\"\\xff\\xfe\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in, c.style), c.want) << c.want;
}

TEST(PercentDecode, EscapesBecomeBytesAndBrokenOnesFail) {
  // Decoding is a single pass: %25 gives a percent sign that is not read again. In %%41 the first
  // sign is followed by %4, which is no hex pair, so the whole input fails.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"plain", "plain"},  {"50%25%FF", "50%\xff"}, {"%4a%4A", "JJ"},      {"%00", std::string(1, '\0')},
      {"%", std::nullopt}, {"a%4", std::nullopt},   {"%zz", std::nullopt}, {"%%41", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(percentDecode(in), want) << in;
}

TEST(Paths, BaseName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/b/c.jpg", "c.jpg"}, {"c.jpg", "c.jpg"}, {"/a/b/", ""}, {"/", ""}, {"", ""}};
  for (const auto& [path, want] : cases) EXPECT_EQ(baseName(path), want) << path;
}

TEST(FatalErrors, PrintedAsOneDatedLine) {
  ondalux::testing::TempDir tmp;
  const std::string log = tmp / "stderr";
  // Text still buffered from earlier must leave before descriptor 2 is redirected, or it would
  // land in the log.
  std::fflush(stderr);
  int saved = ::dup(2);
  std::FILE* out = std::fopen(log.c_str(), "w");
  ASSERT_TRUE(out && saved >= 0);
  ::dup2(::fileno(out), 2);
  printError("the embedded user interface is missing");
  ::dup2(saved, 2);
  ::close(saved);
  std::fclose(out);
  std::stringstream text;
  text << std::ifstream(log).rdbuf();
  // regex_match has to cover the whole text, so a second line or a missing newline fails too.
  EXPECT_TRUE(std::regex_match(
      text.str(), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d the embedded user interface is missing\n)")))
      << text.str();
}

}  // namespace
}  // namespace ondalux::common
