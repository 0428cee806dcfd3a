/*
 * Stores the tags of photos by source, summarises them, and searches recognised text and file
 * names. ReplaceTags is the way in: it rewrites one photo's tags of one source together with their
 * revision, and for the source "text" also the photo's document in ocr_documents, which the text
 * search reads through the FTS5 index ocr_index. SearchText turns the query into a quoted phrase
 * and then either lets SQLite filter, rank and page, or, when no filter is set, ranks in memory.
 * Both ways must give the same order: score first, then photo id.
 */
#include "catalog/tags.h"

#include <utf8proc.h>

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "catalog/names.h"
#include "catalog/sql.h"
#include "common/error.h"
#include "common/utf8.h"
#include "common/util.h"

namespace ondalux::catalog {

using common::Error;
using json = nlohmann::ordered_json;

// The text and box keys are left out when empty, so a reader must treat them as optional.
void to_json(json& j, const Tag& t) {
  j = json{{"name", t.Name}, {"source", t.Source}, {"confidence", t.Confidence}};
  if (!t.Text.empty()) j["text"] = t.Text;
  if (!t.Box.empty()) j["box"] = t.Box;
}

void to_json(json& j, const TagSummary& s) {
  j = json{{"name", s.Name}, {"source", s.Source}, {"count", s.Count}, {"confidence", s.Confidence}};
}

void to_json(json& j, const TagFacet& f) { j = json{{"name", f.Name}, {"count", f.Count}}; }

void to_json(json& j, const TextMatch& m) { j = json{{"id", m.ID}, {"name", m.Name}, {"snippet", m.Snippet}}; }

// The matches start as an empty array, so a page without any is written as [] and not as null.
void to_json(json& j, const TextPage& p) {
  j = json{{"matches", json::array()}, {"total", p.Total}, {"ocr", p.OCR}};
  for (const auto& m : p.Matches) j["matches"].push_back(m);
}

namespace {

// The individual face boxes: summaries and facets count "has face" instead.
constexpr const char* kNotFaceBox = "NOT (t.source = 'face' AND t.name = 'face')";

// How a character acts in a phrase: Start may begin or extend a word, Continue only extends one,
// and Other ends it.
enum class CharClass { Other, Start, Continue };

// Combining marks are Continue, so a letter followed by a separate accent stays one word.
CharClass classify(utf8proc_int32_t cp) {
  if (letterOrDigit(static_cast<char32_t>(cp))) return CharClass::Start;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
      return CharClass::Continue;
    default:
      return CharClass::Other;
  }
}

// An empty box is stored as the JSON text null, which parseBox reads back as an empty vector.
std::string boxJSON(const std::vector<double>& box) { return box.empty() ? "null" : json(box).dump(); }

// A stored box is JSON null or an array of numbers; anything else is a damaged row.
std::vector<double> parseBox(const std::string& text) {
  // With exceptions off, malformed text gives a discarded value, which is neither null nor an
  // array and so ends in the error below.
  json j = json::parse(text, nullptr, false);
  if (j.is_null()) return {};
  if (!j.is_array()) throw common::Error("invalid tag box");
  std::vector<double> box;
  for (const auto& v : j) {
    if (!v.is_number()) throw common::Error("invalid tag box");
    box.push_back(v.get<double>());
  }
  return box;
}

// Runs F inside one read-only transaction so that its several counts and the page agree.
template <class F>
auto readTransaction(SQLite::Database& db, F&& f) {
  // In SQLite the first read after BEGIN fixes the snapshot that the later reads of the
  // transaction share.
  db.exec("BEGIN");
  try {
    auto out = f();
    db.exec("COMMIT");
    return out;
  } catch (...) {
    // tryExec reports a failed rollback by its return code, so the exception that led here is the
    // one passed on.
    db.tryExec("ROLLBACK");
    throw;
  }
}

}  // namespace

