#include "catalog/transfer.h"

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "catalog/names.h"
#include "catalog/sql.h"
#include "common/files.h"
#include "common/text.h"
#include "common/util.h"

namespace ondalux::catalog {

using common::Error;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encodeBase64(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  if (i < in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += i + 1 < in.size() ? kBase64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

[[noreturn]] void badBase64(size_t at) { throw Error("illegal base64 data at input byte " + std::to_string(at)); }

// Standard padded Base64; line breaks are skipped as JSON encoders of byte strings allow.
std::string decodeBase64(std::string_view in) {
  auto fail = badBase64;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0;
  int padding = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    char ch = in[i];
    if (ch == '\r' || ch == '\n') continue;
    int v = -1;
    if (ch >= 'A' && ch <= 'Z') v = ch - 'A';
    else if (ch >= 'a' && ch <= 'z') v = ch - 'a' + 26;
    else if (ch >= '0' && ch <= '9') v = ch - '0' + 52;
    else if (ch == '+') v = 62;
    else if (ch == '/') v = 63;
    else if (ch == '=' && have >= 2) {
      ++padding;
      ++have;
      if (have == 4) {
        if (padding == 2 && (acc & 0xF) != 0) fail(i);
        out += char(padding == 2 ? (acc >> 4) : (acc >> 10));
        if (padding == 1) out += char((acc >> 2) & 0xFF);
        // Nothing may follow the padding.
        for (size_t k = i + 1; k < in.size(); ++k)
          if (in[k] != '\r' && in[k] != '\n') fail(k);
        return out;
      }
      continue;
    } else {
      fail(i);
    }
    if (padding > 0) fail(i);
    acc = (acc << 6) | uint32_t(v);
    if (++have == 4) {
      out += char(acc >> 16);
      out += char((acc >> 8) & 0xFF);
      out += char(acc & 0xFF);
      acc = 0;
      have = 0;
    }
  }
  if (have != 0) fail(in.size());
  return out;
}

// Typed reads in the manner of the JSON reader: a missing key or null leaves the default,
// a value of another type fails with the reader's message.
[[noreturn]] void wrongType(const char* key, const char* want, const json& v) {
  throw Error(std::string("json: cannot read ") + v.type_name() + " into " + want + " field " + key);
}

const json* field(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

void readText(const json& o, const char* key, std::string& out) {
  if (const json* v = field(o, key)) {
    if (!v->is_string()) wrongType(key, "string", *v);
    out = v->get_ref<const std::string&>();
  }
}

void readInteger(const json& o, const char* key, int64_t& out) {
  if (const json* v = field(o, key)) {
    if (!v->is_number_integer()) wrongType(key, "int64", *v);
    if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) wrongType(key, "int64", *v);
    out = v->get<int64_t>();
  }
}

void readNumber(const json& o, const char* key, double& out) {
  if (const json* v = field(o, key)) {
    if (!v->is_number()) wrongType(key, "float64", *v);
    out = v->get<double>();
  }
}

void readFlag(const json& o, const char* key, bool& out) {
  if (const json* v = field(o, key)) {
    if (!v->is_boolean()) wrongType(key, "bool", *v);
    out = v->get<bool>();
  }
}

template <class T, class F>
void readList(const json& o, const char* key, std::vector<T>& out, F&& each) {
  const json* v = field(o, key);
  if (!v) return;
  if (!v->is_array()) wrongType(key, "array", *v);
  out.reserve(v->size());
  for (const json& item : *v) {
    T value{};
    each(item, value);
    out.push_back(std::move(value));
  }
}

void requireObject(const json& v, const char* what) {
  if (!v.is_object()) wrongType(what, "object", v);
}

Transfer fromDocument(const json& doc) {
  requireObject(doc, "archive");
  Transfer t;
  t.Schema = 0;
  readInteger(doc, "schema", t.Schema);
  readList(doc, "categories", t.Categories, [](const json& item, TransferCategory& c) {
    requireObject(item, "categories");
    readText(item, "id", c.ID);
    readText(item, "name", c.Name);
    readText(item, "query", c.Query);
    readNumber(item, "clip", c.CLIP);
    readNumber(item, "siglip", c.SigLIP);
    readInteger(item, "count", c.Count);
    readList(item, "images", c.Images, [](const json& image, TransferExample& e) {
      requireObject(image, "images");
      readText(image, "name", e.Name);
      std::string data;
      readText(image, "data", data);
      e.Data = decodeBase64(data);
    });
  });
  readList(doc, "photos", t.Photos, [](const json& item, TransferPhoto& p) {
    requireObject(item, "photos");
    readText(item, "id", p.ID);
    readText(item, "name", p.Name);
    readText(item, "relative", p.Relative);
    readText(item, "sha256", p.SHA256);
    readText(item, "category", p.Category);
    readFlag(item, "manual", p.Manual);
    readFlag(item, "photoKit", p.PhotoKit);
    readInteger(item, "processed", p.Processed);
  });
  readList(doc, "albums", t.Albums, [](const json& item, TransferAlbum& a) {
    requireObject(item, "albums");
    readText(item, "name", a.Name);
    readList(item, "photos", a.Photos, [](const json& id, std::string& out) {
      if (!id.is_string()) wrongType("photos", "string", id);
      out = id.get<std::string>();
    });
  });
  readList(doc, "history", t.History, [](const json& item, Query& q) {
    requireObject(item, "history");
    readText(item, "id", q.ID);
    readText(item, "text", q.Text);
    readInteger(item, "at", q.At);
  });
  return t;
}

// Accepts every event: parsing with it only tells where the first document ends.
struct AcceptAll : nlohmann::json_sax<json> {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

bool freshID(const std::string& id, std::set<std::string>& seen) {
  return common::ValidID(id) && seen.insert(id).second;
}

}  // namespace

void to_json(ordered_json& j, const TransferResult& r) {
  j = ordered_json{{"photos", r.Photos}, {"missing", r.Missing}, {"unresolved", nullptr}};
  if (r.Unresolved) j["unresolved"] = *r.Unresolved;
}

std::string encodeTransfer(const Transfer& t) {
  ordered_json doc = ordered_json::object();
  doc["schema"] = t.Schema;
  ordered_json categories = ordered_json::array();
  for (const auto& c : t.Categories) {
    ordered_json o{{"id", c.ID},         {"name", c.Name},   {"query", c.Query},   {"clip", c.CLIP},
                   {"siglip", c.SigLIP}, {"count", c.Count}, {"examples", nullptr}};
    if (!c.Images.empty()) {
      ordered_json images = ordered_json::array();
      for (const auto& e : c.Images) images.push_back(ordered_json{{"name", e.Name}, {"data", encodeBase64(e.Data)}});
      o["images"] = std::move(images);
    }
    categories.push_back(std::move(o));
  }
  doc["categories"] = std::move(categories);
  ordered_json photos = ordered_json::array();
  for (const auto& p : t.Photos) {
    ordered_json o{{"id", p.ID}, {"name", p.Name}};
    if (!p.Relative.empty()) o["relative"] = p.Relative;
    if (!p.SHA256.empty()) o["sha256"] = p.SHA256;
    if (!p.Category.empty()) o["category"] = p.Category;
    o["manual"] = p.Manual;
    if (p.PhotoKit) o["photoKit"] = true;
    o["processed"] = p.Processed;
    photos.push_back(std::move(o));
  }
  doc["photos"] = std::move(photos);
  ordered_json albums = ordered_json::array();
  for (const auto& a : t.Albums) albums.push_back(ordered_json{{"name", a.Name}, {"photos", a.Photos}});
  doc["albums"] = std::move(albums);
  ordered_json history = ordered_json::array();
  for (const auto& q : t.History) history.push_back(ordered_json{{"id", q.ID}, {"text", q.Text}, {"at", q.At}});
  doc["history"] = std::move(history);
  // File names are bytes: text that is not UTF-8 travels with replacement characters.
  return doc.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

Transfer decodeTransfer(std::string_view bytes) {
  json doc;
  try {
    doc = json::parse(bytes.begin(), bytes.end());
  } catch (const json::parse_error& e) {
    // A complete first document followed by anything is its own fault.
    AcceptAll sax;
    bool firstComplete = false;
    try {
      firstComplete = json::sax_parse(bytes.begin(), bytes.end(), &sax, json::input_format_t::json, false);
    } catch (const json::exception&) {
    }
    if (firstComplete) throw Error(kInvalidArchive);
    throw Error(common::withoutJSONPrefix(e.what()));
  }
  Transfer t = fromDocument(doc);
  if (t.Schema != kTransferSchema || t.Photos.size() > kMaxArchivePhotos ||
      t.Categories.size() > kMaxArchiveCategories || t.Albums.size() > kMaxArchiveAlbums ||
      t.History.size() > kMaxArchiveHistory)
    throw Error(kUnsupportedArchive);
  return t;
}

bool lookupAllowed(std::string_view relative) {
  if (relative.empty() || relative.front() == '/' || relative.find('\\') != std::string_view::npos) return false;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    if (relative.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

void checkTransfer(const Transfer& archive, const ImageName& supported, const ExampleCheck& check) {
  std::set<std::string> categoryIDs;
  for (const auto& c : archive.Categories) {
    if (!freshID(c.ID, categoryIDs) || !validCategory(c.Name, c.Query, c.CLIP, c.SigLIP) ||
        c.Images.size() > static_cast<size_t>(kMaxExamples))
      throw Error(kInvalidArchiveCategory);
    for (const auto& e : c.Images) {
      if (!supported(e.Name) || e.Data.size() > kMaxArchiveExampleBytes) throw Error(kInvalidArchiveExample);
      if (check) check(e);
    }
  }
  std::set<std::string> photoIDs;
  for (const auto& p : archive.Photos) {
    if (!freshID(p.ID, photoIDs) || p.Name.empty() || p.Name.size() > kMaxArchivePhotoName)
      throw Error(kInvalidArchivePhoto);
    if (!p.Category.empty() && !categoryIDs.count(p.Category)) throw Error(kMissingArchiveCategory);
  }
  for (const auto& a : archive.Albums) {
    if (!ValidateName(a.Name)) throw Error(kInvalidArchiveAlbum);
    for (const auto& id : a.Photos)
      if (!photoIDs.count(id)) throw Error(kUnknownArchivePhoto);
  }
}

std::string placeholderPath(const std::string& parent, const std::string& id) {
  std::string base = parent == "/" ? "" : parent;
  return base + "/" + kUnresolvedFolder + "/" + id;
}

std::string relativeTo(const std::string& path, const std::string& parent) {
  std::string prefix = parent == "/" ? "/" : parent + "/";
  if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return "";
  std::string rest = path.substr(prefix.size());
  return lookupAllowed(rest) ? rest : "";
}

Transfer TransferStore::GetTransfer(const Context& ctx, const std::string& parent) {
  Transfer t;
  conn_.withDB(ctx, [&](SQLite::Database& db) {
    SQLite::Statement cats(db,
                           "SELECT c.id, c.name, c.query, c.clip, c.siglip,"
                           " (SELECT count(*) FROM photos p WHERE p.category_id = c.id)"
                           " FROM categories c ORDER BY c.position, c.id");
    SQLite::Statement examples(db, "SELECT name, data FROM examples WHERE category_id = ? ORDER BY rowid");
    while (cats.executeStep()) {
      ctx.check();
      TransferCategory c;
      c.ID = cats.getColumn(0).getString();
      c.Name = cats.getColumn(1).getString();
      c.Query = cats.getColumn(2).getString();
      c.CLIP = cats.getColumn(3).getDouble();
      c.SigLIP = cats.getColumn(4).getDouble();
      c.Count = cats.getColumn(5).getInt64();
      rebind(examples, c.ID);
      while (examples.executeStep())
        c.Images.push_back(TransferExample{examples.getColumn(0).getString(), blobOf(examples.getColumn(1))});
      t.Categories.push_back(std::move(c));
    }
  });
  conn_.withDB(ctx, [&](SQLite::Database& db) {
    SQLite::Statement st(
        db, "SELECT id, name, path, digest, coalesce(category_id, ''), manual, processed FROM photos ORDER BY id");
    while (st.executeStep()) {
      TransferPhoto p;
      p.ID = st.getColumn(0).getString();
      p.Name = st.getColumn(1).getString();
      p.Relative = relativeTo(st.getColumn(2).getString(), parent);
      p.SHA256 = st.getColumn(3).getString();
      p.Category = st.getColumn(4).getString();
      p.Manual = st.getColumn(5).getInt() != 0;
      p.Processed = st.getColumn(6).getInt64();
      t.Photos.push_back(std::move(p));
    }
  });
  ctx.check();
  conn_.withDB(ctx, [&](SQLite::Database& db) {
    SQLite::Statement albums(db, "SELECT id, name FROM albums ORDER BY name_key");
    SQLite::Statement members(db, "SELECT photo_id FROM album_photos WHERE album_id = ? ORDER BY photo_id");
    while (albums.executeStep()) {
      TransferAlbum a;
      a.Name = albums.getColumn(1).getString();
      rebind(members, albums.getColumn(0).getString());
      while (members.executeStep()) a.Photos.push_back(members.getColumn(0).getString());
      t.Albums.push_back(std::move(a));
    }
  });
  conn_.withDB(ctx, [&](SQLite::Database& db) {
    SQLite::Statement st =
        statement(db, "SELECT id, query, at FROM history ORDER BY at DESC, id LIMIT ?", kHistoryLimit);
    while (st.executeStep())
      t.History.push_back(Query{st.getColumn(0).getString(), st.getColumn(1).getString(), st.getColumn(2).getInt64()});
  });
  return t;
}

TransferResult TransferStore::Restore(const Context& ctx, const Transfer& archive, const Root& parent,
                                      const MatchSource& matched) {
  checkTransfer(
      archive, [](std::string_view) { return true; }, nullptr);
  return conn_.transaction(ctx, [&](SQLite::Database& db) {
    TransferResult result;
    std::map<std::string, std::string> categoryIDs;
    std::map<std::string, std::string> photoIDs;

    SQLite::Statement findCategory(db, "SELECT id FROM categories WHERE name_key = ?");
    SQLite::Statement updateCategory(db, "UPDATE categories SET query = ?, clip = ?, siglip = ? WHERE id = ?");
    SQLite::Statement insertCategory(
        db,
        "INSERT INTO categories(id, name, name_key, query, position, clip, siglip)"
        " VALUES(?, ?, ?, ?, (SELECT coalesce(max(position) + 1, 0) FROM categories), ?, ?)");
    SQLite::Statement clearExamples(db, "DELETE FROM examples WHERE category_id = ?");
    SQLite::Statement insertExample(db, "INSERT INTO examples(id, category_id, name, data) VALUES(?, ?, ?, ?)");
    for (const auto& c : archive.Categories) {
      ctx.check();
      std::string key = nameKey(c.Name);
      std::string id;
      rebind(findCategory, key);
      if (findCategory.executeStep()) {
        id = findCategory.getColumn(0).getString();
        rebind(updateCategory, c.Query, c.CLIP, c.SigLIP, id).exec();
      } else {
        id = common::newID();
        rebind(insertCategory, id, c.Name, key, c.Query, c.CLIP, c.SigLIP).exec();
      }
      findCategory.reset();
      categoryIDs[c.ID] = id;
      rebind(clearExamples, id).exec();
      for (const auto& e : c.Images) {
        rebind(insertExample, common::newID(), id, common::baseName(e.Name));
        bindBlob(insertExample, 4, e.Data);
        insertExample.exec();
      }
    }

    if (!archive.Photos.empty()) {
      Root root = addRoot(db, Root{parent.ID, parent.Path, false, true});
      SQLite::Statement insertPhoto(
          db,
          "INSERT INTO photos(id, path, path_key, name, size, modified, digest, status, problem, metadata, processed,"
          " category_id, manual) VALUES(?1, ?2, ?2, ?3, ?4, ?5, ?6, ?7, '', ?8, ?9, nullif(?10, ''), ?11)"
          " ON CONFLICT(path_key) DO UPDATE SET"
          " category_id = CASE WHEN excluded.manual = 1 THEN excluded.category_id ELSE photos.category_id END,"
          " distance = CASE WHEN excluded.manual = 1 THEN NULL ELSE photos.distance END,"
          " manual = max(photos.manual, excluded.manual)"
          " RETURNING id");
      SQLite::Statement link(
          db,
          "INSERT INTO root_photos(root_id, photo_id, relative, seen, present) VALUES(?, ?, ?, '', ?)"
          " ON CONFLICT(root_id, photo_id) DO UPDATE SET relative = excluded.relative,"
          " present = excluded.present");
      SQLite::Statement thumb(db,
                              "INSERT INTO thumbs(photo_id, data) VALUES(?, ?)"
                              " ON CONFLICT(photo_id) DO UPDATE SET data = excluded.data");
      const std::string emptyMetadata = json(nlohmann::json::object()).dump();
      for (size_t i = 0; i < archive.Photos.size(); ++i) {
        ctx.check();
        const TransferPhoto& p = archive.Photos[i];
        std::optional<MatchedFile> file = matched ? matched(i) : std::nullopt;
        std::string path, name, status, metadata;
        int64_t size = 0, modified = 0;
        if (file) {
          path = file->Path;
          name = common::baseName(file->Path);
          status = photo_status::Ready;
          metadata = file->Metadata.is_null() ? emptyMetadata : file->Metadata.dump();
          size = file->Size;
          modified = file->Modified;
        } else {
          std::string slashed = p.Name;
          for (char& ch : slashed)
            if (ch == '\\') ch = '/';
          path = placeholderPath(root.Path, p.ID);
          name = common::baseName(slashed);
          status = photo_status::Unavailable;
          metadata = emptyMetadata;
          ++result.Missing;
          if (!result.Unresolved) result.Unresolved.emplace();
          if (result.Unresolved->size() < kMaxUnresolvedNames) result.Unresolved->push_back(name);
        }
        std::string category = p.Category.empty() ? "" : categoryIDs.at(p.Category);
        rebind(insertPhoto, p.ID, path, name, size, modified, p.SHA256, status, metadata, p.Processed, category,
               p.Manual ? 1 : 0);
        if (!insertPhoto.executeStep()) throw Error(kEntryGone);
        std::string id = insertPhoto.getColumn(0).getString();
        insertPhoto.reset();
        photoIDs[p.ID] = id;
        rebind(link, root.ID, id, file ? p.Relative : std::string(), file ? 1 : 0).exec();
        if (file) {
          rebind(thumb, id);
          bindBlob(thumb, 2, file->Thumb);
          thumb.exec();
        }
        ++result.Photos;
      }
    }

    SQLite::Statement insertAlbum(db,
                                  "INSERT INTO albums(id, name, name_key) VALUES(?, ?, ?)"
                                  " ON CONFLICT(name_key) DO NOTHING");
    SQLite::Statement findAlbum(db, "SELECT id FROM albums WHERE name_key = ?");
    SQLite::Statement addMember(db, "INSERT OR IGNORE INTO album_photos(album_id, photo_id) VALUES(?, ?)");
    for (const auto& a : archive.Albums) {
      ctx.check();
      std::string key = nameKey(a.Name);
      rebind(insertAlbum, common::newID(), a.Name, key).exec();
      rebind(findAlbum, key);
      if (!findAlbum.executeStep()) throw Error(kEntryGone);
      std::string albumID = findAlbum.getColumn(0).getString();
      findAlbum.reset();
      for (const auto& id : a.Photos) rebind(addMember, albumID, photoIDs.at(id)).exec();
    }

    SQLite::Statement remember(db,
                               "INSERT INTO history(id, query, at) VALUES(?, ?, ?)"
                               " ON CONFLICT(query) DO UPDATE SET at = max(history.at, excluded.at)");
    for (const auto& q : archive.History) {
      if (q.Text.empty() || q.Text.size() > kMaxQueryBytes) continue;
      rebind(remember, common::newID(), q.Text, q.At).exec();
    }
    statement(db, "DELETE FROM history WHERE id NOT IN (SELECT id FROM history ORDER BY at DESC, id LIMIT ?)",
              kHistoryLimit)
        .exec();
    return result;
  });
}

}  // namespace ondalux::catalog
