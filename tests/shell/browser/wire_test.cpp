/*
 * Checks how file names that may not be UTF-8 reach a page as JSON and come back as the same
 * bytes. A valid name goes out as plain text, while any other goes out as readable text plus a hex
 * field, and that hex is what returns as a path. Dialog answers use the same two path forms and
 * end as a list of paths or as a refusal with an error text.
 */
#include "shell/browser/wire.h"

#include <gtest/gtest.h>

namespace ondalux::shell::browser {
namespace {

using Json = nlohmann::json;

// Replacement is per bad byte, not per broken sequence: the two bytes e2 82 of a character cut
// short become two U+FFFD (ef bf bd each), and f4 90 80 80 becomes four.
TEST(Wire, TellsWellFormedUTF8AndShowsTheRest) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
    std::string shown;
  } cases[] = {
      {"ASCII", "photos", true, "photos"},
      {"two-byte letter", "caf\xc3\xa9", true, "caf\xc3\xa9"},
      {"four-byte sign", "\xf0\x9f\x93\xb7", true, "\xf0\x9f\x93\xb7"},
      {"Latin-1 byte", "caf\xe9", false, "caf\xef\xbf\xbd"},
      {"overlong slash", "\xc0\xaf", false, "\xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong three bytes", "\xe0\x80\xaf", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"encoded surrogate", "\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"cut short", "ab\xe2\x82", false, "ab\xef\xbf\xbd\xef\xbf\xbd"},
      {"lone continuation", "\x80z", false, "\xef\xbf\xbdz"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validUTF8(c.bytes), c.valid) << c.name;
    EXPECT_EQ(displayText(c.bytes), c.shown) << c.name;
    Json entry = Json::object();
    putName(entry, "name", "bytes", c.bytes);
    EXPECT_EQ(entry["name"], c.shown) << c.name;
    // The hex field marks a name whose text has lost information. For "caf\xe9" it holds 636166e9,
    // and 2f in front of that makes the absolute path "/caf\xe9".
    EXPECT_EQ(entry.contains("bytes"), !c.valid) << c.name;
    // What the listing gives, the page can send back and get the same bytes.
    Json back =
        entry.contains("bytes") ? Json{{"bytes", "2f" + entry["bytes"].get<std::string>()}} : Json("/" + c.shown);
    EXPECT_EQ(pathFrom(back), "/" + c.bytes) << c.name;
  }
}

// Cancelling is a valid answer with an empty list, distinct from nullopt. Text and hex paths obey
// the same rules: absolute and without NUL, so 2f00 is refused although it starts with a slash.
TEST(Wire, ParsesDialogAnswers) {
  struct Case {
    const char* name;
    std::string body, kind;
    std::optional<std::vector<std::string>> paths;  // nothing: refused
  } cases[] = {
      {"cancel", R"({"cancel":true})", "save", std::vector<std::string>{}},
      {"one text path", R"({"paths":["/home/a b"]})", "folder", std::vector<std::string>{"/home/a b"}},
      {"path by its bytes", R"({"paths":[{"bytes":"2f636166e9"}]})", "folder", std::vector<std::string>{"/caf\xe9"}},
      {"several for open-multiple", R"({"paths":["/a",{"bytes":"2f62"}]})", "open-multiple",
       std::vector<std::string>{"/a", "/b"}},
      {"several for open", R"({"paths":["/a","/b"]})", "open", std::nullopt},
      {"relative", R"({"paths":["a"]})", "open", std::nullopt},
      {"relative bytes", R"({"paths":[{"bytes":"61"}]})", "open", std::nullopt},
      {"odd hex", R"({"paths":[{"bytes":"2f6"}]})", "open", std::nullopt},
      {"not hex", R"({"paths":[{"bytes":"2fzz"}]})", "open", std::nullopt},
      {"NUL byte", R"({"paths":[{"bytes":"2f00"}]})", "open", std::nullopt},
      {"NUL in text", R"({"paths":["/a\u0000b"]})", "open", std::nullopt},
      {"other object", R"({"paths":[{"bytes":"2f","x":1}]})", "open", std::nullopt},
      {"number", R"({"paths":[5]})", "open", std::nullopt},
      {"cancel false", R"({"cancel":false})", "open", std::nullopt},
      {"array", R"([])", "open", std::nullopt},
      {"not JSON", "{", "open", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string error;
    auto paths = parseDialogAnswer(c.body, c.kind, error);
    EXPECT_EQ(paths, c.paths) << c.name;
    // The error text is set exactly when the answer is refused; a cancel leaves it empty.
    EXPECT_EQ(error.empty(), c.paths.has_value()) << c.name << ": " << error;
  }
}

}  // namespace
}  // namespace ondalux::shell::browser
