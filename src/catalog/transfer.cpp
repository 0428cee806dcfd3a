/*
 * Writes the catalog out as a JSON archive and restores an archive into catalog rows. Input bytes
 * pass through a stream buffer that shortens long texts, then reach an event-driven JSON reader,
 * which fills a Transfer as values arrive and settles faults, album members and limits once the
 * document has ended. Restore runs checkTransfer before its transaction, because its later map
 * lookups rely on the ids and references tested there. It then maps archive ids to catalog ids,
 * categories before photos and photos before albums, since photos name categories and albums name
 * photos.
 */
#include "catalog/transfer.h"

#include <algorithm>
#include <array>
#include <istream>
#include <map>
#include <set>
#include <span>
#include <streambuf>

#include <nlohmann/json.hpp>

#include "catalog/names.h"
#include "catalog/sql.h"
#include "common/base64.h"
#include "common/files.h"
#include "common/text.h"
#include "common/util.h"

namespace ondalux::catalog {

using common::Error;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Standard padded Base64; line breaks are skipped as JSON encoders of byte strings allow.
std::string decodeBase64(std::string_view in) {
  size_t at = 0;
  // When decoding fails, AT holds the offset of the input byte at fault, which the message passes
  // on.
  auto bytes = common::decodeBase64(in, {.SkipLineBreaks = true, .RefuseStrayBits = true}, &at);
  if (!bytes) throw Error("illegal base64 data at input byte " + std::to_string(at));
  return std::move(*bytes);
}

// The archive's bytes on their way to the JSON reader, with every text cut at kMaxArchiveText:
// the reader holds a text token whole, twice over, so one text of the archive's size would cost
// a gigabyte and more. A text is cut only where a character begins (never inside an escape, a
// UTF-8 sequence or a surrogate pair), and the rest, up to its closing quote, is dropped; cut()
// tells which texts (counted from 0 in the order they end) were cut.
class TextCap : public std::streambuf {
public:
  explicit TextCap(std::streambuf& source) : source_(source) {}
  // The caller has to count texts as keep() does, object keys included, or the ordinals drift
  // apart. A text's mark is set before its closing quote is passed on, so the answer is ready by
  // the time the reader delivers the text.
  bool cut(size_t ordinal) const { return std::binary_search(cut_.begin(), cut_.end(), ordinal); }

protected:
  // Fills the buffer from the source and goes on past dropped characters, so a long dropped run
  // cannot leave it empty and pass for the end of input: N is 0 only when the source has ended.
  // The source may thus be read well ahead of the parser.
  int_type underflow() override {
    size_t n = 0;
    while (n < sizeof out_) {
      int_type got = source_.sbumpc();
      if (traits_type::eq_int_type(got, traits_type::eof())) break;
      char ch = traits_type::to_char_type(got);
      if (keep(ch)) out_[n++] = ch;
    }
    if (n == 0) return traits_type::eof();
    setg(out_, out_, out_ + n);
    // The conversion keeps a byte 0xFF apart from eof(), which a signed char of that value would
    // equal.
    return traits_type::to_int_type(out_[0]);
  }

private:
  // Escape is the place just after a backslash, Unicode the four hex digits after its u. The
  // states go on changing while a text is being dropped, since a quote there ends the text only
  // when it is not escaped.
  enum class State { Outside, Text, Escape, Unicode };

  // Follows CH through the JSON text; false when it is dropped.
  bool keep(char ch) {
    auto byte = static_cast<unsigned char>(ch);
    switch (state_) {
      case State::Outside:
        if (ch == '"') {
          state_ = State::Text;
          length_ = 0;
          dropping_ = false;
          afterHigh_ = false;
        }
        return true;
      case State::Text:
        // A quote met in this state is not escaped, so it closes the text. It is passed on even
        // after a cut, which leaves the reader a properly closed text, and the ordinal moves on
        // for keys and values alike.
        if (ch == '"') {
          state_ = State::Outside;
          ++ordinal_;
          return true;
        }
        // Reaching the limit is not enough: the cut waits for a plain character that can stand
        // alone. If the limit falls between the bytes C3 A9 of one character, A9 & C0 gives 80, so
        // A9 is still kept and the cut is tried again at the next byte. A kept text can therefore
        // run slightly past the limit.
        if (!dropping_ && length_ >= kMaxArchiveText && ch != '\\' && (byte & 0xC0) != 0x80 && !afterHigh_) {
          dropping_ = true;
          cut_.push_back(ordinal_);
        }
        // An escape leaves afterHigh_ as it is, because the second half of a surrogate pair is
        // itself written as an escape.
        if (ch == '\\') state_ = State::Escape;
        else afterHigh_ = false;
        break;
      case State::Escape:
        if (ch == 'u') {
          state_ = State::Unicode;
          hexLeft_ = 4;
          unit_ = 0;
        } else {
          state_ = State::Text;
          afterHigh_ = false;
        }
        break;
      case State::Unicode:
        // A character that is no hex digit counts as 0; this class only follows the position in
        // the text and refuses nothing.
        unit_ = unit_ * 16 + std::max(common::hexDigit(ch), 0);
        if (--hexLeft_ == 0) {
          state_ = State::Text;
          // The digits D83D give a unit inside this range, so the first half of a pair has just
          // ended and a cut right here would split the pair.
          afterHigh_ = unit_ >= 0xD800 && unit_ <= 0xDBFF;
        }
        break;
    }
    // This comes after the state has been followed, so dropped characters still move it. The
    // length counts kept bytes as the JSON spells them, without the quotes: a four-digit Unicode
    // escape counts as six.
    if (dropping_) return false;
    ++length_;
    return true;
  }

