// The one UTF-8 decoder and the behaviours built on it: refuse (validUTF8) and replace
// (replaceInvalidUTF8). Keeping the bytes is exactJSON's, tested beside it.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/utf8.h"

namespace ondalux::common {
namespace {

// Checks the decoder through one table of good and broken sequences, each run through decodeUTF8At
// at offset 0, validUTF8 and replaceInvalidUTF8. Two further tests walk a string by sequence
// length and decode code points that the test encodes itself, so the expected bytes do not come
// from the library. The constant is U+FFFD in UTF-8, the mark put in place of bad bytes.
constexpr const char* kFFFD = "\xEF\xBF\xBD";

// The table expects one mark for each bad byte, not one for each broken sequence: the cut-off F0
// 9F 93 becomes three marks.
std::string replaced(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += kFFFD;
  return out;
}

TEST(Utf8, EachBehaviourOnTruncatedOverlongSurrogateAndValidSequences) {
  struct Case {
    const char* name;
    std::string in;
    char32_t first;      // the code point decoded at 0
    size_t firstLength;  // 0: no sequence starts at 0
    // Judges the whole string, unlike the two fields above: "cut\xC3" decodes 'c' with length 1 at
    // offset 0 and is still invalid.
    bool valid;          // refuse
    std::string shown;   // replace
  };
  const std::vector<Case> cases = {
      {"empty", "", 0, 0, true, ""},
      {"ascii", "plain.jpg", 'p', 1, true, "plain.jpg"},
      {"two bytes", "caf\xC3\xA9.jpg", 'c', 1, true, "caf\xC3\xA9.jpg"},
      {"lowest two-byte", "\xC2\x80", 0x80, 2, true, "\xC2\x80"},
      {"three bytes", "\xE2\x82\xAC", 0x20AC, 3, true, "\xE2\x82\xAC"},
      {"highest before the surrogates", "\xED\x9F\xBF", 0xD7FF, 3, true, "\xED\x9F\xBF"},
      {"four bytes", "\xF0\x9F\x93\xB7", 0x1F4F7, 4, true, "\xF0\x9F\x93\xB7"},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true, "\xF4\x8F\xBF\xBF"},
      {"truncated two-byte", "cut\xC3", 'c', 1, false, "cut" + replaced(1)},
      {"truncated three-byte before text", "\xE2\x82z", 0, 0, false, replaced(2) + "z"},
      {"truncated four-byte", "\xF0\x9F\x93", 0, 0, false, replaced(3)},
      {"overlong slash", "\xC0\xAF", 0, 0, false, replaced(2)},
      {"overlong three-byte", "\xE0\x80\xAF", 0, 0, false, replaced(3)},
      {"overlong four-byte", "\xF0\x80\x80\xAF", 0, 0, false, replaced(4)},
      {"high surrogate", "\xED\xA0\x80", 0, 0, false, replaced(3)},
      {"low surrogate after text", "a\xED\xBF\xBF", 'a', 1, false, "a" + replaced(3)},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0, 0, false, replaced(4)},
      {"lead byte no sequence has", "\xF5\x80\x80\x80", 0, 0, false, replaced(4)},
      {"lone continuation", "\x80z", 0, 0, false, replaced(1) + "z"},
      {"bytes of another encoding", "\xFF.jpg", 0, 0, false, replaced(1) + ".jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty string has no offset 0 to decode, but the other two functions must still accept it.
    if (!c.in.empty()) {
      const UTF8Char d = decodeUTF8At(c.in, 0);
      EXPECT_EQ(d.Length, c.firstLength);
      if (c.firstLength > 0) {
        EXPECT_EQ(d.CodePoint, c.first);
      }
    }
    EXPECT_EQ(validUTF8(c.in), c.valid);
    EXPECT_EQ(replaceInvalidUTF8(c.in), c.shown);
    EXPECT_EQ(validUTF8(replaceInvalidUTF8(c.in)), true);
  }
}

TEST(Utf8, SequenceLengthAtEachPosition) {
  const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x93\xb7\xe2\x82";
  std::vector<size_t> lengths;
  // A length of 0 still moves on by one byte, otherwise the loop would never end. The offsets
  // visited are 0, 1, 3, 6, 10 and 11.
  for (size_t i = 0; i < text.size(); i += std::max<size_t>(1, utf8SequenceAt(text, i)))
    lengths.push_back(utf8SequenceAt(text, i));
  EXPECT_EQ(lengths, (std::vector<size_t>{1, 2, 3, 4, 0, 0}));  // a cut-off sequence is no sequence
}

TEST(Utf8, DecodesEveryCodePointItCanEncode) {
  // A sample across every length and boundary, encoded by hand here and decoded back.
  for (char32_t cp : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFDu, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string s;
    // U+0000 takes this branch and gives a string of one zero byte, not an empty one.
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    } else if (cp < 0x10000) {
      // For U+D7FF the three parts are 0xD, 0x1F and 0x3F, giving ED 9F BF. The sample goes on at
      // U+E000 because the surrogates between them have no valid encoding.
      s += {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
            static_cast<char>(0x80 | (cp & 0x3F))};
    } else {
      // U+10FFFF splits into 4, 0x0F, 0x3F and 0x3F, giving F4 8F BF BF.
      s += {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
            static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    }
    const UTF8Char d = decodeUTF8At(s, 0);
    EXPECT_EQ(d.CodePoint, cp);
    EXPECT_EQ(d.Length, s.size());
  }
}

}  // namespace
}  // namespace ondalux::common
