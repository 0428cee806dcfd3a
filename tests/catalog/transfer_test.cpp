/*
 * Checks the JSON archive that carries categories, photos, albums and history: encodeTransfer
 * turns a Transfer into one fixed text, and decodeTransfer turns a string or a stream back into a
 * Transfer. Album members are positions in the photo list in memory but photo ids in the text, so
 * both directions translate between the two. Wrong types, bad Base64 and overlong photo, album or
 * history lists throw while reading, whereas an overlong example image is just marked, and
 * checkTransfer then refuses the transfer holding it. The two path helpers are tested apart, on
 * plain strings.
 */
#include "catalog/transfer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>

#include "common/text.h"

namespace ondalux::catalog {
namespace {

using nlohmann::json;

// Dots count when they make up a whole component: ".." refuses the path at the start, in the
// middle or at the end, while "..a/b..c.jpg" passes because its dots belong to names. Empty,
// absolute and backslashed paths are refused too.
TEST(TransferPaths, OnlyPathsThatStayBelowTheParentAreLookedUp) {
  const std::pair<std::string, bool> cases[] = {
      {"a.jpg", true},          {"trip/day 1/a.jpg", true},
      {"..a/b..c.jpg", true},   {"", false},
      {"/etc/a.jpg", false},    {"../a.jpg", false},
      {"trip/../a.jpg", false}, {"trip/..", false},
      {"trip\\a.jpg", false},   {"..", false},
  };
  for (const auto& [relative, allowed] : cases) EXPECT_EQ(lookupAllowed(relative), allowed) << relative;
}

// An empty result means "not below the parent", and the parent itself gives the same answer. The
// root needs its own case because it already ends in a slash: "/p/a.jpg" under "/" must give
// "p/a.jpg", with no letter lost.
TEST(TransferPaths, RelativeToTheParentOrEmpty) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"/p/trip/a.jpg", "/p", "trip/a.jpg"},
      {"/p/a.jpg", "/", "p/a.jpg"},
      {"/photos/a.jpg", "/p", ""},  // a sibling sharing the prefix is not inside
      {"/p", "/p", ""},
      {"/q/a.jpg", "/p", ""},
  };
  for (const auto& [path, parent, want] : cases) EXPECT_EQ(relativeTo(path, parent), want) << path << " " << parent;
}

TEST(TransferFormat, WritesKeysInOrderAndReadsItsOwnOutputBack) {
  const std::string kP1 = "00000000-0000-4000-8000-000000000001";
  Transfer t;
  TransferCategory c;
  c.ID = "c1";
  c.Name = "Cars";
  c.Query = "cars";
  c.CLIP = 1.25;
  c.SigLIP = 1.5;
  c.Count = 2;
  // The length 3 is needed because the data starts with a zero byte, at which a plain C string
  // would end. The bytes 00 ff 10 split into the six-bit values 0, 15, 60 and 16, hence "AP8Q" in
  // the text below.
  c.Images.push_back(TransferExample{"a.jpg", std::string("\x00\xff\x10", 3)});
  t.Categories.push_back(c);
  // Without images the second category must leave out its "images" key, while "examples":null is
  // still written.
  c.Images.clear();
  c.ID = "c2";
  t.Categories.push_back(c);
  // The first photo leaves its folder path, hash and category empty, so those keys are missing
  // from the text; "manual":false and "processed" are written regardless. The second photo fills
  // them in and shows their order.
  TransferPhoto p;
  p.ID = kP1;
  p.Name = "a.jpg";
  p.Processed = 7;
  t.Photos.push_back(p);
  p.Relative = "x/b.jpg";
  p.SHA256 = "ab";
  p.Category = "c1";
  p.Manual = true;
  t.Photos.push_back(p);
  // The 0 is a position in t.Photos, so the photos must already stand in their final order; the
  // text holds the id found there.
  t.Albums.push_back(TransferAlbum{"Trip", {0}});
  t.History.push_back(Query{"h", "red", 3});
  std::string text = encodeTransfer(t);
  EXPECT_EQ(text,
            R"({"schema":1,"categories":[{"id":"c1","name":"Cars","query":"cars","clip":1.25,"siglip":1.5,"count":2,)"
            R"("examples":null,"images":[{"name":"a.jpg","data":"AP8Q"}]},{"id":"c2","name":"Cars","query":"cars",)"
            R"("clip":1.25,"siglip":1.5,"count":2,"examples":null}],"photos":[{"id":")" +
                kP1 +
                R"(","name":"a.jpg","manual":false,)"
                R"("processed":7},{"id":")" +
                kP1 +
                R"(","name":"a.jpg","relative":"x/b.jpg","sha256":"ab","category":"c1",)"
                R"("manual":true,"processed":7}],"albums":[{"name":"Trip","photos":[")" +
                kP1 +
                R"("]}],)"
                R"("history":[{"id":"h","text":"red","at":3}]})");
  // Comparing texts suffices here: both photos share one id, so the album is written the same
  // whichever of them its member resolves to.
  Transfer back = decodeTransfer(text);
  EXPECT_EQ(encodeTransfer(back), text);
}

