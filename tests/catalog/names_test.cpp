/*
 * Checks the catalog's rules for names, text folding, quoting and categories through tables of
 * inputs and expected results. ValidateName and validCategory answer yes or no, while the
 * trimming, key, folding and quoting functions are compared by the exact text they return. None of
 * the checks needs a store.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "catalog/categories.h"
#include "catalog/names.h"

namespace ondalux::catalog {
namespace {

TEST(NamesTest, ValidateName) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"cats", true},
      {"CONSOLE", true},
      {"COM10x", true},
      {"Trips 2024", true},
      {"a.b", true},
      {"Café", true},
      {std::string(120, 'a'), true},
      {"", false},
      {std::string(121, 'a'), false},
      {[] {
         // The euro sign takes three bytes in UTF-8, so 41 of them make 123 bytes and fail: the
         // limit of 120 counts bytes, not characters.
         std::string s;
         for (int i = 0; i < 41; ++i) s += "\u20ac";
         return s;
       }(),
       false},  // 123 bytes
      {[] {
         std::string s;
         for (int i = 0; i < 40; ++i) s += "\u20ac";
         return s;
       }(),
       true},  // 120 bytes
      {".cache", false},
      {"photos.", false},
      {" beach", false},
      {"beach\t", false},
      {"beach\u00a0", false},
      {"\u3000beach", false},
      {"a\u2003b", true},  // inner white space is fine
      {"con", false},
      {"NUL", false},
      {"Com1", false},
      {"lpt1.old", false},
      {"LPT2.backup", false},
      {"COM\u00b9", false},
      {"lpt\u00b3.txt", false},
      {"COM0", true},
      {"AUXILIARY", true},
      {"a\x01"
       "b",
       false},
      {"a\x7f"
       "b",
       false},
      {"bad\xff", false},
      {"\xc0\xaf", false},  // overlong "/"
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateName(c.name), c.valid) << quote(c.name);
  // The forbidden character sits between two letters, so no rule about the ends of a name can be
  // what rejects it.
  for (char forbidden : std::string("<>:\"/\\|?*")) {
    std::string name = std::string("a") + forbidden + "b";
    EXPECT_FALSE(ValidateName(name)) << name;
  }
}

TEST(NamesTest, TrimKeyAndFold) {
  EXPECT_EQ(trimUnicodeSpace("\u00a0 \t beach house\u3000\n"), "beach house");
  EXPECT_EQ(trimUnicodeSpace(" \u2028 "), "");
  // Trimming drops the trailing space but keeps the invalid byte before it.
  EXPECT_EQ(trimUnicodeSpace("x\xff "), "x\xff");
  EXPECT_EQ(nameKey("Caf\u00c9 TRIPS"), "caf\u00e9 trips");
  // Simple mapping, code point by code point: a capital sigma never becomes a final sigma.
  EXPECT_EQ(nameKey("\u03a3\u0391\u03a3"), "\u03c3\u03b1\u03c3");
  // Unlike the one-to-one mapping of nameKey, this folding may lengthen the text: the sharp s
  // becomes two letters.
  EXPECT_EQ(caseFold("Stra\u00dfe"), "strasse");
  EXPECT_EQ(quote("a\"b\\c\nd\x01\xff\u00e9"), "\"a\\\"b\\\\c\\nd\\x01\\xff\u00e9\"");
}

TEST(NamesTest, ValidCategory) {
  std::string q2048(2048, 'q'), q2049(2049, 'q');
  struct Case {
    std::string name, query;
    double clip, siglip;
    bool valid;
  } cases[] = {
      {"cats", "a cat", 1.25, 1.338, true},
      {"cats", q2048, 2, 2, true},
      {"cats", q2049, 1.25, 1.338, false},
      {"cats", "", 1.25, 1.338, false},
      {"cats", "bad \xff text", 1.25, 1.338, false},
      {"Uncategorized", "x", 1.25, 1.338, false},
      {"UNCATEGORIZED", "x", 1.25, 1.338, false},
      {"uncategorized photos", "x", 1.25, 1.338, true},
      {"NUL", "x", 1.25, 1.338, false},
      {"cats", "x", 0, 1.338, false},
      {"cats", "x", 1.25, 0, false},
      {"cats", "x", 2.5, 1.338, false},
      {"cats", "x", 1.25, 2.0000001, false},
      {"cats", "x", NAN, 1.338, false},
      {"cats", "x", 1e-9, 1e-9, true},
  };
  // For both cutoffs zero is out and 2 is in: 2.0000001 and 2.5 fail, as does NaN, while 1e-9
  // passes.
  for (const auto& c : cases)
    EXPECT_EQ(validCategory(c.name, c.query, c.clip, c.siglip), c.valid)
        << c.name << " " << c.query.size() << " " << c.clip;
}

}  // namespace
}  // namespace ondalux::catalog
