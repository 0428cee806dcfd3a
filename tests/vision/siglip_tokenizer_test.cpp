/*
 * Checks the SigLIP tokenizer and the protocol buffer reader beneath it on input built byte by
 * byte. The small encoders write single fields, piece() and model() join them into a whole model,
 * and newSigLIP() turns those bytes into a callable whose ids are compared with a short expected
 * list padded out by framed(). One test compares against SentencePiece itself, through a Python
 * script that trains a model. The ProtoFieldsTest cases call protoFields() directly, with sound
 * and with broken messages.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <bit>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/error.h"
#include "test_util.h"
#include "vision/shared_data.h"
#include "vision/tokenizers.h"

namespace ondalux::vision {
namespace {

using ondalux::testing::readFile;
using ondalux::testing::TempDir;

// Wire-format encoding, enough to write test models by hand.
std::string varint(uint64_t v) {
  // Seven bits go out at a time, lowest first, with 0x80 set while more follow: 150 becomes 0x96
  // 0x01. The loop tests at the end, so 0 still yields one byte.
  std::string out;
  do {
    unsigned char b = v & 0x7F;
    v >>= 7;
    out += static_cast<char>(v ? b | 0x80 : b);
  } while (v);
  return out;
}
// The wire type fills the low three bits, so field 1 of type Bytes gives 0x0A. Widening before the
// shift keeps the high bits of a large number.
std::string tag(uint32_t number, WireType type) { return varint(uint64_t(number) << 3 | uint64_t(type)); }
std::string varintField(uint32_t n, uint64_t v) { return tag(n, WireType::Varint) + varint(v); }
// The length counts bytes, not characters. The same form carries strings and nested messages,
// which is how piece() and model() nest their parts.
std::string bytesField(uint32_t n, const std::string& s) { return tag(n, WireType::Bytes) + varint(s.size()) + s; }
// Shifting writes the low byte first whatever the host's byte order: 0x01020304 goes out as 04 03
// 02 01.
std::string fixed32Field(uint32_t n, uint32_t v) {
  std::string out = tag(n, WireType::Fixed32);
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// These values are written into the model as field 3 of a piece, so they belong to the file format
// and cannot be renumbered.
enum Type { kNormal = 1, kUnknown = 2, kControl = 3, kUser = 4, kByte = 6 };

// A piece has no id of its own: its position in the list handed to model() is its id.
struct PieceSpec {
  std::string text;
  float score;
  int type;
};

// The score travels as the raw bits of the float, hence the bit_cast instead of a numeric
// conversion, which would turn -0.5 into 0 or worse.
std::string piece(const PieceSpec& p) {
  return bytesField(1,
                    bytesField(1, p.text) + fixed32Field(2, std::bit_cast<uint32_t>(p.score)) + varintField(3, p.type));
}

// The defaults fit kPieces (unknown at 3, end at 1, padding at 0) and give a model that
// newSigLIP() accepts. Tests change single members, so a different result can be traced to that
// member.
struct Settings {
  int modelType = 2;
  bool byteFallback = true;
  int64_t unk = 3, eos = 1, pad = 0;
  std::string normalizer = "identity";
  bool leadingMarker = true, collapse = true, mark = true;
};

// Pieces are repeated as field 1 in list order, which fixes their ids; field 2 holds the training
// settings and field 3 the normaliser settings.
std::string model(const std::vector<PieceSpec>& pieces, const Settings& s = {}) {
  std::string out;
  for (const auto& p : pieces) out += piece(p);
  // The ids are cast to unsigned so that -1 is written as a ten-byte varint, the wire form of a
  // negative integer.
  out +=
      bytesField(2, varintField(3, s.modelType) + varintField(35, s.byteFallback) + varintField(40, uint64_t(s.unk)) +
                        varintField(42, uint64_t(s.eos)) + varintField(43, uint64_t(s.pad)));
  out += bytesField(3, bytesField(1, s.normalizer) + varintField(3, s.leadingMarker) + varintField(4, s.collapse) +
                           varintField(5, s.mark));
  return out;
}

// Stands for a space inside pieces. It takes three bytes in UTF-8, E2 96 81; a case below uses the
// first two alone as a broken character.
const std::string kMark = "\u2581";

// Ids: 0-3 special, 4 "▁", 5 "a", 6 "b", 7 "c", 8 "ab", 9 "aa", 10 "bc", 11 "abc",
// 12 "X" and 13 "XY" user-defined, 14 "aX" (would outscore everything, but crosses a
// user-defined border), 15 the byte piece for 'A', 16 a repeated "a".
const std::vector<PieceSpec> kPieces = {
    {"<pad>", 0, kControl},  {"</s>", 0, kControl}, {"<s>", 0, kControl},  {"<unk>", 0, kUnknown},
    {kMark, -0.5f, kNormal}, {"a", -0.5f, kNormal}, {"b", -0.5f, kNormal}, {"c", -0.5f, kNormal},
    {"ab", -1, kNormal},     {"aa", -1, kNormal},   {"bc", -2, kNormal},   {"abc", -3, kNormal},
    {"X", 0, kUser},         {"XY", 0, kUser},      {"aX", 10, kNormal},   {"<0x41>", 0, kByte},
    {"a", 5, kNormal},
};

// Builds the full output from the bare ids: {4, 11} becomes 4, 11, 1, 0, 0 and so on. Cutting to
// 63 comes before the end id is added, so a long text still ends in 1.
std::vector<int64_t> framed(std::vector<int64_t> ids) {
  ids.resize(std::min<std::size_t>(ids.size(), 63));
  ids.push_back(1);
  ids.resize(kSigLIPTokens, 0);
  return ids;
}

TEST(SigLIPTokenizerTest, EncodingRules) {
  Settings noFallback;
  noFallback.byteFallback = false;
  Settings noCollapse;
  noCollapse.collapse = false;
  Settings noMark;
  noMark.mark = false;
  Settings noLeading;
  noLeading.leadingMarker = false;
  // The ids are listed without end id and padding, which framed() adds.
  struct Case {
    const char* name;
    Settings settings;
    std::string text;
    std::vector<int64_t> ids;
  };
  const std::vector<Case> cases = {
      {"highest score merges first", {}, "abc", {4, 11}},
      {"leftmost pair wins a tie", {}, "aab", {4, 9, 6}},
      {"user-defined piece stays whole", {}, "aXYb", {4, 5, 13, 6}},
      {"no merge across a user-defined piece", {}, "aX", {4, 5, 12}},
      {"byte fallback", {}, "A", {4, 15}},
      {"byte without a byte piece is unknown", {}, "\u00e9", {4, 3, 3}},
      {"without byte fallback one unknown per symbol", noFallback, "A\u00e9", {4, 3, 3}},
      {"spaces collapse", {}, "  a   b  ", {4, 5, 4, 6}},
      {"tabs are not spaces", {}, "a\tb", {4, 5, 3, 6}},
      {"without collapsing", noCollapse, "a  b", {4, 5, 4, 4, 6}},
      {"without marking", noMark, "a b", {4, 5, 3, 6}},
      {"without leading marker", noLeading, "a b", {5, 4, 6}},
      {"first of repeated pieces counts", {}, "a", {4, 5}},
      {"empty text keeps the lone marker", {}, "", {4}},
      {"spaces only keep the lone marker", {}, "   ", {4}},
      {"invalid UTF-8 is cut into bytes", {}, "\xff\xe2\x96", {4, 3, 3, 3}},
      {"an encoded surrogate is three bytes, not a character", noFallback, "\xed\xa0\x80", {4, 3, 3, 3}},
      {"an overlong form is two bytes", noFallback, "\xc0\xaf", {4, 3, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The settings are part of the model bytes, so each case builds its own tokenizer.
    EXPECT_EQ(newSigLIP(model(kPieces, c.settings))(c.text), framed(c.ids));
  }
}

TEST(SigLIPTokenizerTest, LongTextIsCutAt63IDs) {
  std::string text;
  // No piece joins the marker with "c", so the text would give 200 ids, alternating 4 and 7, well
  // past the cut.
  for (int i = 0; i < 100; ++i) text += "c ";
  std::vector<int64_t> ids = newSigLIP(model(kPieces))(text);
  // Must stop the test on failure, since the lines below index up to 63.
  ASSERT_EQ(ids.size(), kSigLIPTokens);
  for (std::size_t i = 0; i < 63; ++i) EXPECT_EQ(ids[i], i % 2 == 0 ? 4 : 7) << i;
  EXPECT_EQ(ids[63], 1);
  // Far past any caption the tokenizer refuses instead of overflowing its symbol links.
  EXPECT_THROW(newSigLIP(model(kPieces))(std::string((std::size_t(1) << 26) + 1, 'a')), common::Error);
}

TEST(SigLIPTokenizerTest, RejectsOtherModels) {
  // Changes one setting of an otherwise accepted model, so that setting alone can cause the
  // refusal.
  auto with = [](auto change) {
    Settings s;
    change(s);
    return model(kPieces, s);
  };
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The end id 2 and the unknown id 0 still name existing pieces. They are refused all the same,
  // because the exact ids matter and not just their range.
  const std::vector<Case> cases = {
      {"unigram model", with([](Settings& s) { s.modelType = 1; })},
      {"other end id", with([](Settings& s) { s.eos = 2; })},
      {"no pad id", with([](Settings& s) { s.pad = -1; })},
      {"other unk id", with([](Settings& s) { s.unk = 0; })},
      {"other normaliser", with([](Settings& s) { s.normalizer = "nmt_nfkc"; })},
      {"no pieces", model({})},
      {"only control pieces", model({{"<pad>", 0, kControl}, {"</s>", 0, kControl}})},
      {"defaults only", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written out instead of EXPECT_THROW because the message is compared too. The message is the
    // same whichever setting is wrong.
    try {
      newSigLIP(c.bytes);
      ADD_FAILURE() << "accepted";
    } catch (const common::Error& e) {
      EXPECT_STREQ(e.what(), "wrong SigLIP 2 SentencePiece model");
    }
  }
  // A truncated model reports the wire-format fault instead.
  std::string good = model(kPieces);
  // The cut falls inside the last field, whose length prefix now promises three bytes more than
  // are left.
  EXPECT_THROW(newSigLIP(good.substr(0, good.size() - 3)), common::Error);
}

// Against SentencePiece's own encoder on a model it trained.
TEST(SigLIPTokenizerTest, AgreesWithSentencePiece) {
  TempDir tmp;
  std::string command = "/usr/bin/python3 " ONDALUX_SOURCE_DIR "/tools/sentencepiece_fixture.py " + tmp.path();
  // Needs python3 at this fixed path. The files read below come from the script, so there is no
  // point in going on if it fails.
  ASSERT_EQ(std::system(command.c_str()), 0);
  Tokenizer siglip = newSigLIP(readFile(tmp / "tokenizer.model"));
  auto expected = nlohmann::json::parse(readFile(tmp / "expected.json"));
  auto texts = expected["texts"].get<std::vector<std::string>>();
  auto ids = expected["ids"].get<std::vector<std::vector<int64_t>>>();
  // The ids of a lone leading marker in the trained model, where it need not be 4 as in kPieces.
  auto marker = expected["marker"].get<std::vector<int64_t>>();
  ASSERT_FALSE(texts.empty());
  ASSERT_EQ(texts.size(), ids.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE("text: \"" + texts[i] + "\"");
    // Also true for an empty text, where nothing is found either.
    if (texts[i].find_first_not_of(' ') == std::string::npos) {
      // SentencePiece encodes a text without words as nothing; this tokenizer keeps the
      // leading marker there, as every other text has it.
      EXPECT_TRUE(ids[i].empty());
      EXPECT_EQ(siglip(texts[i]), framed(marker));
    } else {
      EXPECT_EQ(siglip(texts[i]), framed(ids[i]));
    }
  }
  // Guards against folding case: capitals must change the ids.
  EXPECT_NE(siglip("A Photograph Of A Cat"), siglip("a photograph of a cat"));
}

TEST(ProtoFieldsTest, ReadsFieldsInOrder) {
  // Six top-level fields, of which four are reported. The varint inside group 5 must not surface
  // as a second field 1. The last number, 536870911, is 2^29 - 1, the largest a field may have.
  std::string msg = varintField(1, 150) + bytesField(2, "hi") + fixed32Field(3, 0x01020304) +
                    tag(4, WireType::Fixed64) + std::string(8, '\x07') +         // skipped
                    tag(5, WireType::StartGroup) + varintField(1, 1) +           // skipped
                    tag(6, WireType::StartGroup) + tag(6, WireType::EndGroup) +  //   with a
                    tag(5, WireType::EndGroup) +                                 //   nested one
                    varintField(536870911, UINT64_MAX);
  std::vector<ProtoField> got;
  protoFields(msg, [&](const ProtoField& f) { got.push_back(f); });
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Number, 1u);
  EXPECT_EQ(got[0].Type, WireType::Varint);
  EXPECT_EQ(got[0].Varint, 150u);
  EXPECT_EQ(got[1].Type, WireType::Bytes);
  EXPECT_EQ(got[1].Bytes, "hi");
  EXPECT_EQ(got[2].Type, WireType::Fixed32);
  EXPECT_EQ(got[2].Fixed, 0x01020304u);
  EXPECT_EQ(got[3].Number, 536870911u);
  EXPECT_EQ(got[3].Varint, UINT64_MAX);
  got.clear();
  // An empty message is valid and simply has no fields.
  protoFields("", [&](const ProtoField& f) { got.push_back(f); });
  EXPECT_TRUE(got.empty());
}

// All groups share field number 1, so the closing tags match at any depth; depth 2 gives 0B 0B 0C
// 0C.
std::string nestedGroups(int depth) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    open += tag(1, WireType::StartGroup);
    close += tag(1, WireType::EndGroup);
  }
  return open + close;
}

TEST(ProtoFieldsTest, MalformedInput) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  const std::string prefix = "malformed protocol buffer: ";
  const std::string eof = prefix + "unexpected end of data";
  // Nine varint bytes carry 63 bits, so the tenth may add just one more: 1 fits and 2 overflows.
  // The tag 2^32 shifted right by three is field 2^29, one above the largest. The huge length
  // would wrap around if it were simply added to a position.
  const std::vector<Case> cases = {
      {"tag cut short", "\x80", eof},
      {"varint value cut short", tag(1, WireType::Varint) + "\xff\xff", eof},
      {"bytes longer than the message", tag(1, WireType::Bytes) + varint(5) + "abc", eof},
      {"huge length", tag(1, WireType::Bytes) + varint(UINT64_MAX), eof},
      {"fixed32 cut short", tag(1, WireType::Fixed32) + "ab", eof},
      {"fixed64 cut short", tag(1, WireType::Fixed64) + "abcdefg", eof},
      {"group never closed", tag(1, WireType::StartGroup) + varintField(2, 1), eof},
      {"varint of eleven bytes", tag(1, WireType::Varint) + std::string(10, '\xff') + "\x01",
       prefix + "variable-length integer overflows 64 bits"},
      {"tenth varint byte above one", tag(1, WireType::Varint) + std::string(9, '\xff') + "\x02",
       prefix + "variable-length integer overflows 64 bits"},
      {"field number zero", varintField(0, 1), prefix + "invalid field number"},
      {"field number too large", varint(uint64_t(1) << 32 | 0) + varint(1), prefix + "invalid field number"},
      {"wire type 6", varint(1 << 3 | 6), prefix + "invalid wire type 6"},
      {"wire type 7", varint(1 << 3 | 7), prefix + "invalid wire type 7"},
      {"end group without start", tag(1, WireType::EndGroup), prefix + "end of group without a start"},
      {"mismatched end group", tag(1, WireType::StartGroup) + tag(2, WireType::EndGroup),
       prefix + "mismatched end of group"},
      {"groups nested too deeply", nestedGroups(kMaxGroupDepth + 1), prefix + "groups nested too deeply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      protoFields(c.bytes, [](const ProtoField&) {});
      ADD_FAILURE() << "accepted";
    } catch (const common::Error& e) {
      // Compares the whole text, so rewording a message in the reader breaks these cases.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // The deepest allowed nesting is skipped without complaint.
  EXPECT_NO_THROW(protoFields(nestedGroups(kMaxGroupDepth), [](const ProtoField&) {}));
}

TEST(ProtoFieldsTest, FieldsBeforeAFaultAreReported) {
  std::vector<uint32_t> numbers;
  // Field 3 announces nine bytes and none follow. Fields 1 and 2 have reached the callback by
  // then, so a caller must be ready to discard what it gathered when the exception arrives.
  std::string msg = varintField(1, 1) + varintField(2, 2) + tag(3, WireType::Bytes) + varint(9);
  EXPECT_THROW(protoFields(msg, [&](const ProtoField& f) { numbers.push_back(f.Number); }), common::Error);
  EXPECT_EQ(numbers, (std::vector<uint32_t>{1, 2}));
}

}  // namespace
}  // namespace ondalux::vision
