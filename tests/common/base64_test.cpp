// Base64 as keys, signatures and archives carry it.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/util.h"

namespace ondalux::common {
namespace {

// Without extra rules the input must be whole groups of four from the standard alphabet: the URL
// variant's "-" and "_", a space, and anything after padding give nullopt, while empty input is a
// valid empty result.
TEST(Base64, StandardPaddedOnly) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", std::string()},
      {"Zg==", std::string("f")},
      {"Zm8=", std::string("fo")},
      {"Zm9v", std::string("foo")},
      {"+/8=", std::string("\xfb\xff")},
      {"Zg", std::nullopt},
      {"Zg=a", std::nullopt},
      {"Z===", std::nullopt},
      {"Zg==Zm9v", std::nullopt},
      {"-_8=", std::nullopt},
      {"Zm9 v", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(decodeBase64(in), out) << in;
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // Lengths 0 to 8 are taken one by one, which meets every padding form several times; after that
  // steps of 37 suffice.
  for (size_t n = 0; n <= all.size(); n += (n < 8 ? 1 : 37)) {
    const std::string bytes = all.substr(all.size() - n);
    const std::string text = encodeBase64(bytes);
    // Each started group of three bytes becomes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4) << n;
    EXPECT_EQ(decodeBase64(text), bytes) << n;
    EXPECT_EQ(decodeBase64(text, {.SkipLineBreaks = true, .RefuseStrayBits = true}), bytes) << n;
  }
  EXPECT_EQ(encodeBase64("foob"), "Zm9vYg==");
  EXPECT_EQ(encodeBase64("fooba"), "Zm9vYmE=");
}

TEST(Base64, BadInputTellsWhereItStopsAndTheRulesDecide) {
  const Base64Rules key{}, archive{.SkipLineBreaks = true, .RefuseStrayBits = true};
  struct Case {
    std::string in;
    Base64Rules rules;
    std::optional<std::string> want;
    size_t badAt;  // when WANT is nothing
  };
  // Positions count skipped line breaks too, so the "A" in "Zg==\nA" is at 5. Input that ends too
  // early reports its length, and stray bits report the last character, 3 in "Zh==".
  const std::vector<Case> cases = {
      {"Zm9v\r\nYmFy\n", archive, std::string("foobar"), 0},
      {"Zm9v\r\nYmFy", key, std::nullopt, 4},
      {"Zg=\n=", archive, std::string("f"), 0},
      {"Zg==\nA", archive, std::nullopt, 5},
      {"Zm9vY", key, std::nullopt, 5},
      {"Zm9v!", archive, std::nullopt, 4},
      {"=Zg=", key, std::nullopt, 0},
      {"Zh==", archive, std::nullopt, 3},  // bits after the last byte
      {"Zm9=", archive, std::nullopt, 3},
      {"Zh==", key, std::string("f"), 0},  // the same byte, spelled with stray bits
      {"Zm9=", key, std::string("fo"), 0},
      {"Zg==", archive, std::string("f"), 0},
  };
  for (const auto& c : cases) {
    // No input here is 99 long, so a position left unset on failure shows up.
    size_t at = 99;
    EXPECT_EQ(decodeBase64(c.in, c.rules, &at), c.want) << c.in;
    if (!c.want) {
      EXPECT_EQ(at, c.badAt) << c.in;
    }
  }
}

}  // namespace
}  // namespace ondalux::common
