/*
 * Checks the tag store through its database: tags are written per photo and source, then read back
 * as tags, summaries, facets and text searches. Text goes in with read() and comes out with
 * found(), which runs an "ocr" search, so the pair covers storing, indexing and querying at once.
 * Writing a source again replaces what that source wrote before, and the searchable text follows.
 * Some tests go around the store with SQL, to damage a row, delete photos or work out the expected
 * answer independently. The query rules are tested on phraseQuery alone and again through
 * SearchText.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "catalog/tags.h"
#include "catalog_fixture.h"

namespace ondalux::catalog {
namespace {

using Tags = std::vector<Tag>;

class TagStoreTest : public CatalogTest {
protected:
  // A limit of 0 asks for the store's default page of 60 matches, so found() returns at most the
  // first 60 ids.
  Filter page(int64_t limit = 0, int64_t offset = 0) {
    Filter f;
    f.Limit = limit;
    f.Offset = offset;
    return f;
  }
  // The whole "text" source becomes this one tag, so a second read of a photo drops the body of
  // the first.
  void read(const std::string& id, const std::string& body) {
    store->ReplaceTags(ctx, id, "text", "r", {{"text detected", "text", 0.9, body, {}}});
  }
  std::vector<std::string> found(const std::string& query) {
    std::vector<std::string> ids;
    for (const auto& m : store->SearchText(ctx, query, "ocr", page()).Matches) ids.push_back(m.ID);
    return ids;
  }
};

TEST_F(TagStoreTest, ReplaceKeepsOtherSourcesAndRecordsTheRevision) {
  std::string id = addPhoto();
  store->ReplaceTags(ctx, id, "face", "r1",
                     {{"face", "ignored", 0.8, "", {0.1, 0.2, 0.3, 0.4}}, {"has face", "", 0.8, "", {}}});
  store->ReplaceTags(ctx, id, "classification", "r2", {{"beach", "", 0.3, "", {}}, {"ocean", "", 0.3, "", {}}});
  // An empty list removes both face tags but still records r3. A photo examined without a result
  // thus differs from one that was not examined, whose revision is the empty string.
  store->ReplaceTags(ctx, id, "face", "r3", {});

  Tags tags = store->Tags(ctx, id);
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0].Name, "beach");  // equal confidence: by name
  EXPECT_EQ(tags[1].Name, "ocean");
  EXPECT_EQ(tags[0].Source, "classification");
  EXPECT_EQ(store->TagRevision(ctx, id, "face"), "r3");
  EXPECT_EQ(store->TagRevision(ctx, id, "text"), "");
  EXPECT_EQ(store->TagRevision(ctx, "nobody", "face"), "");
}

TEST_F(TagStoreTest, BoxesRoundTripAndTheJSONLeavesOutEmptyFields) {
  std::string id = addPhoto();
  // The box numbers are powers of two, held exactly in binary, so the stored text can be compared
  // digit by digit. The tag's own source is empty; the "face" in the JSON comes from the call's
  // argument.
  store->ReplaceTags(ctx, id, "face", "r", {{"face", "", 0.9, "", {0.125, 0.25, 0.5, 0.0625}}});
  EXPECT_EQ(text("SELECT box FROM tags"), "[0.125,0.25,0.5,0.0625]");
  Tags tags = store->Tags(ctx, id);
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(nlohmann::ordered_json(tags[0]).dump(),
            R"({"name":"face","source":"face","confidence":0.9,"box":[0.125,0.25,0.5,0.0625]})");
  store->ReplaceTags(ctx, id, "classification", "r", {{"sign", "", 0.5, "", {}}});
  // A tag without a box stores the JSON text null, not an SQL NULL.
  EXPECT_EQ(count("SELECT count(*) FROM tags WHERE box = 'null'"), 1);

  // A box cut off in mid-array makes the whole read throw, rather than return the tag without its
  // box.
  store->withDB([&](SQLite::Database& db) { db.exec("UPDATE tags SET box = '[1,' WHERE name = 'face'"); });
  EXPECT_THROW(store->Tags(ctx, id), common::Error);
}

TEST_F(TagStoreTest, SummaryAndFacetsCountPhotosWithoutTheFaceBoxes) {
  std::string a = addPhoto("a.jpg"), b = addPhoto("b.jpg"), c = addPhoto("c.jpg");
  Tags twoFaces = {{"face", "", 0.9, "", {0, 0, 0.1, 0.1}},
                   {"face", "", 0.7, "", {0.5, 0.5, 0.1, 0.1}},
                   {"has 2 faces", "", 0.8, "", {}}};
  store->ReplaceTags(ctx, a, "face", "r", twoFaces);
  store->ReplaceTags(ctx, b, "face", "r", {{"face", "", 0.6, "", {0, 0, 0.2, 0.2}}, {"has face", "", 0.6, "", {}}});
  store->ReplaceTags(ctx, a, "classification", "r", {{"Beach", "", 0.4, "", {}}});
  store->ReplaceTags(ctx, b, "classification", "r", {{"beach", "", 0.2, "", {}}});
  store->ReplaceTags(ctx, c, "classification", "r", {{"beach", "", 0.4, "", {}}});

  std::vector<std::string> summary;
  // Photo b has beach at 0.2 and c at 0.4, so it counts 2 with a mean of 0.3, printed as 30.
  // Adding 0.5 before the cast rounds to the nearest percent and absorbs floating-point error in
  // the mean.
  for (const auto& s : store->TagSummary(ctx))
    summary.push_back(s.Name + "/" + s.Source + "/" + std::to_string(s.Count) + "/" +
                      std::to_string(static_cast<int>(s.Confidence * 100 + 0.5)));
  // Higher counts come first and equal counts go by name; Beach and beach stay separate names.
  EXPECT_EQ(summary, (std::vector<std::string>{"beach/classification/2/30", "Beach/classification/1/40",
                                               "has 2 faces/face/1/80", "has face/face/1/60"}));

  std::vector<std::string> facets;
  for (const auto& f : store->TagFacets(ctx, false, "", Filter{}))
    facets.push_back(f.Name + "=" + std::to_string(f.Count));
  EXPECT_EQ(facets, (std::vector<std::string>{"beach=2", "Beach=1", "has 2 faces=1", "has face=1"}));

  // The query narrows names without case; a chosen tag in the filter does not narrow the facets.
  Filter chosen;
  // Just b has this tag, so "has 2 faces", which belongs to a, could not appear below if the
  // choice narrowed the facets.
  chosen.Tags = {"has face"};
  facets.clear();
  for (const auto& f : store->TagFacets(ctx, false, " FACE", chosen)) facets.push_back(f.Name);
  EXPECT_EQ(facets, (std::vector<std::string>{"has 2 faces", "has face"}));

  // Passing true leaves out photos without a category, so nothing remains to count.
  store->withDB([&](SQLite::Database& db) { db.exec("UPDATE photos SET category_id = NULL"); });
  EXPECT_TRUE(store->TagFacets(ctx, true, "", Filter{}).empty());

  // Photo c has no face tags and is missing here; an empty source list asks for all sources and
  // brings it back.
  auto faces = store->TagPhotos(ctx, {"face"});
  EXPECT_EQ(faces.size(), 2u);
  EXPECT_EQ(faces[a].size(), 2u);  // "face" once, "has 2 faces"
  EXPECT_EQ(store->TagPhotos(ctx, {}).size(), 3u);
}

TEST_F(TagStoreTest, TextDocumentFollowsTheTextTags) {
  std::string id = addPhoto();
  // Bodies are trimmed and blank ones dropped, so the second tag adds neither text nor a separator
  // to the document.
  store->ReplaceTags(ctx, id, "text", "r",
                     {{"text detected", "", 0.9, "  hello world \n", {}}, {"x", "", 1, "  ", {}}});
  EXPECT_EQ(text("SELECT body FROM ocr_documents"), "hello world");
  EXPECT_EQ(found("hello world"), std::vector<std::string>{id});

  read(id, "goodbye moon");
  EXPECT_TRUE(found("hello world").empty());
  EXPECT_EQ(found("moon"), std::vector<std::string>{id});

  // A blank body leaves no document row at all, not an empty one.
  read(id, "   ");
  EXPECT_EQ(count("SELECT count(*) FROM ocr_documents"), 0);
  EXPECT_TRUE(found("moon").empty());

  read(id, "receipt 4711");
  // The photo goes by plain SQL, without a store call, and its text must still stop matching.
  store->withDB([&](SQLite::Database& db) { db.exec("DELETE FROM photos"); });
  EXPECT_TRUE(found("4711").empty());
}

TEST_F(TagStoreTest, ClearTagsEmptiesEverything) {
  std::string id = addPhoto();
  read(id, "some words");
  // An empty run writes a revision but no tag, so clearing has to remove more than tag rows. The
  // three counts below are added; a sum of 0 means each is 0.
  store->ReplaceTags(ctx, id, "face", "r", {});
  store->ClearTags(ctx);
  EXPECT_EQ(count("SELECT (SELECT count(*) FROM tags) + (SELECT count(*) FROM tagged) +"
                  " (SELECT count(*) FROM ocr_documents)"),
            0);
  EXPECT_TRUE(found("words").empty());
}

TEST(PhraseQuery, WordsBecomeOneQuotedPhrase) {
  // Punctuation ends a word, and NEAR inside the quotes is an ordinary word to the index. The byte
  // 0xFF is not valid UTF-8 and separates as well, giving "a b". That literal is written in two
  // pieces because b is a hex digit and would be read as part of the escape.
  struct Case {
    std::string query, want;
  } cases[] = {
      {"hello, world!", R"("hello world")"},
      {R"(say "hi")", R"("say hi")"},
      {"rec* NEAR(a b) -x", R"("rec NEAR a b x")"},
      {"(unbalanced \"quote", R"("unbalanced quote")"},
      {"caf\xc3\xa9 na\xcc\x88ive", "\"caf\xc3\xa9 na\xcc\x88ive\""},  // marks stay inside words
      {"\xcc\x88x", "\"x\""},                                          // but never start one
      {"a\xff"
       "b",
       R"("a b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(phraseQuery(c.query), c.want) << c.query;
}

TEST_F(TagStoreTest, TextSearchMessages) {
  std::string words24, words25;
  // These 24 words take 86 characters, and 90 with the 25th, far below the length limit of 512, so
  // words25 can fail on its word count alone.
  for (int i = 0; i < 24; ++i) words24 += "w" + std::to_string(i) + " ";
  words25 = words24 + "last";
  // An empty message means the search goes through. Blank queries share the message for overlong
  // ones, and a query without words shares the one for more than 24. File name searches have no
  // such word rule: a lone quote mark is accepted.
  struct Case {
    std::string query, mode, message;
  } cases[] = {
      {"", "ocr", kTextSearchTooLong},
      {"   ", "filename", kTextSearchTooLong},
      {std::string(513, 'a'), "ocr", kTextSearchTooLong},
      {std::string(512, 'a'), "ocr", ""},
      {"?!.,\"", "ocr", kPhraseWords},
      {words25, "ocr", kPhraseWords},
      {words24, "ocr", ""},
      {"x", "regex", kUnknownTextMode},
      {"\"", "filename", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(errorOf([&] { store->SearchText(ctx, c.query, c.mode, page()); }), c.message) << c.query;
}

TEST_F(TagStoreTest, QuerySyntaxNeverReachesTheIndex) {
  std::string a = addPhoto("a.jpg"), b = addPhoto("b.jpg");
  read(a, "Total: 12.50\nreceipt NEAR station");
  read(b, "receipts and stations");
  // The minus in -receipt is dropped, so it finds a instead of excluding it. NEAR(receipt station)
  // becomes a phrase whose word order occurs in neither text. The index splits 12.50 at the dot,
  // so "total 12 50" matches.
  struct Case {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"\"receipt\" OR \"receipts\"", {}},  // one phrase of four words, not an OR
      {"receipt*", {a}},                    // no prefix query
      {"NEAR(receipt station)", {}},
      {"receipt NEAR station", {a}},
      {"-receipt", {a}},
      {"(total", {a}},
      {"total 12 50", {a}},
      {"\"receipts", {b}},
  };
  for (const auto& c : cases) EXPECT_EQ(found(c.query), c.want) << c.query;
}

TEST_F(TagStoreTest, PagesSnippetsAndFileNames) {
  std::vector<std::string> ids;
  for (int i = 0; i < 120; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "img_%04d.JPG", i);
    ids.push_back(addPhoto(name));
    read(ids.back(), "alpha beta gamma " + std::to_string(i));
  }
  // A limit of 101 falls back to 60 like 0 does; it is not cut to 100. A negative offset reads
  // from the start, and 50 from offset 100 leaves 20 of the 120.
  struct Case {
    int64_t limit, offset;
    size_t want;
  } cases[] = {{0, 0, 60}, {101, 0, 60}, {100, 0, 100}, {100, -5, 100}, {50, 100, 20}};
  for (const auto& c : cases) {
    TextPage p = store->SearchText(ctx, "beta", "ocr", page(c.limit, c.offset));
    EXPECT_EQ(p.Matches.size(), c.want) << c.limit << " " << c.offset;
    EXPECT_EQ(p.Total, 120);
    EXPECT_EQ(p.OCR, 120);
  }
  // Phrases match whole words, so this finds photo 7 but not 70 to 79.
  TextPage p = store->SearchText(ctx, "gamma 7", "ocr", page());
  ASSERT_EQ(p.Total, 1);
  EXPECT_EQ(p.Matches[0].Snippet, "alpha beta gamma 7");
  EXPECT_EQ(p.Matches[0].Name, "img_0007.JPG");

  // File name searches ignore case and match part of a name, here img_0000 to img_0009. OCR stays
  // 0 although 120 documents exist.
  TextPage names = store->SearchText(ctx, "IMG_000", "filename", page());
  ASSERT_EQ(names.Total, 10);
  EXPECT_EQ(names.OCR, 0);
  EXPECT_EQ(names.Matches[0].Name, "img_0000.JPG");
  EXPECT_EQ(names.Matches[0].Snippet, "");
  EXPECT_EQ(nlohmann::ordered_json(store->SearchText(ctx, "nothing", "filename", page())).dump(),
            R"({"matches":[],"total":0,"ocr":0})");
}

// The unfiltered search ranks matches itself; its pages must be those of ranking in SQL by
// `rank, p.id`, ties and all. Documents vary in length and repetitions, some are rewritten or
// removed (gaps in the document ids), and the word counts straddle the one-by-one lookups.
TEST_F(TagStoreTest, RankedPagesEqualRankingBySQL) {
  // The standard fixes this generator's sequence, and plain % avoids library distributions that
  // differ by platform, so each run builds the same documents.
  std::mt19937 rng(11);
  std::vector<std::string> ids;
  for (int i = 0; i < 2600; ++i) {
    ids.push_back(addPhoto("p" + std::to_string(i) + ".jpg"));
    std::string body;
    int length = 3 + static_cast<int>(rng() % 9);
    for (int w = 0; w < length; ++w) {
      unsigned r = rng() % 100;
      body += r < 30 ? "common " : r < 33 ? "rare " : r < 40 ? "two words " : "w" + std::to_string(rng() % 50) + " ";
    }
    if (i % 7 == 0) body += "\ncommon";
    read(ids.back(), body);
  }
  // This makes 200 identical documents, which rank equal and leave the order to the id. The next
  // line then takes the text from some photos, number 39 among them, which was rewritten here.
  for (size_t i = 0; i < ids.size(); i += 13) read(ids[i], "common rewritten");
  for (size_t i = 5; i < ids.size(); i += 17) store->ReplaceTags(ctx, ids[i], "text", "r", {});
  store->withDB([&](SQLite::Database& db) { db.exec("DELETE FROM photos WHERE name = 'p9.jpg'"); });

  // The SQL takes the limit as given, while SearchText turns an unsuitable one into 60, so the
  // cases keep their limits within 1 to 100.
  auto reference = [&](const std::string& phrase, int64_t limit, int64_t offset) {
    return store->withDB([&](SQLite::Database& db) {
      auto st = statement(db,
                          "SELECT p.id, snippet(ocr_index, 0, '', '', ' \u2026 ', 24) FROM photos p"
                          " JOIN ocr_documents d ON d.photo_id = p.id JOIN ocr_index ON ocr_index.rowid = d.id"
                          " WHERE ocr_index MATCH ? ORDER BY ocr_index.rank, p.id LIMIT ? OFFSET ?",
                          phrase, limit, offset);
      std::vector<std::pair<std::string, std::string>> out;
      while (st.executeStep()) out.emplace_back(st.getColumn(0).getString(), st.getColumn(1).getString());
      return out;
    });
  };
  struct Case {
    std::string query;
    int64_t limit, offset;
  } cases[] = {{"common", 100, 0}, {"Common", 60, 1500},  {"common", 100, 2150},   {"rare", 100, 0},
               {"rare", 7, 3},     {"two words", 100, 0}, {"two words", 100, 900}, {"w3", 60, 0},
               {"w3 w4", 60, 0},   {"rewritten", 100, 0}, {"common", 50, 100000}};
  for (const auto& c : cases) {
    TextPage got = store->SearchText(ctx, c.query, "ocr", page(c.limit, c.offset));
    auto want = reference(phraseQuery(c.query), c.limit, c.offset);
    std::vector<std::pair<std::string, std::string>> have;
    for (const auto& m : got.Matches) have.emplace_back(m.ID, m.Snippet);
    EXPECT_EQ(have, want) << c.query << " " << c.offset;
    // The phrase can be pasted into the SQL because these queries hold no single quote. Total is
    // the full match count even at offset 100000, where the page is empty.
    EXPECT_EQ(got.Total, count("SELECT count(*) FROM ocr_index WHERE ocr_index MATCH '" + phraseQuery(c.query) + "'"))
        << c.query;
    EXPECT_EQ(got.OCR, count("SELECT count(*) FROM ocr_documents"));
  }
  // Checks the generated data, not the store: a changed generator that made "common" rarer would
  // fail here instead of quietly shrinking the large case.
  EXPECT_GT(count("SELECT count(*) FROM ocr_index WHERE ocr_index MATCH 'common'"), 1024);
}

}  // namespace
}  // namespace ondalux::catalog
