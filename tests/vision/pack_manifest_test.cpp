/*
 * Tests how a model pack's manifest is accepted, identified and refused, along with the model
 * table, the quoting of names in messages, the trusted key and the disk space check. Most cases
 * start from a valid manifest made by the pack fixture, change one thing, sign the resulting text
 * with a throwaway key and hand text, signature and public key to manifest(). Signing after the
 * change matters: otherwise every case would stop at the signature check and never reach the rule
 * it is about. errorOf turns the outcome into text, with an empty string meaning that nothing was
 * thrown. The exact messages are part of what is tested, so rewording one means changing it here
 * too.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "test_util.h"
#include "common/base64.h"
#include "common/build_settings.h"
#include "common/error.h"
#include "common/util.h"
#include "vision/disk.h"
#include "vision/pack.h"
#include "vision/pack_fixture.h"
#include "vision/signing.h"

namespace ondalux::vision {
namespace {

using nlohmann::json;
using testing::Members;
using testing::SigningKey;

using ondalux::testing::errorOf;

TEST(Descriptors, TableRowsInDisplayOrder) {
  // The pointer comparison further down only holds if this is a view of the program's own table
  // and not a copy of its rows.
  auto rows = Descriptors();
  ASSERT_EQ(rows.size(), 2u);
  nlohmann::ordered_json clip = rows[0];
  // ordered_json compares keys in sequence, so this fixes the order of the fields as well as their
  // values.
  EXPECT_EQ(clip, nlohmann::ordered_json::parse(
                      R"({"id":"clip","name":"CLIP ViT-L/14 DataComp.XL","dimension":768,"pixels":224,
                                  "tokens":76,"cutoff":1.35})"));
  nlohmann::ordered_json siglip = rows[1];
  EXPECT_EQ(siglip,
            nlohmann::ordered_json::parse(R"({"id":"siglip2","name":"SigLIP 2 SO400M/14","dimension":1152,"pixels":384,
                                    "tokens":64,"cutoff":1.404})"));
  EXPECT_EQ(FindDescriptor("siglip2"), &rows[1]);
  // Ids are matched with their case: "clip" is a row, "CLIP" is not.
  EXPECT_EQ(FindDescriptor("CLIP"), nullptr);
}

// Each case edits a valid clip manifest (as a JSON object or as text) and signs the result.
struct ManifestCase {
  const char* name;
  // Changes the document before it is written out as text; null leaves it alone.
  std::function<void(json&)> edit;
  // Changes the text just before it is signed, for what a JSON object cannot hold, such as a
  // repeated key or bytes after the closing brace.
  std::function<void(std::string&)> editText;
  const char* error;  // "" = accepted; a prefix match is enough for the JSON reader's messages
};

TEST(Manifest, StrictDocumentAndMemberRules) {
  SigningKey key;
  const std::vector<ManifestCase> cases = {
      {"valid", nullptr, nullptr, ""},
      {"trailing white space", nullptr, [](std::string& t) { t += " \n\t\r\n"; }, ""},
      {"second JSON value", nullptr, [](std::string& t) { t += "{}"; }, "invalid manifest document"},
      {"trailing garbage", nullptr, [](std::string& t) { t += "x"; }, "invalid manifest document"},
      {"extra top-level key", [](json& m) { m["extra"] = 1; }, nullptr, "unknown manifest key \"extra\""},
      {"extra member key", [](json& m) { m["files"]["LICENSE.txt"]["mode"] = 1; }, nullptr,
       "unknown manifest key \"mode\""},
      {"repeated key", nullptr, [](std::string& t) { t.insert(1, "\"schema\":1,"); },
       "duplicate manifest key \"schema\""},
      {"not an object", nullptr, [](std::string& t) { t = "[1]"; }, "manifest document is not a JSON object"},
      {"truncated", nullptr, [](std::string& t) { t.resize(t.size() / 2); }, "parse error at line "},
      {"bytes as text", [](json& m) { m["files"]["LICENSE.txt"]["bytes"] = "8"; }, nullptr,
       "manifest value of \"bytes\" has the wrong type"},
      {"fractional schema", [](json& m) { m["schema"] = 1.5; }, nullptr,
       "manifest value of \"schema\" has the wrong type"},
      {"schema 2", [](json& m) { m["schema"] = 2; }, nullptr, "unsupported model pack schema or model"},
      {"no schema", [](json& m) { m.erase("schema"); }, nullptr, "unsupported model pack schema or model"},
      {"unknown model", [](json& m) { m["model"] = "clip2"; }, nullptr, "unsupported model pack schema or model"},
      {"more than 24 members",
       [](json& m) {
         // The sample clip pack has 7 members, so 19 more make 26 and pass the limit of 24. The
         // copies have valid sizes and digests, and the expected message shows that the count is
         // refused before the unknown names are.
         for (int i = 0; i < 19; ++i) m["files"]["extra" + std::to_string(i)] = m["files"]["LICENSE.txt"];
       },
       nullptr, "unsupported model pack schema or model"},
      {"size 0", [](json& m) { m["files"]["NOTICE.txt"]["bytes"] = 0; }, nullptr, "invalid pack member \"NOTICE.txt\""},
      {"negative size", [](json& m) { m["files"]["NOTICE.txt"]["bytes"] = -5; }, nullptr,
       "invalid pack member \"NOTICE.txt\""},
      {"short digest", [](json& m) { m["files"]["text.onnx"]["sha256"] = "abcd"; }, nullptr,
       "invalid pack member \"text.onnx\""},
      {"non-hex digest", [](json& m) { m["files"]["text.onnx"]["sha256"] = std::string(64, 'g'); }, nullptr,
       "invalid pack member \"text.onnx\""},
      {"unknown member", [](json& m) { m["files"]["weights.bin"] = m["files"]["LICENSE.txt"]; }, nullptr,
       "invalid pack member \"weights.bin\""},
      {"path in name", [](json& m) { m["files"]["../LICENSE.txt"] = m["files"]["LICENSE.txt"]; }, nullptr,
       "invalid pack member \"../LICENSE.txt\""},
      {"control byte in name", [](json& m) { m["files"]["a\nb"] = m["files"]["LICENSE.txt"]; }, nullptr,
       "invalid pack member \"a\\nb\""},
      {"over 8 GiB in total",
       [](json& m) {
         // Two members of 4 GiB each make exactly 8 GiB, and the small remaining members push the
         // sum over. The expected text stops before the name, so the test does not fix which
         // member is blamed.
         m["files"]["image.onnx"]["bytes"] = 4294967296LL;
         m["files"]["image.onnx.data"] = {{"bytes", 4294967296LL}, {"sha256", std::string(64, 'a')}};
       },
       nullptr, "invalid pack member"},
      {"exactly 8 GiB in total",
       [](json& m) {
         // Sums everything but the image network, which then gets what is left of 8589934592
         // bytes. The total lands on the limit itself, which is still accepted; the case above
         // shows that more is not.
         int64_t rest = 0;
         for (auto& [name, f] : m["files"].items())
           if (name != "image.onnx") rest += f["bytes"].get<int64_t>();
         m["files"]["image.onnx"]["bytes"] = 8589934592LL - rest;
       },
       nullptr, ""},
      {"huge size", [](json& m) { m["files"]["image.onnx"]["bytes"] = 9223372036854775807LL; }, nullptr,
       "invalid pack member \"image.onnx\""},
      {"size past 64 bits", nullptr,
       [](std::string& t) { t.replace(t.find("\"bytes\": ") + 9, 1, "18446744073709551615"); },
       "manifest value of \"bytes\" is out of range"},
      {"no vocabulary", [](json& m) { m["files"].erase("vocab.json"); }, nullptr, "pack missing vocab.json"},
      {"no vocabulary and no image network",
       [](json& m) {
         // With both files gone the message must name the vocabulary, which fixes the order of the
         // checks: tokenizer files come before the networks.
         m["files"].erase("image.onnx");
         m["files"].erase("vocab.json");
       },
       nullptr, "pack missing vocab.json"},
      {"no merges", [](json& m) { m["files"].erase("merges.txt"); }, nullptr, "pack missing merges.txt"},
      {"no image network", [](json& m) { m["files"].erase("image.onnx"); }, nullptr, "pack missing image.onnx"},
      {"no notice", [](json& m) { m["files"].erase("NOTICE.txt"); }, nullptr, "pack missing NOTICE.txt"},
      {"siglip2 without its tokenizer", [](json& m) { m["model"] = "siglip2"; }, nullptr,
       "pack missing tokenizer.model"},
      {"clip with a SentencePiece model too",
       [](json& m) { m["files"]["tokenizer.model"] = m["files"]["LICENSE.txt"]; }, nullptr, ""},
  };
  const Members members = testing::sampleMembers("clip");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so no edit carries over into the next one.
    json doc = testing::manifestFor("clip", members);
    if (c.edit) c.edit(doc);
    // The indent also puts a space after each colon, and the "size past 64 bits" case searches for
    // "bytes" followed by a colon and that space. It replaces one digit: the first member is
    // LICENSE.txt with 8 bytes, so the value becomes exactly 18446744073709551615, which fits an
    // unsigned 64-bit number but not a signed one.
    std::string text = doc.dump(1);
    if (c.editText) c.editText(text);
    // Signed after both edits, so the signature is good in every case and any error comes from the
    // document rules.
    std::string message = errorOf([&] { manifest(text, key.sign(text), key.publicKey()); });
    // Accepted cases need their own comparison: an empty expected text is a prefix of every
    // message, so the check below would pass whatever went wrong.
    if (std::string(c.error).empty()) {
      EXPECT_EQ(message, "");
    } else {
      EXPECT_EQ(message.substr(0, std::string(c.error).size()), c.error) << message;
    }
  }
}

TEST(Manifest, SignatureIsCheckedFirst) {
  SigningKey key, other;
  const std::string text = testing::manifestFor("clip", testing::sampleMembers("clip")).dump();
  const std::string good = key.sign(text);
  auto pub = key.publicKey();
  struct Case {
    const char* name;
    std::string manifest;
    std::string signature;
    TrustedKeys keys;
    bool ok;
  };
  // One byte short of a usable key. Alone it must trust nothing; in a list it must be passed over
  // without hiding a good key after it.
  std::vector<uint8_t> shortKey(pub.begin(), pub.end() - 1);
  // Builds a key list from several raw keys; the other cases convert a single key straight to
  // TrustedKeys.
  auto keys = [](std::vector<std::vector<uint8_t>> list) {
    TrustedKeys out;
    out.Keys = std::move(list);
    return out;
  };
  // A 64-byte signature is 88 characters of base64 ending in two padding signs. "unpadded" cuts
  // those two off, while "not base64" keeps the length and swaps the first two characters for ones
  // outside the alphabet. White space is allowed around the signature but not within it.
  const std::vector<Case> cases = {
      {"valid", text, good, pub, true},
      {"newline after the signature", text, good + "\n", pub, true},
      {"white space around it", text, " \t" + good + "\r\n ", pub, true},
      {"other key", text, other.sign(text), pub, false},
      {"other bytes", text + " ", good, pub, false},
      {"not base64", text, "!!" + good.substr(2), pub, false},
      {"unpadded", text, good.substr(0, good.size() - 2), pub, false},
      {"line break inside", text, good.substr(0, 40) + "\n" + good.substr(40), pub, false},
      {"empty", text, "", pub, false},
      {"31-byte key", text, good, shortKey, false},
      {"no key", text, good, {}, false},
      {"the signer's key second in the list", text, good, keys({other.publicKey(), pub}), true},
      {"a short key before the signer's", text, good, keys({shortKey, pub}), true},
      {"none of the listed keys", text, good, keys({other.publicKey(), shortKey, {}}), false},
      // An unreadable manifest under a bad signature is still a signature failure.
      {"garbage under a bad signature", "{{{", good, pub, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message = errorOf([&] { manifest(c.manifest, c.signature, c.keys); });
    // Every refusal gives the same message, whether the key, the signature or the signed bytes are
    // at fault.
    EXPECT_EQ(message, c.ok ? "" : "model pack has no valid Ondalux signature");
    // signedBy must reach the same verdict as manifest(), but as a plain result. It runs outside
    // errorOf, so an exception from it would fail the test.
    EXPECT_EQ(signedBy(c.manifest, c.signature, c.keys), c.ok);
    // configured() asks whether there is a usable key at all, not whether it fits. A list with one
    // full-length key counts even when that key signed nothing here; a lone short key or no key
    // does not.
    EXPECT_EQ(c.keys.configured(), c.name != std::string("31-byte key") && c.name != std::string("no key"));
  }
}

std::string digest(const Members& m, const std::string& name) { return common::sha256Hex(m.at(name)); }

TEST(Manifest, IdentityAndSpace) {
  SigningKey key;
  Members members = testing::sampleMembers("clip");
  json doc = testing::manifestFor("clip", members);
  std::string text = doc.dump();
  Pack pack = manifest(text, key.sign(text), key.publicKey());

  // The pack's identity is the digest of the manifest text exactly as signed, so even a change of
  // white space gives another ID.
  EXPECT_EQ(pack.ID, common::sha256Hex(text));
  EXPECT_EQ(pack.Descriptor.ID, "clip");
  EXPECT_EQ(pack.Manifest.Schema, 1);
  EXPECT_EQ(pack.Manifest.Files.size(), members.size());
  EXPECT_EQ(pack.Manifest.Files.at("NOTICE.txt").Bytes, 7);
  // manifest() sees only text, so the pack it returns is not yet tied to a folder.
  EXPECT_TRUE(pack.Directory.empty());

  // Written out by hand so that the test does not lean on the code it checks. The keys stand in
  // ascending byte order, with the member digests sorted in among the fixed entries. Those fixed
  // texts are hashed too, so changing one, such as the engine entry, gives every pack a new space.
  const std::string expected =
      "{\"embedding\":\"raw-f32-v1\",\"engine\":\"ort-cpu-1.31.0\",\"image.onnx\":\"" + digest(members, "image.onnx") +
      "\",\"merges.txt\":\"" + digest(members, "merges.txt") +
      "\",\"model\":\"clip\",\"pixels\":\"squared-lanczos3-premultiplied-srgb-v1\",\"text.onnx\":\"" +
      digest(members, "text.onnx") + "\",\"tokens\":\"mac-fixtures-v1\",\"vocab.json\":\"" +
      digest(members, "vocab.json") + "\"}";
  EXPECT_EQ(spaceDocument("clip", pack.Manifest.Files), expected);
  EXPECT_EQ(pack.Space, common::sha256Hex(expected));

  // Applies one edit to a copy of the valid manifest, signs it again and returns the new space.
  // Each edit must also change the ID, which proves that it reached the text.
  auto respace = [&](const std::function<void(json&)>& edit) {
    json d = doc;
    edit(d);
    std::string t = d.dump();
    Pack p = manifest(t, key.sign(t), key.publicKey());
    EXPECT_NE(p.ID, pack.ID);
    return p.Space;
  };
  // Licence, notice and provenance do not enter the space; networks and tokenizers do.
  EXPECT_EQ(respace([&](json& d) { d["files"]["LICENSE.txt"]["sha256"] = std::string(64, '1'); }), pack.Space);
  EXPECT_EQ(respace([&](json& d) { d["files"]["provenance.json"]["bytes"] = 99; }), pack.Space);
  EXPECT_NE(respace([&](json& d) { d["files"]["merges.txt"]["sha256"] = std::string(64, '1'); }), pack.Space);
  // An optional data file of a network counts as well. So does the tokenizer.model in the next
  // check, although a clip pack does not require one.
  EXPECT_NE(respace([&](json& d) {
              d["files"]["text.onnx.data"] = {{"bytes", 1}, {"sha256", std::string(64, '2')}};
            }),
            pack.Space);
  EXPECT_NE(respace([&](json& d) {
              d["files"]["tokenizer.model"] = {{"bytes", 1}, {"sha256", std::string(64, '2')}};
            }),
            pack.Space);
  // An upper-case digest verifies but enters the space as written.
  std::string upper = respace([&](json& d) {
    std::string u = digest(members, "image.onnx");
    for (char& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    d["files"]["image.onnx"]["sha256"] = u;
  });
  // This relies on the digest having at least one letter from a to f; with digits alone, upper
  // case would change nothing.
  EXPECT_NE(upper, pack.Space);
  // The byte size alone never changes the space.
  EXPECT_EQ(respace([&](json& d) { d["files"]["image.onnx"]["bytes"] = 12345; }), pack.Space);
}

// The space names every stored vector, so its identity document keeps ascending byte order
// whatever order the program writes its other records in: a fixed manifest keeps its space.
TEST(Manifest, FixedManifestsKeepTheirSpace) {
  // A member of one byte whose digest is a single digit repeated 64 times, so the input is fixed
  // and does not depend on the sample contents.
  auto member = [](char digit) { return R"({"bytes":1,"sha256":")" + std::string(64, digit) + R"("})"; };
  struct Case {
    std::string model;
    std::vector<std::pair<std::string, char>> files;
    std::string space;
  };
  const Case cases[] = {
      {"clip",
       {{"image.onnx", '1'},
        {"text.onnx", '2'},
        {"vocab.json", '3'},
        {"merges.txt", '4'},
        {"provenance.json", '5'},
        {"LICENSE.txt", '6'},
        {"NOTICE.txt", '7'}},
       "3c5f20ac224305bb5086044e73d8c8caf4eb1e501ea6af3faec0ac399c738690"},
      {"siglip2",
       {{"image.onnx", 'a'},
        {"image.onnx.data", 'b'},
        {"text.onnx", 'c'},
        {"tokenizer.model", 'd'},
        {"provenance.json", 'e'},
        {"LICENSE.txt", 'f'},
        {"NOTICE.txt", '0'}},
       "e9a9133cc52472d93935a8358cdca3e1df6d8d3390fb74dc3496e22ddc531a13"},
  };
  SigningKey key;
  for (const auto& c : cases) {
    std::string files;
    // The members are joined in the order listed, which is not sorted: for clip, text.onnx and
    // vocab.json come before merges.txt. The expected space can only come out if the program sorts
    // the names itself.
    for (const auto& [name, digit] : c.files)
      files += (files.empty() ? "" : ",") + ("\"" + name + "\":") + member(digit);
    std::string text = R"({"schema":1,"model":")" + c.model + R"(","files":{)" + files + "}}";
    // The signing key is new on each run while the expected spaces are constants, so this also
    // shows that the signer does not enter the space.
    EXPECT_EQ(manifest(text, key.sign(text), key.publicKey()).Space, c.space) << c.model;
  }
}

TEST(Quote, EscapesLikeGoQuoting) {
  // Valid UTF-8 stays as it is, while control bytes and bytes that do not form a character become
  // escapes. The entry with a NUL passes its length of 5, because a plain literal would end at
  // that byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"LICENSE.txt", "\"LICENSE.txt\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xc3", "\"bad\\xc3\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // an encoded surrogate is not valid UTF-8
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quote(in), out);
}

TEST(PackKey, BuildSettingDecidesTheTrustedKey) {
  auto key = PackKey();
  if (developmentKey()) {
    // In a development build the trusted key must be the one that signed the generated packs.
    // Reading it throws when those packs have not been built.
    EXPECT_EQ(key, testing::generatedPacksKey());
  } else {
    // The release key comes from the build setting; an unset or malformed one trusts nothing.
    auto setting = common::decodeBase64(common::build::kPackKey);
    if (setting && setting->size() == 32) {
      // The decoded setting is a string of bytes, so the key is copied into a string to compare
      // the two.
      EXPECT_EQ(std::string(key.begin(), key.end()), *setting);
    } else {
      EXPECT_TRUE(key.empty());
    }
  }
}

TEST(DiskBudget, RefusesLessThanRequired) {
  // The first argument is the space available and the second the space required; having exactly
  // enough is accepted.
  EXPECT_EQ(errorOf([] { diskBudget(5, 5); }), "");
  EXPECT_EQ(errorOf([] { diskBudget(0, 0); }), "");
  // One byte short is refused even though both sizes print as 1.00 GiB: the comparison uses bytes,
  // and rounding only affects the message.
  EXPECT_EQ(errorOf([] { diskBudget(1073741823, 1073741824); }),
            "not enough space for this model: 1.00 GiB required, 1.00 GiB available");
  // 1879048192 / 1073741824 = 1.75 and 536870912 / 1073741824 = 0.50, so the message gives the
  // required size first, the reverse of the argument order.
  EXPECT_EQ(errorOf([] { diskBudget(536870912, 1879048192); }),
            "not enough space for this model: 1.75 GiB required, 0.50 GiB available");
}

TEST(DiskBudget, TheSystemsFreeSpaceComesFromStatvfs) {
  EXPECT_GT(systemFreeSpace().Available("/"), 0u);
  // Only requires that some error is raised; the wording is left open.
  EXPECT_NE(errorOf([] { systemFreeSpace().Available("/nonexistent-folder-for-this-test"); }), "");
}

}  // namespace
}  // namespace ondalux::vision
