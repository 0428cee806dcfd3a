/*
 * Checks the CLIP tokenizer in two ways: against ids from a separate Python encoder, and against
 * results worked out by hand. Texts for the Python encoder travel through JSON files in a
 * temporary folder, and its ids are compared with the tokenizer's one text at a time. Tests that
 * need the real vocabulary share one tokenizer, also across threads, while the merge and rejection
 * tests build small tables of their own. Expected lists follow one layout: start id 49406, the
 * pieces, end id 49407, then zeros up to kCLIPTokens.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "test_util.h"
#include "vision/shared_data.h"
#include "vision/tokenizers.h"

namespace ondalux::vision {
namespace {

using ondalux::testing::TempDir;

using ondalux::testing::readFile;

const std::string kCLIPDir = ondalux::testing::sharedDir() + "/tokenizers/clip";

// Built once: the real vocabulary takes a moment to load.
const Tokenizer& realCLIP() {
  // A local static is initialised on the first call, under a lock the language provides, and lives
  // until the program ends, so callers may keep the reference.
  static const Tokenizer clip = newCLIP(readFile(kCLIPDir + "/vocab.json"), readFile(kCLIPDir + "/merges.txt"));
  return clip;
}

// The ids the independent Python encoder gives for TEXTS.
std::vector<std::vector<int64_t>> referenceIDs(const std::vector<std::string>& texts) {
  // Holds both exchange files and deletes them on return or throw, so the ids must be parsed into
  // vectors before leaving.
  TempDir tmp;
  {
    // The inner scope closes and flushes the stream before the child process reads the file;
    // otherwise it could see a cut-off list.
    std::ofstream out(tmp / "texts.json");
    // dump() throws on invalid UTF-8, so texts passed here must be well formed. Broken bytes have
    // their own test below.
    out << nlohmann::json(texts).dump();
  }
  // The shell carries out the two redirections. ONDALUX_SOURCE_DIR must be a string literal,
  // because it is joined to its neighbours at compile time.
  std::string command = "/usr/bin/python3 " ONDALUX_SOURCE_DIR "/tools/clip_reference.py " + kCLIPDir + " < " +
                        (tmp / "texts.json") + " > " + (tmp / "ids.json");
  if (std::system(command.c_str()) != 0) throw std::runtime_error("reference encoder failed");
  return nlohmann::json::parse(readFile(tmp / "ids.json")).get<std::vector<std::vector<int64_t>>>();
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(CLIPTokenizerTest, AgreesWithReferenceEncoder) {
  const std::vector<std::string> texts = {
      "",
      "a photograph",
      "A PhOtOgRaPh Of A CaT",
      "it's what they'd've said, isn't it? we'll see. I'm here; you're there",
      "don''t 'sup 'S",
      "1234 apples and 3.14159 pies, 10,000 kcal",
      "wow!!! ... ?!?! --- (hello) [x] {y} <z>",
      "caf\u00e9 cafe\u0301 na\u00efve \u00c5ngstr\u00f6m",  // precomposed and combining forms
      "\u041c\u043e\u0441\u043a\u0432\u0430 \u0394\u0399\u039f\u03a3 \u6771\u4eac\u30bf\u30ef\u30fc \u0627\u0644\u0642\u0627\u0647\u0631\u0629",
      "\U0001F431\U0001F436 party \U0001F389\U0001F468\u200D\U0001F469\u200D\U0001F467 \u2764\uFE0F",
      "fish &amp; chips &amp;amp; &amp;lt;b&amp;gt; &#38;amp; &#x26;quot; &lt;tag&gt; &quot;q&quot; &apos;a&apos;",
      "&#65;&#x42;&#X63; &#128; &#150; &#0; &#x110000; &#xD800; &#99999999999999999999; &#; &#x; &ampx &AMP;",
      "##",
      "#@home #hashtag ## # @ #:",
      "tabs\tand\nnew\r\nlines\u00a0nbsp\u3000ideographic\u2003em   many   spaces  ",
      "<|startoftext|>hello<|endoftext|> world",
      "\u2160\u2161 \u00bd \u0663\u0664 x\u00b2",  // letter-like and other numbers
      "a\u180eb x\u200by p\u2060q \u00ad",         // format characters, one of them pattern space
      repeat("word ", 80),
      repeat("a", 300),
      repeat("\U0001F600", 40),
      repeat("supercalifragilistic ", 20),
  };
  std::vector<std::vector<int64_t>> want = referenceIDs(texts);
  // Must stop the test on a mismatch, since the loop indexes want by the position in texts.
  ASSERT_EQ(want.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE("text: \"" + texts[i] + "\"");
    std::vector<int64_t> got = realCLIP()(texts[i]);
    ASSERT_EQ(got.size(), kCLIPTokens);
    EXPECT_EQ(got, want[i]);
  }
}

TEST(CLIPTokenizerTest, FixedLengthAndFraming) {
  const Tokenizer& clip = realCLIP();
  std::vector<int64_t> empty = clip("");
  std::vector<int64_t> expected(kCLIPTokens, 0);
  expected[0] = 49406;
  expected[1] = 49407;
  EXPECT_EQ(empty, expected);
  // Blank characters yield no pieces, so the result equals that of empty text: 49406, 49407, then
  // zeros.
  EXPECT_EQ(clip("   \t\n "), expected);

  // Over 74 pieces: the list is cut at 75 and closed by the end id.
  std::vector<int64_t> full = clip(repeat("cat ", 100));
  ASSERT_EQ(full.size(), kCLIPTokens);
  EXPECT_EQ(full.front(), 49406);
  EXPECT_EQ(full.back(), 49407);
  // Every "cat" gives the same single piece, so index 74 must match index 1. An end id or padding
  // placed too early would differ.
  EXPECT_EQ(full[74], full[1]);
}

TEST(CLIPTokenizerTest, CaseAndEscapingDoNotChangeIDs) {
  const Tokenizer& clip = realCLIP();
  EXPECT_EQ(clip("A Dog On The BEACH"), clip("a dog on the beach"));
  EXPECT_EQ(clip("  a\tdog  "), clip("a dog"));
  // Escapes are undone twice: "&amp;amp;" becomes "&amp;", then "&".
  EXPECT_EQ(clip("fish &amp;amp; chips"), clip("fish & chips"));
  // The first text has one code point for the accented letter, the second a plain e followed by
  // U+0301. Equal ids require composing them before the lookup.
  EXPECT_EQ(clip("caf\u00e9"), clip("cafe\u0301"));
}

TEST(CLIPTokenizerTest, InvalidUTF8IsReadAsReplacementCharacters) {
  const Tokenizer& clip = realCLIP();
  EXPECT_EQ(clip("caf\xff\xfe!"), clip("caf\uFFFD\uFFFD!"));
  // The explicit length keeps the NUL and the b; a string built from the bare literal would end
  // after a.
  EXPECT_EQ(clip(std::string("a\0b", 3)), clip(std::string("a\0b", 3)));
  // These three bytes would decode to U+D800, which UTF-8 forbids, so each byte is replaced on its
  // own.
  EXPECT_EQ(clip("\xed\xa0\x80"), clip("\uFFFD\uFFFD\uFFFD"));  // an encoded surrogate
}

TEST(CLIPTokenizerTest, SameResultsFromManyThreads) {
  const Tokenizer& clip = realCLIP();
  std::vector<std::string> texts;
  for (int i = 0; i < 200; ++i)
    texts.push_back("photo number " + std::to_string(i * 7919) + " of word" + std::to_string(i));
  // Expected ids are computed on one thread before the others start, then only read.
  std::vector<std::vector<int64_t>> want;
  for (const auto& t : texts) want.push_back(clip(t));
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while threads run. Each thread starts 50
    // texts further on, thread 2 at text 100, so different texts are encoded at the same time.
    // Each writes only its own counter, so no lock is needed.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round)
        for (std::size_t i = 0; i < texts.size(); ++i)
          if (clip(texts[(i + t * 50) % texts.size()]) != want[(i + t * 50) % texts.size()]) ++mismatches[t];
    });
  }
  // Joining comes before the counters are read, and destroying a thread that is still joinable
  // would terminate the program.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// Small hand-made tables show the merge rules on their own.
TEST(CLIPTokenizerTest, MergeListRules) {
  // "</w>" marks a symbol that ends a word, so "a" and "a</w>" are different entries with
  // different ids.
  const std::string vocab =
      R"({"<|startoftext|>": 49406, "<|endoftext|>": 49407, "a": 1, "b": 2, "a</w>": 3, "b</w>": 4,)"
      R"( "ab": 5, "ab</w>": 6, "abab</w>": 7, "#": 8, "#</w>": 9, "##</w>": 10})";
  struct Case {
    const char* name;
    std::string merges;
    std::string text;
    std::vector<int64_t> pieces;
  };
  // In the first case "abab" splits into a, b, a, b</w>; the two merges give ab (5) and ab</w>
  // (6), and no rule joins those. In the "ab" case the last symbol is b</w>, so the merge "a b"
  // does not apply and 1, 4 remain.
  const std::vector<Case> cases = {
      {"header skipped", "#version: 0.2\na b\na b</w>\n", "abab", {5, 6}},
      {"merge after header may start with #", "#version: 0.2\n# #</w>\n", "##", {10}},
      {"first line without header is a merge", "# #</w>\n", "##", {10}},
      {"repeated pair keeps its first rank", "a b\na b</w>\nab ab</w>\na b\n", "abab", {7}},
      {"lines without two fields are ignored", "a\na b c\n\na b\n", "ab", {1, 4}},
      {"CRLF and extra spaces", "a  b\r\n", "aba", {5, 3}},
      {"unknown symbol gives the end id", "a b\n", "ca", {49407, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> ids = newCLIP(vocab, c.merges)(c.text);
    // Pieces {5, 6} become 49406, 5, 6, 49407 and then zeros.
    std::vector<int64_t> want = {49406};
    want.insert(want.end(), c.pieces.begin(), c.pieces.end());
    want.push_back(49407);
    want.resize(kCLIPTokens, 0);
    EXPECT_EQ(ids, want);
  }
}

TEST(CLIPTokenizerTest, RejectsBadTables) {
  struct Case {
    const char* name;
    std::string vocab;
    std::string merges;
    std::string message;  // empty: any JSON parser message
  };
  const std::string good = R"({"<|startoftext|>": 49406, "<|endoftext|>": 49407})";
  const std::vector<Case> cases = {
      {"missing end id", R"({"<|startoftext|>": 49406})", "a b\n", "wrong CLIP vocabulary"},
      {"wrong start id", R"({"<|startoftext|>": 1, "<|endoftext|>": 49407})", "a b\n", "wrong CLIP vocabulary"},
      {"not an object", "[49406, 49407]", "a b\n", "wrong CLIP vocabulary"},
      {"id not a number", R"({"<|startoftext|>": "49406", "<|endoftext|>": 49407})", "a b\n", "wrong CLIP vocabulary"},
      {"broken JSON", R"({"<|startoftext|>": 49406,)", "a b\n", ""},
      {"no merges", good, "#version: 0.2\n", "CLIP merge table is empty"},
      {"empty merge list", good, "", "CLIP merge table is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      newCLIP(c.vocab, c.merges);
      // Records a failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const common::Error& e) {
      if (c.message.empty()) {
        // The parser words the rest of this message, so only a fragment is compared. The failure
        // must still arrive as common::Error, the one type caught here.
        EXPECT_NE(std::string(e.what()).find("parse error"), std::string::npos) << e.what();
      } else {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
  }
}

}  // namespace
}  // namespace ondalux::vision