  std::streambuf& source_;
  char out_[1 << 16];
  State state_ = State::Outside;
  size_t length_ = 0, ordinal_ = 0;
  bool dropping_ = false, afterHigh_ = false;
  int hexLeft_ = 0;
  unsigned unit_ = 0;
  std::vector<size_t> cut_;  // ascending
};

// BYTES as a stream buffer, without a copy.
class MemoryBuffer : public std::streambuf {
public:
  // The bytes are read in place, so they have to outlive the buffer. At their end the base class's
  // underflow reports the end of input.
  explicit MemoryBuffer(std::string_view bytes) {
    // setg wants non-const pointers, but no writing area is set, so nothing is stored through P.
    char* p = const_cast<char*>(bytes.data());
    setg(p, p, p + bytes.size());
  }
};

// The archive read as it is parsed: each field is checked for its type and stored as it
// arrives, keys the archive does not define are passed over without being kept, and lists are
// kept only up to their limit (past it, entries are still checked but dropped), so the memory
// held stays close to what the archive stores rather than to its parsed tree. The first value of
// a wrong type fails in the manner of the JSON reader, once the document proved well formed.
class ArchiveReader {
public:
  // CAP must be the buffer that feeds this reader. The public members below are the events
  // sax_parse calls; except for parse_error they return true, even after a wrong type, so that the
  // syntax is checked to the end of the document.
  explicit ArchiveReader(const TextCap& cap) : cap_(cap) {}

  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool null() { return scalar(Value{Type::Null}); }
  bool boolean(bool v) {
    Value x{Type::Boolean};
    x.flag = v;
    return scalar(x);
  }
  bool number_integer(number_integer_t v) {
    Value x{Type::Integer};
    x.integer = v;
    return scalar(x);
  }
  bool number_unsigned(number_unsigned_t v) {
    Value x{Type::Unsigned};
    x.unsignedInteger = v;
    return scalar(x);
  }
  bool number_float(number_float_t v, const string_t&) {
    Value x{Type::Float};
    x.number = v;
    return scalar(x);
  }
  bool string(string_t& v) {
    Value x{Type::Text};
    x.text = &v;
    // The count moves on before any test of the level, so it keeps step with the cap in parts that
    // are passed over too.
    x.cut = cap_.cut(texts_++);
    bool ok = scalar(x);
    // The reader keeps the capacity of its text buffer: a long text passed over is let go.
    if (v.capacity() > 4096) string_t().swap(v);
    return ok;
  }
  bool binary(binary_t&) { return scalar(Value{Type::Other}); }
  bool start_object(std::size_t) { return open(Type::Object); }
  bool start_array(std::size_t) { return open(Type::Array); }
  bool key(string_t& k) {
    // The cap counts keys as texts; without this step cut marks would be looked up for the wrong
    // values.
    ++texts_;
    // The key stays on its object's frame until the next key, and tells the value, list or object
    // that follows which field it belongs to. The stack cannot be empty here, as the enclosing
    // object pushed a frame.
    stack_.back().key = k;
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // A complete first document followed by anything is its own fault.
    syntax_ = complete_ ? std::string(kInvalidArchive) : common::withoutJSONPrefix(e.what());
    return false;
  }

  /// The archive, or the first fault.
  Transfer finish() {
    if (!syntax_.empty()) throw Error(syntax_);
    if (!failure_.empty()) throw Error(failure_);
    // Members wait until the end because albums may stand before the photos in the document, and a
    // repeated photos key may replace the list they refer to.
    resolveMembers();
    // The counters are compared rather than the list sizes, because a list stops growing at its
    // limit: with a limit of 3 and five entries the list holds 3 and the counter 5.
    if (t_.Schema != kTransferSchema || counts_[kCategories] > kMaxArchiveCategories ||
        counts_[kPhotos] > kMaxArchivePhotos || counts_[kAlbums] > kMaxArchiveAlbums ||
        counts_[kHistory] > kMaxArchiveHistory)
      throw Error(kUnsupportedArchive);
    // The result is moved out, so finish() can be called only once.
    return std::move(t_);
  }

private:
  enum class Type { Null, Boolean, Integer, Unsigned, Float, Text, Object, Array, Other };
  struct Value {
    Type type;
    bool flag = false;
    int64_t integer = 0;
    uint64_t unsignedInteger = 0;
    double number = 0;
    // Points at the parser's own text, good only during the event; a field reader may move the
    // content out.
    string_t* text = nullptr;
    bool cut = false;  // a text longer than kMaxArchiveText, cut short
  };
  // What a level of the document is: the archive, a list of entries, an entry, or passed over.
  enum class Level {
    Skip,
    Top,
    Categories,
    Category,
    Images,
    Image,
    Photos,
    Photo,
    Albums,
    Album,
    Members,
    History,
    Query
  };
  struct Frame {
    Frame(Level l, bool k = true) : level(l), kept(k) {}
    Level level;
    bool kept;  // false: an entry past its list's limit, checked but dropped
    std::string key;
  };
  // The lists whose entries are counted, past their limits too.
  enum List { kCategories, kPhotos, kAlbums, kHistory, kImages };

  // An album's members while reading: canonical ids as 16 bytes, and whether some other text
  // (which can name no photo entry) was among them.
  struct Refs {
    std::vector<std::array<uint8_t, 16>> ids;
    bool other = false;
  };

  static const char* typeName(Type t) {
    switch (t) {
      case Type::Null:
        return "null";
      case Type::Boolean:
        return "boolean";
      case Type::Integer:
      case Type::Unsigned:
      case Type::Float:
        return "number";
      case Type::Text:
        return "string";
      case Type::Object:
        return "object";
      case Type::Array:
        return "array";
      case Type::Other:
        return "binary";
    }
    return "value";
  }