// Reduces free text to words and returns them as one quoted FTS5 phrase: red-car, 7! becomes "red
// car 7". Only letters, digits and marks get through, so quotes, stars and other query syntax
// cannot reach MATCH, and a word such as OR inside the quotes is plain text. Throws when no word
// is left or there are more than kMaxPhraseWords.
std::string phraseQuery(const std::string& query) {
  std::vector<std::string> words;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    // A moved-from string has an unspecified value, so it is cleared before the next word is
    // collected.
    word.clear();
  };
  // Runs until one word beyond the limit is found, which is enough for the check after the loop to
  // refuse the query without reading the rest.
  for (size_t i = 0; i < query.size() && words.size() <= kMaxPhraseWords;) {
    const auto [cp, n] = common::decodeUTF8At(query, i);
    if (n == 0) {
      // A byte that is not UTF-8 separates words like punctuation does.
      flush();
      ++i;
      continue;
    }
    CharClass c = classify(static_cast<utf8proc_int32_t>(cp));
    // A mark with no word before it falls to the else branch and is dropped.
    if (c == CharClass::Start || (c == CharClass::Continue && !word.empty())) word.append(query, i, n);
    else flush();
    i += n;
  }
  flush();
  if (words.empty() || words.size() > kMaxPhraseWords) throw Error(kPhraseWords);
  std::string out = "\"";
  for (size_t i = 0; i < words.size(); ++i) out += (i ? " " : "") + words[i];
  return out + "\"";
}

// The photo's tags, most confident first and equal ones by name. One damaged box makes the whole
// call throw.
std::vector<Tag> TagStore::Tags(const Context& ctx, const std::string& photoID) {
  return conn_.withDB(ctx, [&](SQLite::Database& db) {
    auto st = statement(db,
                        "SELECT name, source, confidence, text, box FROM tags WHERE photo_id = ?"
                        " ORDER BY confidence DESC, name ASC",
                        photoID);
    std::vector<Tag> out;
    while (st.executeStep()) {
      Tag t{st.getColumn("name").getString(), st.getColumn("source").getString(),
            st.getColumn("confidence").getDouble(), st.getColumn("text").getString(),
            parseBox(st.getColumn("box").getString())};
      out.push_back(std::move(t));
    }
    return out;
  });
}

// Counts photos but averages over tag rows. If one photo has "dog" twice from a source, at 0.9 and
// 0.7, and another has it once at 0.5, the count is 2 and the confidence (0.9 + 0.7 + 0.5) / 3 =
// 0.7.
std::vector<TagSummary> TagStore::TagSummary(const Context& ctx) {
  return conn_.withDB(ctx, [&](SQLite::Database& db) {
    SQLite::Statement st(
        db, std::string("SELECT t.name, t.source, count(DISTINCT t.photo_id) AS photos, avg(t.confidence) AS confidence"
                        " FROM tags t WHERE ") +
                kNotFaceBox + " GROUP BY t.name, t.source ORDER BY 3 DESC, t.name, t.source");
    // Qualified because inside the class the plain name TagSummary means this method.
    std::vector<catalog::TagSummary> out;
    while (st.executeStep())
      out.push_back({st.getColumn("name").getString(), st.getColumn("source").getString(),
                     st.getColumn("photos").getInt64(), st.getColumn("confidence").getDouble()});
    return out;
  });
}

// The distinct name and source pairs of each photo, keyed by photo id; count and confidence are
// left at 0. An empty source list means all sources, and photos without a matching tag have no
// entry.
std::map<std::string, std::vector<TagSummary>> TagStore::TagPhotos(const Context& ctx,
                                                                   const std::vector<std::string>& sources) {
  return conn_.withDB(ctx, [&](SQLite::Database& db) {
    std::string sql = "SELECT DISTINCT photo_id, name, source FROM tags";
    if (!sources.empty()) {
      // One placeholder per source: three sources give IN (?,?,?), bound from index 1.
      sql += " WHERE source IN (?";
      for (size_t i = 1; i < sources.size(); ++i) sql += ",?";
      sql += ")";
    }
    SQLite::Statement st(db, sql);
    for (size_t i = 0; i < sources.size(); ++i) st.bind(static_cast<int>(i + 1), sources[i]);
    std::map<std::string, std::vector<catalog::TagSummary>> out;
    while (st.executeStep())
      out[st.getColumn("photo_id").getString()].push_back(
          {st.getColumn("name").getString(), st.getColumn("source").getString(), 0, 0});
    return out;
  });
}

// Gives an empty string when the photo has no row for this source, so a revision stored as empty
// looks the same as none.
std::string TagStore::TagRevision(const Context& ctx, const std::string& photoID, const std::string& source) {
  return conn_.withDB(ctx, [&](SQLite::Database& db) {
    auto st = statement(db, "SELECT revision FROM tagged WHERE photo_id = ? AND source = ?", photoID, source);
    return st.executeStep() ? st.getColumn("revision").getString() : std::string();
  });
}

