// The running SHA-256 that files are digested with while they are read or copied.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/sha256.h"
#include "common/util.h"

namespace ondalux::common {
namespace {

TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
  // Lengths around the 64-byte block, and cuts inside and on block edges.
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>(i * 131 + 7);
  for (size_t length : {0, 1, 55, 56, 63, 64, 65, 127, 128, 1000}) {
    const std::string whole = bytes.substr(0, length);
    const std::string want = sha256Hex(whole);
    for (size_t piece : {1, 3, 63, 64, 65, 1000}) {
      Sha256 sha;
      for (size_t at = 0; at < whole.size(); at += piece) sha.update(std::string_view(whole).substr(at, piece));
      EXPECT_EQ(sha.hex(), want) << length << " in pieces of " << piece;
    }
  }
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, StartsAgainAfterTheDigestAndOnReset) {
  Sha256 sha;
  sha.update("stale bytes");
  sha.reset();
  sha.update("ab", 1);
  EXPECT_EQ(sha.hex(), sha256Hex("a"));
  sha.update(std::string_view("bc"));
  EXPECT_EQ(sha.hex(), sha256Hex("bc"));
  EXPECT_EQ(sha.hex(), sha256Hex(""));
  Sha256 moved = std::move(sha);
  moved.update("x");
  EXPECT_EQ(moved.hex(), sha256Hex("x"));
}

}  // namespace
}  // namespace ondalux::common