  // Keeps the first fault only, for instance "json: cannot read string into int64 field schema".
  // It returns true so that parsing goes on, since a syntax fault found later takes precedence in
  // finish().
  bool wrongType(const std::string& key, const char* want, Type got) {
    if (failure_.empty())
      failure_ = std::string("json: cannot read ") + typeName(got) + " into " + want + " field " + key;
    return true;
  }

  // Field readers in the manner of the JSON reader: null leaves the default.
  void text(const std::string& key, const Value& v, std::string& out) {
    if (v.type == Type::Null) return;
    if (v.type != Type::Text) {
      wrongType(key, "string", v.type);
      return;
    }
    // The parser's text is taken over instead of copied, so a long one is not held twice.
    out = std::move(*v.text);
  }
  void integer(const std::string& key, const Value& v, int64_t& out) {
    if (v.type == Type::Null) return;
    // The JSON library delivers whole numbers from 0 up as unsigned and negative ones as signed,
    // so both are taken. 9223372036854775807 still fits; one more is a wrong type, and so is 1.0,
    // which arrives as a float.
    if (v.type == Type::Integer) out = v.integer;
    else if (v.type == Type::Unsigned && v.unsignedInteger <= uint64_t(INT64_MAX)) out = int64_t(v.unsignedInteger);
    else wrongType(key, "int64", v.type);
  }
  void number(const std::string& key, const Value& v, double& out) {
    if (v.type == Type::Null) return;
    if (v.type == Type::Integer) out = double(v.integer);
    else if (v.type == Type::Unsigned) out = double(v.unsignedInteger);
    else if (v.type == Type::Float) out = v.number;
    else wrongType(key, "float64", v.type);
  }
  void flag(const std::string& key, const Value& v, bool& out) {
    if (v.type == Type::Null) return;
    if (v.type == Type::Boolean) out = v.flag;
    else wrongType(key, "bool", v.type);
  }

  // Packs the hex digits two to a byte, the first in the high half, so a and 5 give 0xA5; other
  // characters are passed over. Ids in this form need no heap block each, which keeps long member
  // lists small.
  static std::optional<std::array<uint8_t, 16>> packID(std::string_view id) {
    if (!common::ValidID(id)) return std::nullopt;
    std::array<uint8_t, 16> out{};
    size_t k = 0;
    for (size_t i = 0; i < id.size() && k < 32; ++i) {
      int d = common::hexDigit(id[i]);
      if (d < 0) continue;
      out[k / 2] = static_cast<uint8_t>(out[k / 2] | (k % 2 ? d : d << 4));
      ++k;
    }
    return out;
  }

  // Album members become positions of photo entries, each once; a member that names no entry
  // (or is no id at all) becomes kNoArchivePhoto, which the restore refuses.
  void resolveMembers() {
    // Sorted by id and then by position, so each member is found by halving instead of a walk over
    // the photos.
    std::vector<std::pair<std::array<uint8_t, 16>, uint32_t>> byID;
    byID.reserve(t_.Photos.size());
    for (size_t i = 0; i < t_.Photos.size(); ++i)
      if (auto id = packID(t_.Photos[i].ID)) byID.emplace_back(*id, static_cast<uint32_t>(i));
    std::sort(byID.begin(), byID.end());
    for (size_t a = 0; a < t_.Albums.size(); ++a) {
      // refs_ and Albums are cleared and extended together, so index A means the same album in
      // both.
      Refs& r = refs_[a];
      std::vector<uint32_t>& out = t_.Albums[a].Members;
      if (r.other) out.push_back(kNoArchivePhoto);
      for (const auto& id : r.ids) {
        // Searching with position 0 lands on the lowest position of that id, so an id listed twice
        // resolves to its first entry.
        auto it = std::lower_bound(byID.begin(), byID.end(), std::make_pair(id, uint32_t(0)));
        out.push_back(it != byID.end() && it->first == id ? it->second : kNoArchivePhoto);
      }
      // Swapping with a temporary frees this album's ids at once; clear() would keep their memory.
      Refs().ids.swap(r.ids);
      // For photos A, B the members B, A, B arrive as 1, 0, 1 and leave as 0, 1. The duplicates
      // must be adjacent for unique() to remove them, hence the sort.
      std::sort(out.begin(), out.end());
      out.erase(std::unique(out.begin(), out.end()), out.end());
      out.shrink_to_fit();
    }
  }

  bool scalar(const Value& v) {
    if (stack_.empty()) {
      // The document is a single value other than an object.
      complete_ = true;
      return wrongType("archive", "object", v.type);
    }
    Frame& f = stack_.back();
    // After the first fault nothing more is stored; the events only keep the stack in step while
    // the rest of the syntax is read.
    if (f.level == Level::Skip || !failure_.empty()) return true;
    switch (f.level) {
      case Level::Categories:
      case Level::Photos:
      case Level::Albums:
      case Level::History:
      case Level::Images:
        // Inside a list null is a wrong type as well, unlike in a field, where it leaves the
        // default.
        return wrongType(listKey(f.level), "object", v.type);
      case Level::Members:
        if (v.type != Type::Text) return wrongType("photos", "string", v.type);
        if (f.kept) {
          Refs& r = refs_.back();
          // Texts that are no id are remembered by one flag, because however many there are they
          // end as a single kNoArchivePhoto.
          if (auto id = packID(*v.text)) r.ids.push_back(*id);
          else r.other = true;
        }
        return true;
      default:
        field(f, v);
        return true;
    }
  }

  static const char* listKey(Level l) {
    switch (l) {
      case Level::Categories:
        return "categories";
      case Level::Photos:
        return "photos";
      case Level::Albums:
        return "albums";
      case Level::History:
        return "history";
      default:
        return "images";
    }
  }