namespace {

// Joins the trimmed, non-blank tag texts with newlines into the photo's single document, in the
// order of the tags. Runs inside the caller's transaction.
void replaceOCR(SQLite::Database& db, const std::string& photoID, const std::vector<Tag>& tags) {
  std::string body;
  for (const auto& t : tags) {
    std::string_view text = common::trimSpace(t.Text);
    if (text.empty()) continue;
    if (!body.empty()) body += '\n';
    body += text;
  }
  // No text means no row, so the count of ocr_documents is the number of photos with recognised
  // text.
  if (body.empty()) {
    statement(db, "DELETE FROM ocr_documents WHERE photo_id = ?", photoID).exec();
    return;
  }
  // The upsert updates the row in place and so keeps its id, the key that joins it to ocr_index.
  statement(db,
            "INSERT INTO ocr_documents(photo_id, body) VALUES(?, ?)"
            " ON CONFLICT(photo_id) DO UPDATE SET body = excluded.body",
            photoID, body)
      .exec();
}

// FTS5's bm25 for a query of one phrase, with the same operations in the same order, so that
// the value is equal to the bit to what `rank` gives.
double phraseScore(double hits, double tokens, int64_t rows, int64_t matching, double averageTokens) {
  const double k1 = 1.2;
  const double b = 0.75;
  // The logarithm is zero or less once half of the rows match: 5 of 10 gives log(5.5 / 5.5) = 0.
  // The small positive floor keeps hits and length significant for such common phrases.
  double idf = std::log((rows - matching + 0.5) / (matching + 0.5));
  if (idf <= 0.0) idf = 1e-6;
  double score = 0.0;
  // For a document of average length the length factor is 1, so 2 hits give 2 * 2.2 / (2 + 1.2) =
  // 1.375 times idf. Simplifying the arithmetic could change the last bits and with them which
  // documents tie.
  score += idf * ((hits * (k1 + 1.0)) / (hits + k1 * (1 - b + b * tokens / averageTokens)));
  // Negated so that better matches have smaller scores and an ascending sort puts them first.
  return -1.0 * score;
}

// One match while the page is chosen. Doc is both the rowid in ocr_index and the id in
// ocr_documents.
struct RankedDocument {
  int64_t Doc = 0;
  double Score = 0;
  int64_t PhotoOrder = -1;  // the rank of its photo id among the candidates' (or all documents'); -1: not on the page
};

// Fewer matches than this are looked up one by one; more, and a whole table or index is read.
constexpr size_t kFewMatches = 1024;

// The page of an unfiltered recognised-text search in the order of `ORDER BY rank, p.id`. Letting
// SQLite sort by rank asks FTS5 for each match's token count with a lookup per row; here the
// counts are read in one pass, the scores computed alike, and only the page is sorted.
TextPage rankedTextPage(SQLite::Database& db, const std::string& phrase, int64_t limit, int64_t offset) {
  TextPage page;
  page.OCR = db.execAndGet("SELECT count(*) FROM ocr_documents").getInt64();
  std::vector<RankedDocument> docs;
  std::vector<int64_t> hits;
  auto matches = statement(db,
                           std::string("SELECT rowid AS doc, ") + kPhraseFacts +
                               "(ocr_index, 0) AS hits FROM ocr_index WHERE ocr_index MATCH ? ORDER BY rowid",
                           phrase);
  const int docColumn = matches.getColumnIndex("doc"), hitsColumn = matches.getColumnIndex("hits");
  // docs and hits run in parallel, ascending by document; the merge and the binary search below
  // depend on that order.
  while (matches.executeStep()) {
    docs.push_back({matches.getColumn(docColumn).getInt64(), 0, -1});
    hits.push_back(matches.getColumn(hitsColumn).getInt64());
  }
  // Every document belongs to a photo (the foreign key cascades), so the matches are the total.
  page.Total = static_cast<int64_t>(docs.size());
  // Past the last match only the counts are returned. Going on also guarantees at least one
  // document, so end - 1 below cannot wrap around.
  if (docs.empty() || offset >= page.Total) return page;

  // These two numbers describe the whole index and not a single match, so one row is enough.
  auto totals = statement(db,
                          std::string("SELECT ") + kPhraseFacts + "(ocr_index, 1) AS row_count, " + kPhraseFacts +
                              "(ocr_index, 2) AS tokens FROM ocr_index WHERE ocr_index MATCH ? LIMIT 1",
                          phrase);
  if (!totals.executeStep()) return page;
  int64_t rows = totals.getColumn("row_count").getInt64();
  double averageTokens = static_cast<double>(totals.getColumn("tokens").getInt64()) / static_cast<double>(rows);

  std::vector<int64_t> tokens(docs.size(), 0);
  // Lookups also win when the matches are under an eighth of all documents: with 100000 documents,
  // 5000 matches are looked up (40000 < 100000), while 20000 lead to the full pass.
  if (docs.size() < kFewMatches || docs.size() * 8 < static_cast<size_t>(page.OCR)) {
    SQLite::Statement size(db, "SELECT sz FROM ocr_index_docsize WHERE id = ?");
    for (size_t i = 0; i < docs.size(); ++i)
      if (rebind(size, docs[i].Doc).executeStep()) tokens[i] = documentTokens(size.getColumn("sz"));
  } else {
    // Both in document order: one merge.
    SQLite::Statement sizes(db, "SELECT id, sz FROM ocr_index_docsize ORDER BY id");
    const int idColumn = sizes.getColumnIndex("id"), szColumn = sizes.getColumnIndex("sz");
    size_t i = 0;
    // Each step reads one size row and skips matches with smaller ids. A match without a size row
    // keeps 0 tokens.
    while (i < docs.size() && sizes.executeStep()) {
      int64_t id = sizes.getColumn(idColumn).getInt64();
      while (i < docs.size() && docs[i].Doc < id) ++i;
      if (i < docs.size() && docs[i].Doc == id) tokens[i++] = documentTokens(sizes.getColumn(szColumn));
    }
  }
  for (size_t i = 0; i < docs.size(); ++i)
    docs[i].Score =
        phraseScore(static_cast<double>(hits[i]), static_cast<double>(tokens[i]), rows, page.Total, averageTokens);

  // Everything scoring at most the score at the page's end is a candidate; ties are then put
  // in photo id order.
  size_t end = static_cast<size_t>(std::min<int64_t>(offset + limit, page.Total));
  // Works on a copy because nth_element reorders its input, and docs must stay in document order.
  std::vector<double> scores(docs.size());
  for (size_t i = 0; i < docs.size(); ++i) scores[i] = docs[i].Score;
  // Puts the score of the page's last row at index end - 1 without a full sort. With offset 60,
  // limit 60 and 500 matches, end is 120 and the score at index 119 is taken.
  std::nth_element(scores.begin(), scores.begin() + static_cast<std::ptrdiff_t>(end - 1), scores.end());
  double last = scores[end - 1];
  std::vector<RankedDocument> chosen;
  size_t better = 0;
  for (const auto& d : docs)
    if (d.Score <= last) {
      chosen.push_back(d);
      // Counts the documents strictly ahead of the tie at the page's end. For scores -3, -2, -2,
      // -2, -1 and end 2, last is -2, four documents are chosen and one is better, which leaves
      // room for one tie.
      better += d.Score < last;
    }
  if (chosen.size() < kFewMatches) {
    SQLite::Statement photo(db, "SELECT photo_id FROM ocr_documents WHERE id = ?");
    std::vector<std::pair<std::string, size_t>> ids;
    for (size_t i = 0; i < chosen.size(); ++i)
      if (rebind(photo, chosen[i].Doc).executeStep()) ids.emplace_back(photo.getColumn("photo_id").getString(), i);
    // Sorting the pairs by photo id makes each position the tie-break rank of its candidate.
    std::sort(ids.begin(), ids.end());
    for (size_t k = 0; k < ids.size(); ++k) chosen[ids[k].second].PhotoOrder = static_cast<int64_t>(k);
  } else {
    // Walked in photo id order: every better document is on the page, and of the ties at its
    // end the first ones; the walk stops once all are found.
    size_t tiesWanted = end - better, betterSeen = 0, tiesTaken = 0;
    SQLite::Statement byPhoto(db, "SELECT id FROM ocr_documents ORDER BY photo_id");
    const int idColumn = byPhoto.getColumnIndex("id");
    for (int64_t position = 0; (betterSeen < better || tiesTaken < tiesWanted) && byPhoto.executeStep(); ++position) {
      int64_t id = byPhoto.getColumn(idColumn).getInt64();
      // The binary search works because chosen was filled in document order; it must not be sorted
      // by score before this walk ends.
      auto it = std::lower_bound(chosen.begin(), chosen.end(), id,
                                 [](const RankedDocument& d, int64_t v) { return d.Doc < v; });
      if (it == chosen.end() || it->Doc != id) continue;
      if (it->Score < last) ++betterSeen;
      else if (tiesTaken < tiesWanted) ++tiesTaken;
      else continue;
      // The position counts all documents walked, so the ranks have gaps; only their order
      // matters.
      it->PhotoOrder = position;
    }
  }
  // Drops ties that did not fit on the page and candidates whose document row was not found.
  std::erase_if(chosen, [](const RankedDocument& d) { return d.PhotoOrder < 0; });
  // Comparing the scores exactly is intended: only equal values count as ties and fall back to
  // photo id order.
  std::sort(chosen.begin(), chosen.end(), [](const RankedDocument& a, const RankedDocument& b) {
    return a.Score != b.Score ? a.Score < b.Score : a.PhotoOrder < b.PhotoOrder;
  });

  // The MATCH is repeated for each row because snippet needs the phrase to find the passage; the
  // rowid restricts it to one document.
  SQLite::Statement row(
      db,
      "SELECT p.id AS id, p.name AS name, snippet(ocr_index, 0, '', '', ' \u2026 ', 24) AS snippet"
      " FROM ocr_index JOIN ocr_documents d ON d.id = ocr_index.rowid JOIN photos p ON p.id = d.photo_id"
      " WHERE ocr_index MATCH ? AND ocr_index.rowid = ?");
  for (size_t i = static_cast<size_t>(offset); i < end && i < chosen.size(); ++i)
    if (rebind(row, phrase, chosen[i].Doc).executeStep())
      page.Matches.push_back(
          {row.getColumn("id").getString(), row.getColumn("name").getString(), row.getColumn("snippet").getString()});
  return page;
}

}  // namespace

