/*
 * Table-driven checks of the text and framing rules in wire.h, along with the UTF-8 helpers from
 * common. Names go out as JSON and must come back as the same bytes, dialog answers become paths
 * or an error, and request heads are parsed and then rebuilt. A chunked body is fed to its reader
 * in pieces of several sizes, and the pieces must not affect the result. Each row carries a name
 * that is printed when an expectation fails.
 */
#include "common/utf8.h"
#include "shell/browser/wire.h"

#include <gtest/gtest.h>

namespace ondalux::shell::browser {
namespace {

using Json = nlohmann::json;

// Each byte that is not part of a valid sequence becomes its own U+FFFD (ef bf bd). A truncated
// sequence is not merged into one mark: "ab" followed by e2 82 shows as "ab" and two marks.
TEST(Wire, TellsWellFormedUTF8AndShowsTheRest) {
  struct Case {
    const char* name;
    // A hex escape in a literal takes in all hex digits that follow it. "\x80z" works because z is
    // not one; before a letter from a to f the literal would have to be split.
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
    EXPECT_EQ(common::validUTF8(c.bytes), c.valid) << c.name;
    EXPECT_EQ(common::replaceInvalidUTF8(c.bytes), c.shown) << c.name;
    Json entry = Json::object();
    putName(entry, "name", "bytes", c.bytes);
    EXPECT_EQ(entry["name"], c.shown) << c.name;
    // The bytes entry appears only when the shown name has lost something, so its presence tells
    // the reader which form to send back.
    EXPECT_EQ(entry.contains("bytes"), !c.valid) << c.name;
    // What the listing gives, the page can send back and get the same bytes.
    Json back =
        entry.contains("bytes") ? Json{{"bytes", "2f" + entry["bytes"].get<std::string>()}} : Json("/" + c.shown);
    // 2f is the slash in hex, put in front to make the name an absolute path. For "caf\xe9" the
    // object holds 2f636166e9, which must decode to "/caf\xe9".
    EXPECT_EQ(pathFrom(back), "/" + c.bytes) << c.name;
  }
}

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
    // The error text must be set exactly when no list is returned, so a cancel leaves it empty.
    EXPECT_EQ(error.empty(), c.paths.has_value()) << c.name << ": " << error;
  }
}

TEST(Wire, ReadsARequestHeadAndPassesItOnWithALengthOfItsOwn) {
  WireHead w = parseRequestHead(
      "POST /media/a%20b?exp=1&sig=x+y&flag HTTP/1.1\r\nHost: 127.0.0.1:9\r\nContent-Length:  12 \r\n"
      "Expect: 100-Continue\r\nX-Ondalux-Call: 1\r\n\r\n");
  EXPECT_EQ(w.Head.Method, "POST");
  EXPECT_EQ(w.Head.Path, "/media/a b");
  // In the query a plus sign decodes to a space, and a key without an equals sign gets an empty
  // value.
  EXPECT_EQ(w.Head.Params, (Fields{{"exp", "1"}, {"sig", "x y"}, {"flag", ""}}));
  EXPECT_EQ(headerValue(w.Head.Headers, "host"), "127.0.0.1:9");
  EXPECT_EQ(w.Length, 12u);
  EXPECT_TRUE(w.ExpectContinue);
  EXPECT_TRUE(w.Framed);
  // The target is passed on still encoded, not rebuilt from the decoded path. Expect and the
  // received Content-Length are dropped, and one new length follows the kept fields.
  EXPECT_EQ(rebuiltHead(w, 12),
            "POST /media/a%20b?exp=1&sig=x+y&flag HTTP/1.1\r\nHost: 127.0.0.1:9\r\nX-Ondalux-Call: 1\r\n"
            "Content-Length: 12\r\n\r\n");

  struct Case {
    const char* name;
    std::string headers;
    bool chunked, framed;
    // Without a length header this is nullopt, not zero. Chunked can be true while Framed is
    // false, as with the doubled coding, so Chunked alone does not show that a body can be
    // followed.
    std::optional<uint64_t> length;  // checked when the framing can be followed
  } cases[] = {
      {"no body", "", false, true, std::nullopt},
      {"chunked", "Transfer-Encoding: Chunked\r\n", true, true, std::nullopt},
      {"another coding", "Transfer-Encoding: gzip\r\n", false, false, std::nullopt},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", true, false, std::nullopt},
      {"length not a number", "Content-Length: 1e3\r\n", false, false, 0},
      {"negative length", "Content-Length: -1\r\n", false, false, 0},
      {"two lengths that differ", "Content-Length: 1\r\nContent-Length: 2\r\n", false, false, 2},
      {"two lengths that agree", "Content-Length: 2\r\nContent-Length: 2\r\n", false, true, 2},
  };
  for (const auto& c : cases) {
    WireHead h = parseRequestHead("PUT /x HTTP/1.1\r\n" + c.headers + "\r\n");
    EXPECT_EQ(h.Chunked, c.chunked) << c.name;
    EXPECT_EQ(h.Framed, c.framed) << c.name;
    if (c.framed) {
      EXPECT_EQ(h.Length, c.length) << c.name;
    }
    // The rebuilt head states a length, here 7, and a Transfer-Encoding beside it would give the
    // receiver two conflicting framings.
    EXPECT_EQ(rebuiltHead(h, 7).find("Transfer-Encoding"), std::string::npos) << c.name;
  }
}

TEST(Wire, FollowsChunkedFramingSplitAnywhere) {
  struct Case {
    const char* name;
    std::string body;
    std::string data;  // what the chunks carry
    bool done;
    size_t after;  // bytes left over after the body
  } cases[] = {
      {"two chunks", "3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\nNEXT", "abcde", true, 4},
      {"trailers", "1\r\nz\r\n0\r\nA: b\r\nC: d\r\n\r\n", "z", true, 0},
      {"upper-case size", "A\r\n0123456789\r\n0\r\n\r\n", "0123456789", true, 0},
      {"not yet ended", "3\r\nabc\r\n", "abc", false, 0},
      {"size not hexadecimal", "zz\r\n", "", false, 0},
      {"data longer than its size", "1\r\nab\r\n", "a", false, 0},
      {"endless size line", std::string(5000, '0'), "", false, 0},
  };
  for (const auto& c : cases) {
    // One-byte pieces cut through each CRLF and size line, while the last split hands over the
    // whole body at once.
    for (size_t split : {size_t(1), size_t(2), size_t(7), c.body.size()}) {
      ChunkedReader r;
      std::string data;
      size_t used = 0;
      // feed returns how many bytes it consumed, which may be fewer than given once the body ends.
      // In the first row 24 of 28 bytes belong to the body; with pieces of 7, the one at 21 yields
      // 3, leaving 4 for NEXT. Data is appended because one chunk may arrive over several calls.
      for (size_t at = 0; at < c.body.size() && !r.done() && !r.failed(); at += split)
        used += r.feed(std::string_view(c.body).substr(at, split), [&](std::string_view p) { data += p; });
      EXPECT_EQ(data, c.data) << c.name << " / " << split;
      EXPECT_EQ(r.done(), c.done) << c.name << " / " << split;
      if (c.done) {
        EXPECT_EQ(c.body.size() - used, c.after) << c.name << " / " << split;
      }
    }
  }
}

}  // namespace
}  // namespace ondalux::shell::browser