  void field(Frame& f, const Value& v) {
    const std::string& k = f.key;
    switch (f.level) {
      case Level::Top:
        if (k == "schema") integer(k, v, t_.Schema);
        else if (isList(Level::Top, k) && v.type != Type::Null) wrongType(k, "array", v.type);
        break;
      case Level::Category: {
        // An entry past the limit is read into the spare one, so the same code checks its types
        // without the list growing.
        TransferCategory& c = f.kept ? t_.Categories.back() : spareCategory_;
        if (k == "id") text(k, v, c.ID);
        else if (k == "name") text(k, v, c.Name);
        else if (k == "query") text(k, v, c.Query);
        else if (k == "clip") number(k, v, c.CLIP);
        else if (k == "siglip") number(k, v, c.SigLIP);
        else if (k == "count") integer(k, v, c.Count);
        else if (k == "images" && v.type != Type::Null) wrongType(k, "array", v.type);
        break;
      }
      case Level::Image: {
        TransferExample& e = f.kept ? t_.Categories.back().Images.back() : spareExample_;
        if (k == "name") {
          text(k, v, e.Name);
        } else if (k == "data") {
          // The mark outlives the parse: checkTransfer answers it with kInvalidArchiveExample.
          if (v.cut) {
            // Far more than an example may hold: refused without being decoded.
            e.Oversized = true;
            break;
          }
          std::string data;
          text(k, v, data);
          // A wrong type has just been recorded, and DATA is still empty, so there is nothing to
          // decode.
          if (!failure_.empty()) break;
          try {
            e.Data = decodeBase64(data);
          } catch (const std::exception& ex) {
            // A decoding fault is kept like a wrong type, so it too is reported only when the rest
            // of the document is well formed.
            failure_ = ex.what();
          }
          // The data of a dropped image is decoded only to find its faults, and the memory is
          // given back right away.
          if (!f.kept) std::string().swap(e.Data);
        }
        break;
      }
      case Level::Photo: {
        TransferPhoto& p = f.kept ? t_.Photos.back() : sparePhoto_;
        if (k == "id") text(k, v, p.ID);
        else if (k == "name") text(k, v, p.Name);
        else if (k == "relative") text(k, v, p.Relative);
        else if (k == "sha256") text(k, v, p.SHA256);
        else if (k == "category") text(k, v, p.Category);
        else if (k == "manual") flag(k, v, p.Manual);
        else if (k == "photoKit") flag(k, v, p.PhotoKit);
        else if (k == "processed") integer(k, v, p.Processed);
        break;
      }
      case Level::Album: {
        TransferAlbum& a = f.kept ? t_.Albums.back() : spareAlbum_;
        if (k == "name") text(k, v, a.Name);
        else if (k == "photos" && v.type != Type::Null) wrongType(k, "array", v.type);
        break;
      }
      case Level::Query: {
        Query& q = f.kept ? t_.History.back() : spareQuery_;
        if (k == "id") text(k, v, q.ID);
        else if (k == "text") text(k, v, q.Text);
        else if (k == "at") integer(k, v, q.At);
        break;
      }
      default:
        break;
    }
  }

  // Whether KEY of an object at LEVEL holds a list, and which.
  static bool isList(Level level, const std::string& key, Level* list = nullptr) {
    // Skip doubles as the answer for "no list". LIST is written in either case, so the caller may
    // read it after a false result.
    Level l = Level::Skip;
    if (level == Level::Top) {
      if (key == "categories") l = Level::Categories;
      else if (key == "photos") l = Level::Photos;
      else if (key == "albums") l = Level::Albums;
      else if (key == "history") l = Level::History;
    } else if (level == Level::Category && key == "images") {
      l = Level::Images;
    } else if (level == Level::Album && key == "photos") {
      l = Level::Members;
    }
    if (list) *list = l;
    return l != Level::Skip;
  }

  // The type a scalar field of an object at LEVEL takes; null for keys that are no such field.
  static const char* scalarField(Level level, const std::string& key) {
    // Consulted when an object or array stands where a scalar belongs, to name the expected type
    // in the message. A field added to field() needs its entry here with the type its reader
    // reports, or such a value is passed over without a fault.
    static const std::map<std::pair<Level, std::string>, const char*> fields = {
        {{Level::Top, "schema"}, "int64"},      {{Level::Category, "id"}, "string"},
        {{Level::Category, "name"}, "string"},  {{Level::Category, "query"}, "string"},
        {{Level::Category, "clip"}, "float64"}, {{Level::Category, "siglip"}, "float64"},
        {{Level::Category, "count"}, "int64"},  {{Level::Image, "name"}, "string"},
        {{Level::Image, "data"}, "string"},     {{Level::Photo, "id"}, "string"},
        {{Level::Photo, "name"}, "string"},     {{Level::Photo, "relative"}, "string"},
        {{Level::Photo, "sha256"}, "string"},   {{Level::Photo, "category"}, "string"},
        {{Level::Photo, "manual"}, "bool"},     {{Level::Photo, "photoKit"}, "bool"},
        {{Level::Photo, "processed"}, "int64"}, {{Level::Album, "name"}, "string"},
        {{Level::Query, "id"}, "string"},       {{Level::Query, "text"}, "string"},
        {{Level::Query, "at"}, "int64"},
    };
    auto it = fields.find({level, key});
    return it == fields.end() ? nullptr : it->second;
  }