// Replaces what one source said about a photo and leaves other sources alone. The revision is
// written even when the tag list is empty, so a photo that was processed without result differs
// from one not yet processed. All of it commits together or not at all.
void TagStore::ReplaceTags(const Context& ctx, const std::string& photoID, const std::string& source,
                           const std::string& revision, const std::vector<Tag>& tags) {
  conn_.transaction(ctx, [&](SQLite::Database& db) {
    statement(db, "DELETE FROM tags WHERE photo_id = ? AND source = ?", photoID, source).exec();
    SQLite::Statement insert(
        db, "INSERT INTO tags(photo_id, source, name, confidence, text, box) VALUES(?, ?, ?, ?, ?, ?)");
    for (const auto& t : tags) rebind(insert, photoID, source, t.Name, t.Confidence, t.Text, boxJSON(t.Box)).exec();
    statement(db,
              "INSERT INTO tagged(photo_id, source, revision) VALUES(?, ?, ?)"
              " ON CONFLICT(photo_id, source) DO UPDATE SET revision = excluded.revision",
              photoID, source, revision)
        .exec();
    // Also called with an empty list, which removes the old document from the text search.
    if (source == "text") replaceOCR(db, photoID, tags);
  });
}

// Clears the revisions along with the tags, so TagRevision returns an empty string for every photo
// afterwards.
void TagStore::ClearTags(const Context& ctx) {
  conn_.transaction(ctx, [&](SQLite::Database& db) {
    db.exec("DELETE FROM tags");
    db.exec("DELETE FROM tagged");
    db.exec("DELETE FROM ocr_documents");
  });
}

