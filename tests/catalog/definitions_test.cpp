/*
 * Checks how category definitions are read from YAML and written back, without opening a catalog.
 * Most tests build a text with entry() and doc(), parse it, and compare either the resulting
 * categories or, through parseError(), the message of the refusal. Each entry carries one
 * maxDistance; the siglip flag says which of the two distances it is, and the parser fills in the
 * other. Limits are tested at the last accepted size and at the first refused one, and the last
 * test feeds written text back to the parser.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/definitions.h"
#include "common/error.h"
#include "common/util.h"

namespace ondalux::catalog {
namespace {

// Values go into the text as raw YAML, so the caller decides on quoting. That is how a case can
// pass a quoted number as the distance or a list as the name.
std::string entry(const std::string& name, const std::string& query, const std::string& distance) {
  return "  - name: " + name + "\n    query: " + query + "\n    maxDistance: " + distance + "\n";
}

std::string doc(const std::string& entries) { return "categories:\n" + entries; }

// The error text of parsing TEXT, or "" when it parses.
std::string parseError(const std::string& text, bool siglip = false) {
  // Only common::Error is caught, so any other exception, such as one straight from yaml-cpp,
  // fails the test. The parser has to turn library errors into its own type.
  try {
    parseDefinitions(text, siglip);
    return "";
  } catch (const common::Error& e) {
    return e.what();
  }
}

TEST(DefinitionsTest, DefaultsAreTheBuiltInThirtyFive) {
  // Rows follow the order of the built-in text, which is not sorted by distance: "events" with
  // 1.35 stands among entries with 1.32. The text gives the CLIP value, and the SigLIP column is
  // what the parser derives from it.
  struct Row {
    const char* name;
    const char* query;
    double clip, siglip;
  } want[] = {
      {"cats", "a photo of a cat, kitten, or feline", 1.25, 1.338},
      {"guitars", "a photo of a guitar, acoustic or electric guitar", 1.25, 1.338},
      {"motorbikes", "a photo of a motorcycle or motorbike", 1.25, 1.338},
      {"cars", "a photo of a car, automobile, or passenger vehicle", 1.25, 1.338},
      {"animals", "a photo of an animal, pet, or wildlife", 1.28, 1.356},
      {"boxing", "a photo of boxing, boxing match, boxing gloves, or kickboxing", 1.28, 1.356},
      {"instruments", "a photo of musical instruments, piano, drums, or synthesizer", 1.28, 1.356},
      {"electronics", "a photo of electronics, circuit board, or electronic components", 1.28, 1.356},
      {"books", "a photo of books, book covers, or bookshelves", 1.28, 1.356},
      {"tickets", "a photo of a ticket, event ticket, or admission pass", 1.28, 1.356},
      {"tattoos", "a photo of a tattoo or body art", 1.28, 1.356},
      {"food", "a photo of food, meal, or dish", 1.28, 1.356},
      {"portraits", "a portrait photo of a person, headshot, or face close-up", 1.28, 1.356},
      {"people", "a photo of a person, people, man, woman, or group", 1.28, 1.356},
      {"plants", "a photo of a plant, flower, tree, or vegetation", 1.30, 1.369},
      {"landscapes", "a landscape photo of nature, mountains, forest, or scenic view", 1.30, 1.369},
      {"architecture", "a photo of a building, architecture, or urban cityscape", 1.30, 1.369},
      {"furniture", "a photo of furniture, chair, table, or sofa", 1.30, 1.369},
      {"hairstyles", "a photo showing hairstyle, haircut, or hair styling", 1.30, 1.369},
      {"transport", "a photo of public transport, bus, train, or tram", 1.30, 1.369},
      {"cooking", "a photo of cooking, someone preparing food, or kitchen activity", 1.32, 1.382},
      {"sports", "a photo of sports, athletics, or physical exercise", 1.32, 1.382},
      {"restaurants", "a photo of a restaurant interior or restaurant menu", 1.32, 1.382},
      {"travel", "a travel photo of landmarks, tourist destination, or vacation", 1.32, 1.382},
      {"festivals", "a photo of a festival, outdoor music event, or concert crowd", 1.32, 1.382},
      {"events", "a photo of an event, party, celebration, or gathering", 1.35, 1.404},
      {"fashion", "a fashion photo, clothing, outfit, or style", 1.32, 1.382},
      {"art", "artwork, painting, drawing, or illustration", 1.32, 1.382},
      {"programming", "a screenshot of programming code or software code editor", 1.32, 1.382},
      {"golang", "a screenshot of Go programming language code or Golang", 1.32, 1.382},
      {"networking", "networking equipment, router, server rack, or network cables", 1.32, 1.382},
      {"datascience", "a chart, graph, data visualization, or analytics dashboard", 1.35, 1.404},
      {"hacking", "a screenshot of terminal, command line, or hacking interface", 1.35, 1.404},
      {"memes", "an internet meme, funny image with text, or humor", 1.38, 1.428},
      {"screenshots", "a screenshot of computer screen, phone interface, or app", 1.38, 1.428},
  };
  // The exact length also covers comments and spacing, which parsing drops, so any edit that
  // changes the size of the built-in text must update this number.
  EXPECT_EQ(kDefaultDefinitions.size(), 4651u);
  EXPECT_TRUE(kDefaultDefinitions.starts_with("#"));
  auto got = parseDefinitions(kDefaultDefinitions, false);
  // Stops here when the sizes differ, since the loop below uses the same index for both lists.
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Name, want[i].name) << i;
    EXPECT_EQ(got[i].Query, want[i].query) << i;
    EXPECT_EQ(got[i].CLIP, want[i].clip) << i;
    EXPECT_EQ(got[i].SigLIP, want[i].siglip) << i;
    EXPECT_TRUE(common::ValidID(got[i].ID));
    EXPECT_EQ(got[i].Count, 0);
    EXPECT_TRUE(got[i].Examples.empty());
  }
  // Ids are made while parsing, one per entry, and do not come from the text.
  EXPECT_NE(got[0].ID, got[1].ID);
}

TEST(DefinitionsTest, CompanionCutoffs) {
  // A CLIP distance close to a known one takes that one's SigLIP partner: 1.254 and 1.2549 give
  // 1.338 as 1.25 does, and 1.375 gives 1.428 as 1.38 does. Distances far from the known ones,
  // here 1.2 and 1.9, get 1.369, the partner of 1.3.
  struct Case {
    double clip, siglip;
  } cases[] = {
      {1.25, 1.338}, {1.254, 1.338}, {1.2549, 1.338}, {1.28, 1.356}, {1.3, 1.369}, {1.31, 1.369},
      {1.32, 1.382}, {1.35, 1.404},  {1.375, 1.428},  {1.38, 1.428}, {1.2, 1.369}, {1.9, 1.369},
  };
  for (const auto& c : cases) {
    // std::to_string writes six decimals, so 1.2549 becomes "1.254900" and reads back as the same
    // double. A case with more decimals would break the exact comparison below.
    auto got = parseDefinitions(doc(entry("x", "y", std::to_string(c.clip))), false);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].SigLIP, c.siglip) << c.clip;
    EXPECT_EQ(got[0].CLIP, c.clip);
  }
}

TEST(DefinitionsTest, SigLIPFlagReadsSigLIPDistances) {
  // There is no lookup in this direction: 1.338 is the partner of 1.25 in the defaults, yet CLIP
  // becomes 1.3 here, as it does for 1.5.
  auto got = parseDefinitions(doc(entry("cats", "cat", "1.338") + entry("dogs", "dog", "1.5")), true);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].CLIP, 1.3);
  EXPECT_EQ(got[0].SigLIP, 1.338);
  EXPECT_EQ(got[1].CLIP, 1.3);
  EXPECT_EQ(got[1].SigLIP, 1.5);
}

TEST(DefinitionsTest, EntriesAreTrimmedAndKeptInOrder) {
  // Quotes make YAML keep the outer blanks, so it is the parser that has to trim them, including
  // the tab and the no-break space. The last distance has a plus sign and an exponent and still
  // counts as a number.
  auto got = parseDefinitions(doc(entry("\"  beach \"", "'  sand and sea\t'", "1.3") + entry("CONSOLE", "x", "1.3") +
                                  entry("\"\u00a0caf\u00e9\"", "\"coffee\"", "+1.25e0")),
                              false);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Name, "beach");
  EXPECT_EQ(got[0].Query, "sand and sea");
  // This name merely begins like the Windows device name CON, so a check by prefix would refuse it
  // by mistake.
  EXPECT_EQ(got[1].Name, "CONSOLE");
  EXPECT_EQ(got[2].Name, "caf\u00e9");
  EXPECT_EQ(got[2].CLIP, 1.25);
}

TEST(DefinitionsTest, RefusedTexts) {
  // One entry more than the 500 allowed; SizeLimits shows that 500 still parse.
  std::string many;
  for (int i = 0; i < 501; ++i) many += entry("c" + std::to_string(i), "q", "1.3");
  // A bad name, query or distance gives the same message, which quotes the name as written, before
  // trimming: " Cats" keeps its blank. For a duplicate, the later entry is the one named. A
  // distance must be above 0 and at most 2, so 0, 2.5 and a missing one are all refused.
  struct Case {
    const char* why;
    std::string text;
    std::string message;  // exact, or a part of it when partial is set
    bool partial = false;
  } cases[] = {
      {"same name in other case", doc(entry("Cats", "a", "1.3") + entry("cats", "b", "1.3")),
       "invalid or duplicated category \"cats\""},
      {"duplicate named as written", doc(entry("cats", "a", "1.3") + entry("\" Cats\"", "b", "1.3")),
       "invalid or duplicated category \" Cats\""},
      {"uncategorized", doc(entry("Uncategorized", "a", "1.3")), "invalid or duplicated category \"Uncategorized\""},
      {"device name", doc(entry("NUL", "a", "1.3")), "invalid or duplicated category \"NUL\""},
      {"device name with suffix", doc(entry("lpt1.old", "a", "1.3")), "invalid or duplicated category \"lpt1.old\""},
      {"leading dot", doc(entry(".cache", "a", "1.3")), "invalid or duplicated category \".cache\""},
      {"trailing dot", doc(entry("photos.", "a", "1.3")), "invalid or duplicated category \"photos.\""},
      {"zero distance", doc(entry("cats", "a", "0")), "invalid or duplicated category \"cats\""},
      {"distance above 2", doc(entry("cats", "a", "2.5")), "invalid or duplicated category \"cats\""},
      {"missing distance", doc("  - name: cats\n    query: a\n"), "invalid or duplicated category \"cats\""},
      {"blank query", doc(entry("cats", "\"   \"", "1.3")), "invalid or duplicated category \"cats\""},
      {"query over 2048 bytes", doc(entry("cats", std::string(2049, 'q'), "1.3")),
       "invalid or duplicated category \"cats\""},
      {"empty list", "categories: []\n", "expected 1\u2013500 categories"},
      {"no list", "categories:\n", "expected 1\u2013500 categories"},
      {"501 entries", doc(many), "expected 1\u2013500 categories"},
      {"two documents", doc(entry("cats", "a", "1.3")) + "---\n" + doc(entry("dogs", "b", "1.3")),
       "expected one YAML document"},
      {"broken second document", doc(entry("cats", "a", "1.3")) + "---\n[unclosed\n", "expected one YAML document"},
      {"unknown entry key", doc(entry("cats", "a", "1.3") + "    color: red\n"), "unknown key \"color\"", true},
      {"unknown root key", doc(entry("cats", "a", "1.3")) + "version: 2\n", "unknown key \"version\"", true},
      {"repeated key", doc(entry("cats", "a", "1.3") + "    name: dogs\n"), "key \"name\" appears twice", true},
      {"quoted distance", doc(entry("cats", "a", "\"1.3\"")), "maxDistance must be a number", true},
      {"word distance", doc(entry("cats", "a", "close")), "maxDistance must be a number", true},
      {"list as name", doc(entry("[a, b]", "a", "1.3")), "name must be text", true},
      {"root is a list", "- name: cats\n", "mapping", true},
      {"malformed", "categories: [\n", "yaml-cpp", true},
  };
  for (const auto& c : cases) {
    std::string got = parseError(c.text);
    // Partial cases pin just the telling part of the message and leave the text around it open.
    if (c.partial) {
      EXPECT_NE(got.find(c.message), std::string::npos) << c.why << ": " << got;
    } else {
      EXPECT_EQ(got, c.message) << c.why;
    }
  }
  // A text without any content is refused as well; the wording is left open here.
  EXPECT_NE(parseError(""), "");
  EXPECT_NE(parseError("# only a comment\n"), "");
}

// Any file may be offered for import; its first line then comes back as a key, and the message
// must stay short and printable.
TEST(DefinitionsTest, UnknownKeysAreEchoedAsShortPrintableExcerpts) {
  struct Case {
    const char* why;
    std::string text;
    std::string key;  // as the message quotes it
  } cases[] = {
      {"log line", "2024-05-01 12:00:00 server started on port 8080 with options: verbose\n",
       "2024-05-01 12:00:00 server started on po\u2026"},
      {"forty characters", std::string(40, 'k') + ": 1\n", std::string(40, 'k')},
      {"characters, not bytes", "\u00e9" + std::string(80, '.') + ": 1\n", "\u00e9" + std::string(39, '.') + "\u2026"},
      {"controls",
       "a\x01"
       "b\x1b[31mc\x7f: 1\n",
       "a\ufffdb\ufffd[31mc\ufffd"},
      {"quotes stay escaped", "say \"hi\": 1\n", "say \\\"hi\\\""},
  };
  // Each key stands on the first line, hence the fixed position in the message. Quotes inside a
  // key are escaped so they cannot be taken for the ones around it.
  for (const auto& c : cases) EXPECT_EQ(parseError(c.text), "yaml: line 1: unknown key \"" + c.key + "\"") << c.why;
}

TEST(DefinitionsTest, SizeLimits) {
  std::string body = doc(entry("cats", "a", "1.3"));
  // Pads the text to the exact limit with a comment, which adds no entry. The 2 stands for the "#"
  // and the final line break.
  std::string exact = body + "#" + std::string(kMaxDefinitionBytes - body.size() - 2, 'x') + "\n";
  ASSERT_EQ(exact.size(), kMaxDefinitionBytes);
  EXPECT_EQ(parseError(exact), "");
  // A single extra blank is enough, since the limit applies to the bytes of the whole text and not
  // to its entries.
  EXPECT_EQ(parseError(exact + " "), "category YAML exceeds 512 KiB");

  std::string five;
  for (int i = 0; i < 500; ++i) five += entry("c" + std::to_string(i), "q", "1.3");
  EXPECT_EQ(parseDefinitions(doc(five), false).size(), 500u);

  // A name may have 120 bytes and a query 2048; one more of either is refused.
  EXPECT_EQ(parseError(doc(entry(std::string(120, 'n'), "a", "1.3"))), "");
  EXPECT_NE(parseError(doc(entry(std::string(121, 'n'), "a", "1.3"))), "");
  EXPECT_EQ(parseError(doc(entry("cats", std::string(2048, 'q'), "1.3"))), "");
}

TEST(DefinitionsTest, WrittenTextReadsBackTheSameValues) {
  std::vector<Category> cats;
  // Texts that YAML would read differently if they were written plainly: a comment, a null, a
  // boolean, a number, or a key with its colon. One holds characters that YAML 1.1 treats as line
  // breaks, such as U+2028 and U+0085, and control characters that must be escaped.
  const char* queries[] = {
      "plain words",
      "quotes \" and 'single' and back\\slash",
      "line one\nline two\ttabbed",
      "# not a comment: - also not a list",
      "null",
      "true",
      "1.5",
      "caf\u00e9 \u65e5\u672c \U0001f431 \u2028 sep \u0085 nel \ufeff bom \x7f del \x01",
      "trailing colon:",
  };
  // One distance per query, used by the same index, so both lists need the same length.
  // 0.30000000000000004 needs 17 digits, 1e-7 may be written with an exponent, and 2 and 1 have no
  // fraction.
  double distances[] = {1.25, 0.30000000000000004, 2, 1e-7, 1.999999999, 1.338, 1.404, 0.5, 1};
  for (size_t i = 0; i < std::size(queries); ++i) {
    Category c;
    c.ID = common::newID();
    c.Name = "name " + std::to_string(i) + (i == 1 ? " 'q' & #x" : "");
    c.Query = queries[i];
    c.CLIP = distances[i];
    // SigLIP takes the list from its end, so the first category gets 1.25 and 1. Apart from the
    // middle entry the two distances differ, and writing the wrong one would show.
    c.SigLIP = distances[std::size(distances) - 1 - i];
    cats.push_back(c);
  }
  for (bool siglip : {false, true}) {
    std::string text = writeDefinitions(cats, siglip);
    auto back = parseDefinitions(text, siglip);
    ASSERT_EQ(back.size(), cats.size()) << text;
    for (size_t i = 0; i < cats.size(); ++i) {
      EXPECT_EQ(back[i].Name, cats[i].Name);
      EXPECT_EQ(back[i].Query, cats[i].Query) << text;
      // The other distance is not in the text and is filled in by the parser, so it need not
      // match.
      EXPECT_EQ(siglip ? back[i].SigLIP : back[i].CLIP, siglip ? cats[i].SigLIP : cats[i].CLIP);
    }
  }
  // One key per line in the fixed order, and nothing else (no comments, no ids).
  std::string text = writeDefinitions(cats, false);
  const char* prefixes[] = {"  - name: \"", "    query: \"", "    maxDistance: "};
  // Starts after the first line break, so the loop sees just the entry lines, and line % 3 picks
  // the expected key.
  size_t line = 0, start = text.find('\n') + 1;
  EXPECT_EQ(text.substr(0, start), "categories:\n");
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1, ++line)
    EXPECT_TRUE(text.substr(start, end - start).starts_with(prefixes[line % 3])) << text.substr(start, end - start);
  // Nine categories give 27 lines. The query with a line break must be written in escaped form, or
  // it would add a line and shift the keys.
  EXPECT_EQ(line, 3 * cats.size());
  // An empty list can be written, but the parser refuses this text, as it expects at least one
  // category.
  EXPECT_EQ(writeDefinitions({}, true), "categories: []\n");
}

}  // namespace
}  // namespace ondalux::catalog