TEST(TransferFormat, Base64PaddingAndAlphabet) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"+/8=", "\xfb\xff"}};
  for (const auto& [data, bytes] : cases) {
    std::string doc = R"({"schema":1,"categories":[{"images":[{"name":"a.jpg","data":")" + data + R"("}]}]})";
    EXPECT_EQ(decodeTransfer(doc).Categories.at(0).Images.at(0).Data, bytes) << data;
  }
  // In turn: padding missing, padding one short, a lone character that holds just six bits, data
  // after the padding, and a character outside the alphabet.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9v!"}) {
    std::string doc =
        R"({"schema":1,"categories":[{"images":[{"name":"a.jpg","data":")" + std::string(bad) + R"("}]}]})";
    EXPECT_THROW(decodeTransfer(doc), common::Error) << bad;
  }
}

// The reader keeps what the archive defines, up to its limits, as it parses: what it drops must
// still decide the outcome exactly as the whole document would.
TEST(TransferFormat, LimitsAndUnknownKeysHoldWhileTheArchiveIsRead) {
  // Builds a JSON array of n copies of the item: "a" and 3 give [a,a,a], and n = 0 gives [].
  auto list = [](const std::string& item, size_t n) {
    std::string out = "[";
    for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + item;
    return out + "]";
  };
  // Lets a case put one different element after many equal ones before it closes the array itself.
  auto open = [](const std::string& closed) { return closed.substr(0, closed.size() - 1); };  // "[...]" without "]"
  const std::string id1 = "00000000-0000-4000-8000-000000000001", id2 = "00000000-0000-4000-8000-000000000002";
  const std::string photo = R"({"id":")" + id1 + R"(","name":"a.jpg"})";
  const std::string huge(8u << 20, 'x');
  struct Case {
    const char* name;
    std::string doc;
    std::string error;  // empty: read
  } cases[] = {
      {"unknown keys anywhere, of any size and depth",
       R"({"schema":1,"note":")" + huge + R"(","extra":[[[{"a":[1,{"b":null}]}]]],"photos":[{"id":")" + id1 +
           R"(","name":"a.jpg","future":{"x":")" + huge + R"("}}],"albums":[{"name":"Trip","cover":{},"photos":[")" +
           id1 + R"("]}]})",
       ""},
      {"250,001 photos", R"({"schema":1,"photos":)" + list(R"({"name":"a"})", kMaxArchivePhotos + 1) + "}",
       kUnsupportedArchive},
      {"a wrong type past the photo limit",
       R"({"schema":1,"photos":)" + open(list(R"({"name":"a"})", kMaxArchivePhotos)) + R"(,{"name":5}]})",
       ""},  // filled in below
      {"malformed after the photo limit",
       R"({"schema":1,"photos":)" + list("{}", kMaxArchivePhotos + 1).substr(0, 10 * 1000 * 1000) + ",", ""},
      {"bad Base64 past the image limit",
       R"({"schema":1,"categories":[{"images":)" + open(list(R"({"name":"a.jpg","data":""})", 20)) +
           R"(,{"data":"%%"}]}]})",
       ""},
      {"ten thousand and one albums", R"({"schema":1,"albums":)" + list(R"({"name":"a"})", kMaxArchiveAlbums + 1) + "}",
       kUnsupportedArchive},
      {"twenty-one history entries", R"({"schema":1,"history":)" + list(R"({"text":"a"})", 21) + "}",
       kUnsupportedArchive},
      {"a second document", R"({"schema":1} {"schema":1})", kInvalidArchive},
      {"a value after the document", R"({"schema":1}5)", kInvalidArchive},
      {"schema 2, with a list beyond its limit", R"({"schema":2,"history":)" + list("{}", 30) + "}",
       kUnsupportedArchive},
      {"an array, not an archive", "[1,2]", "json: cannot read array into object field archive"},
      {"a list of the wrong type", R"({"schema":1,"albums":{"name":"a"}})",
       "json: cannot read object into array field albums"},
      {"a member that is not text", R"({"schema":1,"albums":[{"name":"a","photos":[[]]}]})",
       "json: cannot read array into string field photos"},
      {"an integer too large", R"({"schema":1,"photos":[{"processed":9223372036854775808}]})",
       "json: cannot read number into int64 field processed"},
  };
  // These indexes follow the order of the table above, so a case inserted before them shifts the
  // expected errors. The type error must win here although the bad entry is also one photo too
  // many.
  cases[2].error = "json: cannot read number into string field name";
  try {
    // The expected message comes from parsing the whole text at once, so the archive reader has to
    // report the same error at the same position, even though the photo limit was passed long
    // before.
    json whole = json::parse(cases[3].doc);
  } catch (const json::exception& e) {
    cases[3].error = common::withoutJSONPrefix(e.what());  // shown without the reader's own prefix
  }
  // The bad data sits in the twenty-first image and is still checked. Byte 0 counts from the start
  // of that Base64 string, not of the document.
  cases[4].error = "illegal base64 data at input byte 0";
  // A successful read leaves got empty, which is also how the table marks a readable document, so
  // one comparison serves both outcomes.
  for (const auto& c : cases) {
    std::string got;
    try {
      decodeTransfer(c.doc);
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.error) << c.name;
  }

  Transfer t = decodeTransfer(cases[0].doc);
  ASSERT_EQ(t.Photos.size(), 1u);
  EXPECT_EQ(t.Photos[0].ID, id1);
  ASSERT_EQ(t.Albums.size(), 1u);
  EXPECT_EQ(t.Albums[0].Members, std::vector<uint32_t>{0});

  // A key given twice counts with its last value; an album's members count once each, wherever
  // the photo entries stand, and a member that names no entry stays to be refused.
  const std::string photo2 = R"({"id":")" + id2 + R"(","name":"b.jpg"})";
  t = decodeTransfer(R"({"schema":1,"photos":[)" + photo + R"(],"albums":[{"name":"a","photos":[")" + id2 + R"(",")" +
                     id1 + R"(",")" + id2 + R"("]},{"name":"b","photos":[")" + id1 + R"(","p1"]}],"photos":[)" +
                     photo2 + "," + photo + "]}");
  // The second list decides the positions: id2 is 0 and id1 is 1. Album "a" names id2, id1, id2
  // and becomes {0, 1}. The albums come before that list, so members cannot be settled until the
  // whole document is read.
  ASSERT_EQ(t.Photos.size(), 2u);
  EXPECT_EQ(t.Photos[0].ID, id2);
  ASSERT_EQ(t.Albums.size(), 2u);
  EXPECT_EQ(t.Albums[0].Members, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(t.Albums[1].Members, (std::vector<uint32_t>{1, kNoArchivePhoto}));

  // One image past ten is kept so that its category is refused as a whole.
  t = decodeTransfer(R"({"schema":1,"categories":[{"images":)" + list(R"({"name":"a.jpg","data":"Zg=="})", 40) + "}]}");
  ASSERT_EQ(t.Categories.size(), 1u);
  EXPECT_EQ(t.Categories[0].Images.size(), static_cast<size_t>(kMaxExamples) + 1);

  // Texts past kMaxArchiveText are cut where a character begins, so that what follows still reads;
  // an example's data that long is refused without being decoded.
  std::string tricky;
  while (tricky.size() < kMaxArchiveText + 64) tricky += "ab\\u00e9\\ud83d\\ude00\\\"\xc3\xa9\\n";
  std::string notes;
  // The leading x's move the pattern along, so the cut falls at a different place in it for each
  // note.
  for (int shift : {0, 3, 9, 15, 21})
    notes += R"("note)" + std::to_string(shift) + R"(":")" + std::string(shift, 'x') + tricky + R"(",)";
  t = decodeTransfer(R"({"schema":1,)" + notes + R"("categories":[{"name":"a","query":")" + tricky +
                     R"(","images":[{"name":"a.jpg","data":")" + std::string(kMaxArchiveText + 4, 'A') +
                     R"("}]}],"history":[{"text":"after"}]})");
  ASSERT_EQ(t.Categories.size(), 1u);
  // With 12 bytes of text for 26 of JSON, a cut at the limit leaves a little under half of it,
  // well above this quarter.
  EXPECT_GE(t.Categories[0].Query.size(), kMaxArchiveText / 4);  // escapes are longer than what they stand for
  EXPECT_LE(t.Categories[0].Query.size(), kMaxArchiveText);
  ASSERT_EQ(t.Categories[0].Images.size(), 1u);
  EXPECT_TRUE(t.Categories[0].Images[0].Oversized);
  EXPECT_TRUE(t.Categories[0].Images[0].Data.empty());
  ASSERT_EQ(t.History.size(), 1u);
  EXPECT_EQ(t.History[0].Text, "after");
  // The callback answers true to everything, so the error cannot come from its answer.
  EXPECT_THROW(checkTransfer(
                   t, [](std::string_view) { return true; }, nullptr),
               common::Error);

  // The stream and the bytes are read alike.
  std::string doc = encodeTransfer(decodeTransfer(cases[0].doc));
  std::istringstream in(doc);
  EXPECT_EQ(encodeTransfer(decodeTransfer(in)), doc);
}

}  // namespace
}  // namespace ondalux::catalog
