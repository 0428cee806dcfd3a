// The packs that tools/make_test_packs.py generates at build time: signed with the development
// key, installable, and with tokenizer files that the program's own tokenizers read the way the
// colour networks expect (each colour word one token of its own).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "test_util.h"
#include "vision/pack.h"
#include "vision/pack_fixture.h"
#include "vision/tokenizers.h"

namespace ondalux::vision {
namespace {

using ondalux::testing::TempDir;

std::string readPackFile(const std::string& pack, const std::string& name) {
  std::ifstream in(testing::generatedPacks() + "/" + pack + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << pack << "/" << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(GeneratedPacks, InstallWithTheDevelopmentKey) {
  TempDir tmp;
  auto key = testing::generatedPacksKey();
  const std::vector<std::pair<std::string, std::string>> packs = {
      {"clip", "clip"}, {"clip-slow", "clip"}, {"siglip2", "siglip2"}};
  std::set<std::string> spaces;
  for (const auto& [name, model] : packs) {
    SCOPED_TRACE(name);
    std::string folder = testing::generatedPacks() + "/" + name;
    Pack unpacked = ValidateDirectory(common::Context(), folder, key);
    Pack installed = Install(common::Context(), folder + ".zip", tmp / "models", key, model, nullptr);
    EXPECT_EQ(installed.ID, unpacked.ID);
    EXPECT_EQ(installed.Space, unpacked.Space);
    EXPECT_EQ(installed.Descriptor.ID, model);
    spaces.insert(installed.Space);
  }
  EXPECT_EQ(spaces.size(), 3u);  // the slow variant has its own image network
  EXPECT_EQ(testing::listFolder(tmp / "models").size(), 3u);
}

TEST(GeneratedPacks, ColourWordsAreSingleCLIPTokens) {
  auto vocab = nlohmann::json::parse(readPackFile("clip", "vocab.json"));
  Tokenizer encode = newCLIP(readPackFile("clip", "vocab.json"), readPackFile("clip", "merges.txt"));
  std::set<int64_t> seen;
  for (const char* colour : {"red", "green", "blue", "yellow", "white", "black"}) {
    SCOPED_TRACE(colour);
    auto ids = encode(std::string("A photo of something ") + colour);
    ASSERT_EQ(ids.size(), 76u);
    EXPECT_EQ(ids[0], 49406);
    EXPECT_EQ(ids[5], vocab.at(std::string(colour) + "</w>").get<int64_t>());
    EXPECT_EQ(ids[6], 49407);
    EXPECT_EQ(ids[7], 0);
    seen.insert(ids[5]);
  }
  EXPECT_EQ(seen.size(), 6u);
}

TEST(GeneratedPacks, RedIsOneSentencePiece) {
  Tokenizer encode = newSigLIP(readPackFile("siglip2", "tokenizer.model"));
  auto alone = encode("red");
  ASSERT_EQ(alone.size(), 64u);
  EXPECT_EQ(alone[1], 1);  // one piece, then the end of the sequence
  EXPECT_EQ(alone[2], 0);
  auto ids = encode("a photo of something red");
  auto end = std::find(ids.begin(), ids.end(), 1);
  ASSERT_NE(end, ids.begin());
  ASSERT_NE(end, ids.end());
  EXPECT_EQ(*(end - 1), alone[0]);
}

}  // namespace
}  // namespace ondalux::vision
