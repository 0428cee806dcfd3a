#include "catalog/tags.h"

#include <utf8proc.h>

#include <nlohmann/json.hpp>

#include "catalog/names.h"
#include "catalog/sql.h"
#include "common/error.h"
#include "common/utf8.h"
#include "common/util.h"

namespace ondalux::catalog {

using common::Error;
using json = nlohmann::ordered_json;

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

void to_json(json& j, const TextPage& p) {
  j = json{{"matches", json::array()}, {"total", p.Total}, {"ocr", p.OCR}};
  for (const auto& m : p.Matches) j["matches"].push_back(m);
}

namespace {

// The individual face boxes: summaries and facets count "has face" instead.
constexpr const char* kNotFaceBox = "NOT (t.source = 'face' AND t.name = 'face')";

enum class CharClass { Other, Start, Continue };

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

std::string boxJSON(const std::vector<double>& box) { return box.empty() ? "null" : json(box).dump(); }

// A stored box is JSON null or an array of numbers; anything else is a damaged row.
std::vector<double> parseBox(const std::string& text) {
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
  db.exec("BEGIN");
  try {
    auto out = f();
    db.exec("COMMIT");
    return out;
  } catch (...) {
    db.tryExec("ROLLBACK");
    throw;
  }
}

}  // namespace

std::string phraseQuery(const std::string& query) {
  std::vector<std::string> words;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  for (size_t i = 0; i < query.size() && words.size() <= kMaxPhraseWords;) {
    const auto [cp, n] = common::decodeUTF8At(query, i);
    if (n == 0) {
      // A byte that is not UTF-8 separates words like punctuation does.
      flush();
      ++i;
      continue;
    }
    CharClass c = classify(static_cast<utf8proc_int32_t>(cp));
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

std::vector<TagSummary> TagStore::TagSummary(const Context& ctx) {
  return conn_.withDB(ctx, [&](SQLite::Database& db) {
    SQLite::Statement st(
        db, std::string("SELECT t.name, t.source, count(DISTINCT t.photo_id) AS photos, avg(t.confidence) AS confidence"
                        " FROM tags t WHERE ") +
                kNotFaceBox + " GROUP BY t.name, t.source ORDER BY 3 DESC, t.name, t.source");
    std::vector<catalog::TagSummary> out;
    while (st.executeStep())
      out.push_back({st.getColumn("name").getString(), st.getColumn("source").getString(),
                     st.getColumn("photos").getInt64(), st.getColumn("confidence").getDouble()});
    return out;
  });
}

std::map<std::string, std::vector<TagSummary>> TagStore::TagPhotos(const Context& ctx,
                                                                   const std::vector<std::string>& sources) {
  return conn_.withDB(ctx, [&](SQLite::Database& db) {
    std::string sql = "SELECT DISTINCT photo_id, name, source FROM tags";
    if (!sources.empty()) {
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

std::string TagStore::TagRevision(const Context& ctx, const std::string& photoID, const std::string& source) {
  return conn_.withDB(ctx, [&](SQLite::Database& db) {
    auto st = statement(db, "SELECT revision FROM tagged WHERE photo_id = ? AND source = ?", photoID, source);
    return st.executeStep() ? st.getColumn("revision").getString() : std::string();
  });
}

namespace {

void replaceOCR(SQLite::Database& db, const std::string& photoID, const std::vector<Tag>& tags) {
  std::string body;
  for (const auto& t : tags) {
    std::string_view text = common::trimSpace(t.Text);
    if (text.empty()) continue;
    if (!body.empty()) body += '\n';
    body += text;
  }
  if (body.empty()) {
    statement(db, "DELETE FROM ocr_documents WHERE photo_id = ?", photoID).exec();
    return;
  }
  statement(db,
            "INSERT INTO ocr_documents(photo_id, body) VALUES(?, ?)"
            " ON CONFLICT(photo_id) DO UPDATE SET body = excluded.body",
            photoID, body)
      .exec();
}

}  // namespace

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
    if (source == "text") replaceOCR(db, photoID, tags);
  });
}

void TagStore::ClearTags(const Context& ctx) {
  conn_.transaction(ctx, [&](SQLite::Database& db) {
    db.exec("DELETE FROM tags");
    db.exec("DELETE FROM tagged");
    db.exec("DELETE FROM ocr_documents");
  });
}

TextPage TagStore::SearchText(const Context& ctx, const std::string& query, const std::string& mode, Filter filter) {
  std::string q(common::trimSpace(query));
  if (q.empty() || q.size() > kMaxTextQueryBytes) throw Error(kTextSearchTooLong);
  filter.Name.clear();
  Condition c = filterSQL(filter);
  std::string from, where, snippet, order;
  if (mode == "ocr") {
    std::string phrase = phraseQuery(q);
    from =
        kPhotoFrom + std::string(" JOIN ocr_documents d ON d.photo_id = p.id JOIN ocr_index ON ocr_index.rowid = d.id");
    where = c.SQL + " AND ocr_index MATCH ?";
    c.Args.emplace_back(phrase);
    snippet = "snippet(ocr_index, 0, '', '', ' \u2026 ', 24) AS snippet";
    order = " ORDER BY ocr_index.rank, p.id";
  } else if (mode == "filename") {
    from = kPhotoFrom;
    where = c.SQL + " AND instr(lower(p.name),lower(?))>0";
    c.Args.emplace_back(q);
    snippet = "'' AS snippet";
    order = " ORDER BY p.name COLLATE NOCASE, p.id";
  } else {
    throw Error(kUnknownTextMode);
  }
  int64_t limit = filter.Limit >= 1 && filter.Limit <= 100 ? filter.Limit : 60;
  int64_t offset = filter.Offset < 0 ? 0 : filter.Offset;
  return conn_.withDB(ctx, [&](SQLite::Database& db) {
    return readTransaction(db, [&] {
      TextPage page;
      if (mode == "ocr") page.OCR = db.execAndGet("SELECT count(*) FROM ocr_documents").getInt64();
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

std::vector<TagFacet> TagStore::TagFacets(const Context& ctx, bool categorizedOnly, const std::string& query,
                                          Filter filter) {
  filter.Tags.clear();
  Condition c = filterSQL(filter);
  if (categorizedOnly) c.SQL += " AND p.category_id IS NOT NULL";
  std::string q(common::trimSpace(query));
  std::string sql =
      std::string("SELECT t.name, count(DISTINCT p.id) AS photos FROM photos p JOIN tags t ON t.photo_id = p.id") +
      c.SQL + " AND " + kNotFaceBox;
  if (!q.empty()) {
    sql += " AND instr(lower(t.name),lower(?))>0";
    c.Args.emplace_back(q);
  }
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