  // Each path through here pushes exactly one frame, because close() pops one at each end event. A
  // path without a push would put the outer levels out of step.
  bool open(Type type) {
    if (stack_.empty()) {
      if (type == Type::Object) {
        stack_.push_back(Frame(Level::Top));
        return true;
      }
      // The frame pushed by skip() lets the contents of a top-level array be read through to its
      // end before the fault is reported.
      wrongType("archive", "object", type);
      return skip();
    }
    Frame& f = stack_.back();
    if (f.level == Level::Skip || !failure_.empty()) return skip();
    switch (f.level) {
      case Level::Categories:
      case Level::Photos:
      case Level::Albums:
      case Level::History:
      case Level::Images:
        if (type != Type::Object) {
          wrongType(listKey(f.level), "object", type);
          return skip();
        }
        return entry(f);
      case Level::Members:
        wrongType("photos", "string", type);
        return skip();
      default:
        break;
    }
    Level list;
    if (isList(f.level, f.key, &list)) {
      if (type != Type::Array) {
        wrongType(f.key, "array", type);
        return skip();
      }
      return startList(f, list);
    }
    // An unknown key yields null here, and its object or array is passed over without a fault.
    if (const char* want = scalarField(f.level, f.key)) wrongType(f.key, want, type);
    return skip();
  }

  // Whatever opens inside a skipped level is skipped in turn, as open() tests for Skip before it
  // looks at any key.
  bool skip() {
    stack_.push_back(Frame(Level::Skip));
    return true;
  }

  // A list begins; a repeated key replaces the earlier list, as the last value of a key counts.
  bool startList(const Frame& owner, Level list) {
    // A list inside a dropped entry is dropped with it. The flag is copied first because OWNER
    // lies in stack_, which the push below may move.
    bool kept = owner.kept;
    switch (list) {
      case Level::Categories:
        t_.Categories.clear();
        counts_[kCategories] = 0;
        break;
      case Level::Photos:
        t_.Photos.clear();
        counts_[kPhotos] = 0;
        break;
      case Level::Albums:
        t_.Albums.clear();
        // Cleared together with Albums; otherwise back() and the indexes would pair an album with
        // another's members.
        refs_.clear();
        counts_[kAlbums] = 0;
        break;
      case Level::History:
        t_.History.clear();
        counts_[kHistory] = 0;
        break;
      case Level::Images:
        if (kept) t_.Categories.back().Images.clear();
        counts_[kImages] = 0;
        break;
      case Level::Members:
        // Only the members read so far for the current album go; refs_ keeps its one entry per
        // kept album.
        if (kept) refs_.back() = Refs();
        break;
      default:
        break;
    }
    stack_.push_back(Frame(list, kept));
    return true;
  }

  // An entry of the list of frame F begins: kept while the list is within its limit. Past its
  // limit a list only needs to be known too long; one image past ten makes its category invalid.
  bool entry(const Frame& f) {
    // Counts first and compares after: with a limit of 3 the third entry is kept, and the fourth
    // is counted but dropped.
    auto within = [&](List which, size_t limit) { return ++counts_[which] <= limit; };
    Frame next(Level::Skip, false);
    switch (f.level) {
      case Level::Categories:
        next = Frame(Level::Category, within(kCategories, kMaxArchiveCategories));
        if (next.kept) t_.Categories.emplace_back();
        else spareCategory_ = TransferCategory();
        break;
      case Level::Photos:
        next = Frame(Level::Photo, within(kPhotos, kMaxArchivePhotos));
        if (next.kept) t_.Photos.emplace_back();
        else sparePhoto_ = TransferPhoto();
        break;
      case Level::Albums:
        next = Frame(Level::Album, within(kAlbums, kMaxArchiveAlbums));
        if (next.kept) {
          t_.Albums.emplace_back();
          refs_.emplace_back();
        } else {
          spareAlbum_ = TransferAlbum();
        }
        break;
      case Level::History:
        next = Frame(Level::Query, within(kHistory, kMaxArchiveHistory));
        if (next.kept) t_.History.emplace_back();
        else spareQuery_ = Query();
        break;
      case Level::Images:
        // One image above the maximum is kept so that checkTransfer sees a list that is too long:
        // with ten allowed, the eleventh is stored and the twelfth dropped. Images of a dropped
        // category are not counted at all.
        next = Frame(Level::Image, f.kept && within(kImages, static_cast<size_t>(kMaxExamples) + 1));
        if (next.kept) t_.Categories.back().Images.emplace_back();
        else spareExample_ = TransferExample();
        break;
      default:
        break;
    }
    // F lies in stack_ and may be moved by this push, so it is read only before it.
    stack_.push_back(next);
    return true;
  }

  bool close() {
    stack_.pop_back();
    // The outermost value has ended, so a syntax fault from now on concerns what follows the
    // document, which parse_error reports differently.
    if (stack_.empty()) complete_ = true;
    return true;
  }

  const TextCap& cap_;
  size_t texts_ = 0;  // texts met, keys included
  Transfer t_;
  // One per kept album, in step with t_.Albums; back() belongs to the album being read.
  std::vector<Refs> refs_;
  // Indexed by List. The image count starts anew with each image list, the others only when their
  // list does.
  size_t counts_[5] = {};
  // The innermost level is last; empty before the outermost value begins and after it ends.
  std::vector<Frame> stack_;
  bool complete_ = false;
  // The first fault of each kind, empty while there is none; finish() looks at syntax_ first.
  std::string syntax_, failure_;
  // Entries past their list's limit are read into these and dropped.
  TransferCategory spareCategory_;
  TransferExample spareExample_;
  TransferPhoto sparePhoto_;
  TransferAlbum spareAlbum_;
  Query spareQuery_;
};

// False for an id that is malformed or already in SEEN. A malformed one is not recorded, as the
// test stops before the insertion.
bool freshID(const std::string& id, std::set<std::string>& seen) {
  return common::ValidID(id) && seen.insert(id).second;
}

}  // namespace