// Finds photos by recognised text (mode "ocr") or by file name (mode "filename"), within the
// filter. The count and the page come from one read transaction, so the total fits the rows shown.
TextPage TagStore::SearchText(const Context& ctx, const std::string& query, const std::string& mode, Filter filter) {
  std::string q(common::trimSpace(query));
  // The length is checked in bytes after trimming, so characters beyond ASCII use up more of it.
  if (q.empty() || q.size() > kMaxTextQueryBytes) throw Error(kTextSearchTooLong);
  // The query takes the place of the filter's own name condition.
  filter.Name.clear();
  Condition c = filterSQL(filter);
  std::string from, where, snippet, order;
  if (mode == "ocr") {
    std::string phrase = phraseQuery(q);
    from =
        kPhotoFrom + std::string(" JOIN ocr_documents d ON d.photo_id = p.id JOIN ocr_index ON ocr_index.rowid = d.id");
    where = c.SQL + " AND ocr_index MATCH ?";
    // The phrase must stay the last argument: both the ranked path and the final bind read it with
    // Args.back().
    c.Args.emplace_back(phrase);
    snippet = "snippet(ocr_index, 0, '', '', ' \u2026 ', 24) AS snippet";
    order = " ORDER BY ocr_index.rank, p.id";
  } else if (mode == "filename") {
    from = kPhotoFrom;
    where = c.SQL + " AND instr(lower(p.name),lower(?))>0";
    // instr compares literally, so % and _ in the query have no special meaning.
    c.Args.emplace_back(q);
    snippet = "'' AS snippet";
    order = " ORDER BY p.name COLLATE NOCASE, p.id";
  } else {
    throw Error(kUnknownTextMode);
  }
  // A limit outside 1 to 100 is replaced, not clamped: 100 stays 100, but 101 becomes 60.
  int64_t limit = filter.Limit >= 1 && filter.Limit <= 100 ? filter.Limit : 60;
  int64_t offset = filter.Offset < 0 ? 0 : filter.Offset;
  // Without a filter every match counts, and the page can be ranked without joining each match.
  bool unfiltered = mode == "ocr" && c.SQL == " WHERE 1" && c.Args.size() == 1;
  return conn_.withDB(ctx, [&](SQLite::Database& db) {
    return readTransaction(db, [&] {
      if (unfiltered) return rankedTextPage(db, std::get<std::string>(c.Args.back()), limit, offset);
      TextPage page;
      if (mode == "ocr") page.OCR = db.execAndGet("SELECT count(*) FROM ocr_documents").getInt64();
      // Uses the same FROM, WHERE and arguments as the page, without LIMIT, so the total covers
      // all pages.
      SQLite::Statement count(db, "SELECT count(*) AS total" + from + where);
      bindArgs(count, c.Args);
      count.executeStep();
      page.Total = count.getColumn("total").getInt64();
      std::string sql = "SELECT p.id, p.name, " + snippet + from + where + order + " LIMIT ? OFFSET ?";
      if (mode == "ocr") {
        // The page is chosen first and only its rows get a snippet: building one for every match
        // before sorting would cost a document read per match.
        sql = "WITH chosen AS (SELECT d.id AS doc, p.id AS photo, ocr_index.rank AS score" + from + where + order +
              " LIMIT ? OFFSET ?) SELECT p.id, p.name, " + snippet +
              " FROM chosen JOIN ocr_index ON ocr_index.rowid = chosen.doc JOIN photos p ON p.id = chosen.photo"
              " WHERE ocr_index MATCH ? ORDER BY chosen.score, chosen.photo";
      }
      // Placeholders are bound in textual order. With one filter argument and the phrase, those
      // take 1 and 2, the limit 3, the offset 4, and the outer MATCH gets the phrase again as 5.
      SQLite::Statement st(db, sql);
      bindArgs(st, c.Args);
      st.bind(static_cast<int>(c.Args.size() + 1), limit);
      st.bind(static_cast<int>(c.Args.size() + 2), offset);
      if (mode == "ocr") st.bind(static_cast<int>(c.Args.size() + 3), std::get<std::string>(c.Args.back()));
      while (st.executeStep())
        page.Matches.push_back(
            {st.getColumn("id").getString(), st.getColumn("name").getString(), st.getColumn("snippet").getString()});
      return page;
    });
  });
}

