/*
 * Checks the transfer document from both sides: the path functions decide which relative names may
 * be looked up and how a path reads below a parent, while encodeTransfer and decodeTransfer turn a
 * Transfer into JSON text and back. The format test compares exact text, so a changed key order or
 * a newly written empty field fails here.
 */
#include "catalog/transfer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ondalux::catalog {
namespace {

TEST(TransferPaths, OnlyPathsThatStayBelowTheParentAreLookedUp) {
  // Dots count only as a whole path component: "..a/b..c.jpg" passes although it contains "..",
  // while "trip/.." fails because its last component is exactly "..". A backslash is refused
  // outright.
  const std::pair<std::string, bool> cases[] = {
      {"a.jpg", true},          {"trip/day 1/a.jpg", true},
      {"..a/b..c.jpg", true},   {"", false},
      {"/etc/a.jpg", false},    {"../a.jpg", false},
      {"trip/../a.jpg", false}, {"trip/..", false},
      {"trip\\a.jpg", false},   {"..", false},
  };
  for (const auto& [relative, allowed] : cases) EXPECT_EQ(lookupAllowed(relative), allowed) << relative;
}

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
  Transfer t;
  TransferCategory c;
  c.ID = "c1";
  c.Name = "Cars";
  c.Query = "cars";
  c.CLIP = 1.25;
  c.SigLIP = 1.5;
  c.Count = 2;
  // The length is given because the first byte is NUL, where a plain C string would end. The bytes
  // 00 ff 10 become "AP8Q".
  c.Images.push_back(TransferExample{"a.jpg", std::string("\x00\xff\x10", 3)});
  t.Categories.push_back(c);
  // push_back copied c, so it can be reused. Without pictures the second category loses its
  // "images" key, whereas the empty "examples" is still written as null.
  c.Images.clear();
  c.ID = "c2";
  t.Categories.push_back(c);
  TransferPhoto p;
  p.ID = "p1";
  p.Name = "a.jpg";
  p.Processed = 7;
  t.Photos.push_back(p);
  // The first photo had these fields empty and its "relative", "sha256" and "category" keys are
  // left out; "manual" is written even when false.
  p.Relative = "x/b.jpg";
  p.SHA256 = "ab";
  p.Category = "c1";
  p.Manual = true;
  t.Photos.push_back(p);
  t.Albums.push_back(TransferAlbum{"Trip", {"p1"}});
  t.History.push_back(Query{"h", "red", 3});
  std::string text = encodeTransfer(t);
  EXPECT_EQ(
      text,
      R"({"schema":1,"categories":[{"id":"c1","name":"Cars","query":"cars","clip":1.25,"siglip":1.5,"count":2,)"
      R"("examples":null,"images":[{"name":"a.jpg","data":"AP8Q"}]},{"id":"c2","name":"Cars","query":"cars",)"
      R"("clip":1.25,"siglip":1.5,"count":2,"examples":null}],"photos":[{"id":"p1","name":"a.jpg","manual":false,)"
      R"("processed":7},{"id":"p1","name":"a.jpg","relative":"x/b.jpg","sha256":"ab","category":"c1",)"
      R"("manual":true,"processed":7}],"albums":[{"name":"Trip","photos":["p1"]}],)"
      R"("history":[{"id":"h","text":"red","at":3}]})");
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
  // In order: padding missing, padding too short, a lone character whose six bits cannot fill a
  // byte, data after the padding, and a character outside the alphabet.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9v!"}) {
    std::string doc =
        R"({"schema":1,"categories":[{"images":[{"name":"a.jpg","data":")" + std::string(bad) + R"("}]}]})";
    EXPECT_THROW(decodeTransfer(doc), common::Error) << bad;
  }
}

}  // namespace
}  // namespace ondalux::catalog