void to_json(ordered_json& j, const TransferResult& r) {
  j = ordered_json{{"photos", r.Photos}, {"missing", r.Missing}, {"unresolved", nullptr}};
  // Null means that no photo was missing; once one is, a list of names takes its place.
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
      for (const auto& e : c.Images)
        images.push_back(ordered_json{{"name", e.Name}, {"data", common::encodeBase64(e.Data)}});
      o["images"] = std::move(images);
    }
    categories.push_back(std::move(o));
  }
  doc["categories"] = std::move(categories);
  ordered_json photos = ordered_json::array();
  for (const auto& p : t.Photos) {
    ordered_json o{{"id", p.ID}, {"name", p.Name}};
    // Empty texts and a false photoKit are left out to keep the archive short; the reader does not
    // require these keys.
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
  for (const auto& a : t.Albums) {
    // Positions become photo ids again, the form in which the reader takes members. A position
    // outside the photo list is left out.
    ordered_json members = ordered_json::array();
    for (uint32_t m : a.Members)
      if (m < t.Photos.size()) members.push_back(t.Photos[m].ID);
    albums.push_back(ordered_json{{"name", a.Name}, {"photos", std::move(members)}});
  }
  doc["albums"] = std::move(albums);
  ordered_json history = ordered_json::array();
  for (const auto& q : t.History) history.push_back(ordered_json{{"id", q.ID}, {"text", q.Text}, {"at", q.At}});
  doc["history"] = std::move(history);
  // File names are bytes: text that is not UTF-8 travels with replacement characters.
  return doc.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

Transfer decodeTransfer(std::string_view bytes) {
  // The bytes are only borrowed for the parse; the Transfer that comes back owns its texts and
  // keeps no view of them.
  MemoryBuffer memory(bytes);
  std::istream in(&memory);
  return decodeTransfer(in);
}

Transfer decodeTransfer(std::istream& in) {
  // The cap reads the stream's buffer directly and must be the same object the reader asks about
  // cuts, so both are built around it.
  TextCap cap(*in.rdbuf());
  std::istream capped(&cap);
  ArchiveReader reader(cap);
  // The returned flag is not needed: a fault is held in READER, and finish() throws it.
  json::sax_parse(capped, &reader);
  return reader.finish();
}

// Tells whether RELATIVE stays below the folder it is joined to by its parts alone: "a/../b" is
// refused for its second part, while "a..b" passes, since only a whole part equal to ".." counts.
// Empty paths, a leading slash and a backslash anywhere are refused too.
bool lookupAllowed(std::string_view relative) {
  if (relative.empty() || relative.front() == '/' || relative.find('\\') != std::string_view::npos) return false;
  size_t start = 0;
  // The bound includes the size itself, so a trailing slash yields one last empty part; substr
  // allows a start at the very end.
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    if (relative.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// Throws at the first fault found. Categories go first because photos are tested against the ids
// collected from them. CHECK may be empty, in which case the image contents are not examined here.
void checkTransfer(const Transfer& archive, const ImageName& supported, const ExampleCheck& check) {
  std::set<std::string> categoryIDs;
  for (const auto& c : archive.Categories) {
    if (!freshID(c.ID, categoryIDs) || !validCategory(c.Name, c.Query, c.CLIP, c.SigLIP) ||
        c.Images.size() > static_cast<size_t>(kMaxExamples))
      throw Error(kInvalidArchiveCategory);
    for (const auto& e : c.Images) {
      // An image whose text was cut short carries no data, so its mark has to be tested beside the
      // size.
      if (!supported(e.Name) || e.Oversized || e.Data.size() > kMaxArchiveExampleBytes)
        throw Error(kInvalidArchiveExample);
      if (check) check(e);
    }
  }
  std::set<std::string> photoIDs;
  for (const auto& p : archive.Photos) {
    if (!freshID(p.ID, photoIDs) || p.Name.empty() || p.Name.size() > kMaxArchivePhotoName)
      throw Error(kInvalidArchivePhoto);
    // An empty category means the photo has none; any other must be the id of a category in this
    // archive.
    if (!p.Category.empty() && !categoryIDs.count(p.Category)) throw Error(kMissingArchiveCategory);
  }
  for (const auto& a : archive.Albums) {
    if (!ValidateName(a.Name)) throw Error(kInvalidArchiveAlbum);
    // Catches kNoArchivePhoto, the position given to members that name no entry, along with any
    // other position outside the list.
    for (uint32_t m : a.Members)
      if (m >= archive.Photos.size()) throw Error(kUnknownArchivePhoto);
  }
}

std::string placeholderPath(const std::string& parent, const std::string& id) {
  // A parent of "/" becomes empty, so the path begins with one slash instead of two.
  std::string base = parent == "/" ? "" : parent;
  return base + "/" + kUnresolvedFolder + "/" + id;
}

// From parent "/lib", "/lib/2020/a.jpg" gives "2020/a.jpg". "/library/a.jpg" gives an empty text,
// because the slash added to the prefix makes it end at a whole folder name. The parent itself
// gives an empty text too.
std::string relativeTo(const std::string& path, const std::string& parent) {
  std::string prefix = parent == "/" ? "/" : parent + "/";
  if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return "";
  std::string rest = path.substr(prefix.size());
  return lookupAllowed(rest) ? rest : "";
}

// The photos are read before the albums because members are stored as positions in t.Photos.
Transfer TransferStore::GetTransfer(const Context& ctx, const std::string& parent) {
  Transfer t;
  conn_.withDB(ctx, [&](SQLite::Database& db) {
    SQLite::Statement cats(db,
                           "SELECT c.id, c.name, c.query, c.clip, c.siglip,"
                           " (SELECT count(*) FROM photos p WHERE p.category_id = c.id) AS photo_count"
                           " FROM categories c ORDER BY c.position, c.id");
    // One prepared statement serves each category in turn; rowid order gives the images in the
    // order of their rows.
    SQLite::Statement examples(db, "SELECT name, data FROM examples WHERE category_id = ? ORDER BY rowid");
    while (cats.executeStep()) {
      ctx.check();
      TransferCategory c;
      c.ID = cats.getColumn("id").getString();
      c.Name = cats.getColumn("name").getString();
      c.Query = cats.getColumn("query").getString();
      c.CLIP = cats.getColumn("clip").getDouble();
      c.SigLIP = cats.getColumn("siglip").getDouble();
      c.Count = cats.getColumn("photo_count").getInt64();
      rebind(examples, c.ID);
      while (examples.executeStep())
        c.Images.push_back(TransferExample{examples.getColumn("name").getString(), blobOf(examples.getColumn("data"))});
      t.Categories.push_back(std::move(c));
    }
  });
  conn_.withDB(ctx, [&](SQLite::Database& db) {
    SQLite::Statement st(
        db,
        "SELECT id, name, path, digest, coalesce(category_id, '') AS category, manual, processed FROM photos "
        "ORDER BY id");
    while (st.executeStep()) {
      TransferPhoto p;
      p.ID = st.getColumn("id").getString();
      p.Name = st.getColumn("name").getString();
      // Empty for a photo outside PARENT; the photo is still listed, only without a path to look
      // for it by.
      p.Relative = relativeTo(st.getColumn("path").getString(), parent);
      p.SHA256 = st.getColumn("digest").getString();
      p.Category = st.getColumn("category").getString();
      p.Manual = st.getColumn("manual").getInt() != 0;
      p.Processed = st.getColumn("processed").getInt64();
      t.Photos.push_back(std::move(p));
    }
  });
  ctx.check();
  conn_.withDB(ctx, [&](SQLite::Database& db) {
    SQLite::Statement albums(db, "SELECT id, name FROM albums ORDER BY name_key");
    SQLite::Statement members(db, "SELECT photo_id FROM album_photos WHERE album_id = ? ORDER BY photo_id");
    while (albums.executeStep()) {
      TransferAlbum a;
      a.Name = albums.getColumn("name").getString();
      rebind(members, albums.getColumn("id").getString());
      while (members.executeStep()) {
        // Photos are listed by id, so a member is found by halving.
        std::string id = members.getColumn("photo_id").getString();
        auto it = std::lower_bound(t.Photos.begin(), t.Photos.end(), id,
                                   [](const TransferPhoto& p, const std::string& v) { return p.ID < v; });
        // A member that is not among the photos read above is left out. Both queries order by
        // photo id, so the positions come out ascending, the same form the archive reader
        // produces.
        if (it != t.Photos.end() && it->ID == id) a.Members.push_back(static_cast<uint32_t>(it - t.Photos.begin()));
      }
      t.Albums.push_back(std::move(a));
    }
  });
  t.History = conn_.withDB(ctx, [&](SQLite::Database& db) { return searchHistory(db); });
  return t;
}

namespace {

// The connection's page cache at 32 MiB while it lives, then back to what it was.
class LargerCache {
public:
  // A negative cache_size counts KiB instead of pages, so -32768 is 32 MiB. The earlier value is
  // read first and put back with its sign, whichever unit it was in.
  explicit LargerCache(SQLite::Database& db) : db_(db), before_(db.execAndGet("PRAGMA cache_size").getInt()) {
    db_.exec("PRAGMA cache_size = -32768");
  }
  LargerCache(const LargerCache&) = delete;
  LargerCache& operator=(const LargerCache&) = delete;
  // Runs when an exception leaves the scope as well, so it uses tryExec, which returns an error
  // code instead of throwing.
  ~LargerCache() { db_.tryExec("PRAGMA cache_size = " + std::to_string(before_)); }

private:
  SQLite::Database& db_;
  int before_;
};

}  // namespace

TransferResult TransferStore::Restore(const Context& ctx, const Transfer& archive, const Root& parent,
                                      const MatchSource& matched) {
  // Makes sure that ids are well formed and unique and that categories and members refer to
  // entries of the archive, which the at() lookups below depend on. Image names are accepted as
  // they are and no content check is passed.
  checkTransfer(
      archive, [](std::string_view) { return true; }, nullptr);
  return conn_.transaction(ctx, [&](SQLite::Database& db) {
    // Thumbnails pass through the page cache in hundreds of megabytes; a larger cache keeps the
    // index pages of the new rows in it meanwhile instead of writing them out again and again.
    LargerCache cache(db);
    TransferResult result;
    // From the archive's ids to the catalog's, which differ where a row already existed and, for a
    // new category, because it gets an id of its own.
    std::map<std::string, std::string> categoryIDs;
    std::map<std::string, std::string> photoIDs;

    SQLite::Statement findCategory(db, "SELECT id FROM categories WHERE name_key = ?");
    SQLite::Statement updateCategory(db, "UPDATE categories SET query = ?, clip = ?, siglip = ? WHERE id = ?");
    // A new category goes to the end: with a highest position of 4 it gets 5, and in an empty
    // table max() is NULL, so coalesce gives 0.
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
      // Categories are matched by name key, not by id. A row already there keeps its id, name and
      // position and takes the archive's query and thresholds; two archive categories with the
      // same key end in one row, with the settings and images of the later.
      if (findCategory.executeStep()) {
        id = findCategory.getColumn("id").getString();
        rebind(updateCategory, c.Query, c.CLIP, c.SigLIP, id).exec();
      } else {
        id = common::newID();
        rebind(insertCategory, id, c.Name, key, c.Query, c.CLIP, c.SigLIP).exec();
      }
      findCategory.reset();
      categoryIDs[c.ID] = id;
      // The archive's images replace the ones present, so restoring the same archive again does
      // not double them.
      rebind(clearExamples, id).exec();
      for (const auto& e : c.Images) {
        rebind(insertExample, common::newID(), id, common::baseName(e.Name));
        // rebind has filled the first three parameters; the image bytes go in separately as the
        // fourth.
        bindBlob(insertExample, 4, e.Data);
        insertExample.exec();
      }
    }

    // An archive without photos adds no root. Below, the root that addRoot returns, not PARENT,
    // supplies the id for the links and the path for the placeholders.
    if (!archive.Photos.empty()) {
      Root root = addRoot(db, Root{parent.ID, parent.Path, false, true});
      // A path the catalog already holds keeps its row: only the category follows a manual one.
      SQLite::Statement findPhoto(db, "SELECT id FROM photos WHERE path_key = ?");
      // ?2 fills both path and path_key, the column findPhoto searches, and nullif stores an empty
      // category as NULL.
      SQLite::Statement insertPhoto(
          db,
          "INSERT INTO photos(id, path, path_key, name, size, modified, digest, status, problem, metadata, processed,"
          " category_id, manual) VALUES(?1, ?2, ?2, ?3, ?4, ?5, ?6, ?7, '', ?8, ?9, nullif(?10, ''), ?11)");
      // With a manual archive entry (?2 = 1) the row takes its category and loses its distance,
      // which belonged to the earlier choice. With ?2 = 0 both stay, and max() keeps a row that
      // was already manual as it was: 1 and 0 give 1.
      SQLite::Statement keepPhoto(
          db,
          "UPDATE photos SET category_id = CASE WHEN ?2 = 1 THEN nullif(?1, '') ELSE category_id"
          " END, distance = CASE WHEN ?2 = 1 THEN NULL ELSE distance END,"
          " manual = max(manual, ?2) WHERE id = ?3");
      // A link that exists already gets the new relative path and presence but keeps its seen
      // value; only a new one starts with it empty.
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
        // MATCHED is asked by position in archive.Photos. Without it each photo is treated as
        // missing.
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
          // Backslashes become slashes so that baseName finds the last part of a name written in
          // either style: "pics\a.jpg" gives "a.jpg".
          std::string slashed = p.Name;
          for (char& ch : slashed)
            if (ch == '\\') ch = '/';
          // Ids are unique within the archive, so no two missing photos share a placeholder path,
          // and a later restore below the same root finds the row again by that path.
          path = placeholderPath(root.Path, p.ID);
          name = common::baseName(slashed);
          status = photo_status::Unavailable;
          metadata = emptyMetadata;
          // The count covers each missing photo, while the list of names stops at
          // kMaxUnresolvedNames, so the two may differ.
          ++result.Missing;
          if (!result.Unresolved) result.Unresolved.emplace();
          if (result.Unresolved->size() < kMaxUnresolvedNames) result.Unresolved->push_back(name);
        }
        // Gives the catalog's id for the category; at() finds it because checkTransfer has refused
        // unknown ones and the loop above has mapped the rest.
        std::string category = p.Category.empty() ? "" : categoryIDs.at(p.Category);
        std::string id;
        if (rebind(findPhoto, path).executeStep()) {
          id = findPhoto.getColumn("id").getString();
          changed(rebind(keepPhoto, category, p.Manual ? 1 : 0, id).exec());
        } else {
          id = p.ID;
          rebind(insertPhoto, p.ID, path, name, size, modified, p.SHA256, status, metadata, p.Processed, category,
                 p.Manual ? 1 : 0)
              .exec();
        }
        findPhoto.reset();
        // A kept row has its own id, so albums must go through this map instead of using the
        // archive's id.
        photoIDs[p.ID] = id;
        // A missing photo is linked too, with no relative path and marked as not present.
        rebind(link, root.ID, id, file ? p.Relative : std::string(), file ? 1 : 0).exec();
        if (file) {
          rebind(thumb, id);
          bindBlob(thumb, 2, file->Thumb);
          thumb.exec();
        }
        // Counts every photo entry of the archive, whether inserted, kept or missing.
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
      // The insertion does nothing when the name key is taken, and the lookup after it gives the
      // album's id in both cases. An existing album keeps its members and gains those of the
      // archive.
      rebind(insertAlbum, common::newID(), a.Name, key).exec();
      rebind(findAlbum, key);
      if (!findAlbum.executeStep()) throw Error(kEntryGone);
      std::string albumID = findAlbum.getColumn("id").getString();
      findAlbum.reset();
      // Two archive photos may have ended in one row when their paths are the same, and the album
      // may hold the photo already; the statement ignores such repeats.
      for (uint32_t m : a.Members) rebind(addMember, albumID, photoIDs.at(archive.Photos.at(m).ID)).exec();
    }

    // A query already remembered keeps its row and the later of the two times: 100 in the catalog
    // and 80 in the archive leave 100.
    SQLite::Statement remember(db,
                               "INSERT INTO history(id, query, at) VALUES(?, ?, ?)"
                               " ON CONFLICT(query) DO UPDATE SET at = max(history.at, excluded.at)");
    for (const auto& q : archive.History) {
      // An empty or overlong query is passed over instead of failing the whole restore.
      if (q.Text.empty() || q.Text.size() > kMaxQueryBytes) continue;
      rebind(remember, common::newID(), q.Text, q.At).exec();
    }
    // Trims the merged history to the newest kHistoryLimit entries, ties settled by id. Older
    // entries the catalog had before may go as well.
    statement(db, "DELETE FROM history WHERE id NOT IN (SELECT id FROM history ORDER BY at DESC, id LIMIT ?)",
              kHistoryLimit)
        .exec();
    return result;
  });
}

}  // namespace ondalux::catalog
