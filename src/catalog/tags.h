#pragma once
// Generated tags of photos, the per-source revision the tagger compares, the recognised-text
// documents and their full-text index, and the queries that read them back.

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "catalog/filters.h"
#include "catalog/part.h"

namespace ondalux::catalog {

inline constexpr const char* kTextSearchTooLong = "enter a search of up to 512 bytes";
inline constexpr const char* kPhraseWords = "enter a phrase of 1 to 24 words";
inline constexpr const char* kUnknownTextMode = "unknown text search mode";
inline constexpr size_t kMaxTextQueryBytes = 512;
inline constexpr size_t kMaxPhraseWords = 24;

/// One generated label of a photo. Box is x, y, width, height as fractions of the image, or
/// empty when the tag has none.
struct Tag {
  std::string Name;
  std::string Source;
  double Confidence = 0;
  std::string Text;
  std::vector<double> Box;
};

void to_json(nlohmann::ordered_json& j, const Tag& t);

/// A tag name and source over the library: distinct photos and average confidence.
struct TagSummary {
  std::string Name;
  std::string Source;
  int64_t Count = 0;
  double Confidence = 0;
};

void to_json(nlohmann::ordered_json& j, const TagSummary& s);

struct TagFacet {
  std::string Name;
  int64_t Count = 0;
};

void to_json(nlohmann::ordered_json& j, const TagFacet& f);

struct TextMatch {
  std::string ID;
  std::string Name;
  std::string Snippet;
};

void to_json(nlohmann::ordered_json& j, const TextMatch& m);

struct TextPage {
  std::vector<TextMatch> Matches;
  int64_t Total = 0;
  int64_t OCR = 0;
};

void to_json(nlohmann::ordered_json& j, const TextPage& p);

/// The full-text argument for QUERY: its words (a letter or digit, then letters, marks or
/// digits) as one quoted phrase, so no character of the query acts as query syntax. Throws
/// kPhraseWords for no words or more than 24.
std::string phraseQuery(const std::string& query);

class TagStore : protected StorePart {
public:
  /// The photo's tags, most confident first, then by name.
  std::vector<Tag> Tags(const Context& ctx, const std::string& photoID);
  /// Every (name, source) over the library without the per-face boxes, most photos first.
  std::vector<catalog::TagSummary> TagSummary(const Context& ctx);
  /// Per photo, its distinct (name, source) pairs of SOURCES (empty: all); only Name and Source
  /// are filled.
  std::map<std::string, std::vector<catalog::TagSummary>> TagPhotos(const Context& ctx,
                                                                    const std::vector<std::string>& sources);
  /// The revision the photo was last tagged with by SOURCE; empty when never.
  std::string TagRevision(const Context& ctx, const std::string& photoID, const std::string& source);
  /// Replaces the photo's tags of SOURCE with TAGS and records REVISION, in one transaction;
  /// for "text" the photo's recognised-text document follows.
  void ReplaceTags(const Context& ctx, const std::string& photoID, const std::string& source,
                   const std::string& revision, const std::vector<Tag>& tags);
  /// Removes every tag, revision and text document.
  void ClearTags(const Context& ctx);
  /// Photos whose recognised text holds QUERY as a phrase (MODE "ocr") or whose file name
  /// contains it (MODE "filename"), under FILTER (its name field is ignored).
  TextPage SearchText(const Context& ctx, const std::string& query, const std::string& mode, Filter filter);
  /// Tag names with their photo counts under FILTER before any tag is chosen, at most 120.
  std::vector<TagFacet> TagFacets(const Context& ctx, bool categorizedOnly, const std::string& query, Filter filter);

protected:
  using StorePart::StorePart;
};

}  // namespace ondalux::catalog
