// Paths and job targets keep their bytes: whatever a file name holds comes back unchanged.

#include <gtest/gtest.h>

#include <string>

#include "common/utf8.h"
#include "library/exact_json.h"

namespace ondalux::library {
namespace {

TEST(ExactJSON, KeepsTheBytesOfEverySequenceTheDecoderRefuses) {
  const std::string names[] = {
      "caf\xC3\xA9.jpg",  // valid: plain JSON
      "cut\xC3",          // truncated
      "\xC0\xAF"
      "etc",               // overlong
      "\xED\xA0\x80.png",  // surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "50%\xFF",           // another encoding beside a percent sign
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const nlohmann::json target = {{"Path", "/photos/" + name}, {"Paths", {name}}};
    const std::string text = exactJSON(target);
    EXPECT_TRUE(common::validUTF8(text));
    EXPECT_EQ(parseExactJSON(text), target);
    if (common::validUTF8(name)) {
      EXPECT_EQ(text, target.dump());
    } else {
      EXPECT_NE(text.find(kBytesKey), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace ondalux::library