// The up to 120 most frequent tag names among the filtered photos, counting a photo once per name
// even when several sources gave it.
std::vector<TagFacet> TagStore::TagFacets(const Context& ctx, bool categorizedOnly, const std::string& query,
                                          Filter filter) {
  // Tags already selected do not narrow the list, so the other names keep the counts they have
  // without that selection.
  filter.Tags.clear();
  Condition c = filterSQL(filter);
  if (categorizedOnly) c.SQL += " AND p.category_id IS NOT NULL";
  std::string q(common::trimSpace(query));
  std::string sql =
      std::string("SELECT t.name, count(DISTINCT p.id) AS photos FROM photos p JOIN tags t ON t.photo_id = p.id") +
      c.SQL + " AND " + kNotFaceBox;
  if (!q.empty()) {
    sql += " AND instr(lower(t.name),lower(?))>0";
    // Appended last because its placeholder follows those of the filter.
    c.Args.emplace_back(q);
  }
  // Names that differ only in case are separate groups but equal under NOCASE; the BINARY
  // comparison then settles their order, so the cut at 120 is stable.
  sql += " GROUP BY t.name ORDER BY 2 DESC, t.name COLLATE NOCASE, t.name COLLATE BINARY LIMIT 120";
  return conn_.withDB(ctx, [&](SQLite::Database& db) {
    SQLite::Statement st(db, sql);
    bindArgs(st, c.Args);
    std::vector<TagFacet> out;
    while (st.executeStep()) out.push_back({st.getColumn("name").getString(), st.getColumn("photos").getInt64()});
    return out;
  });
}

}  // namespace ondalux::catalog
