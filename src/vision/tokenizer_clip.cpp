// Byte-level BPE tokenizer of the "clip" model.

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <utf8proc.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/utf8.h"
#include "vision/tokenizer_text.h"
#include "vision/tokenizers.h"

namespace ondalux::vision {
namespace {

using common::Error;

// encode emits these two ids without a vocabulary lookup, so loadVocabulary rejects a vocabulary
// that numbers the markers differently.
constexpr int64_t kStartID = 49406;
constexpr int64_t kEndID = 49407;
constexpr std::size_t kMaxIDs = kCLIPTokens - 1;  // before the closing end id

// Alternatives are tried in order: the markers come first or they would split at their
// punctuation, and the contractions precede the punctuation run that would take their apostrophe.
// "it's 42" gives "it", "'s", "4", "2"; digits stand alone and white space is skipped. Lower-case
// contractions suffice because cleanText has already lowered the text.
constexpr const char* kWordPattern =
    R"(<\|startoftext\|>|<\|endoftext\|>|'s|'t|'re|'ve|'m|'ll|'d|\p{L}+|\p{N}|[^\s\p{L}\p{N}]+)";

// The characters that stand for the 256 byte values in vocabulary and merge texts.
std::vector<std::string> byteCharacters() {
  std::vector<std::string> table(256);
  int32_t next = 256;
  for (int b = 0; b < 256; ++b) {
    // Printable bytes stand for themselves and the rest take code points from 256 up in byte
    // order: byte 0 becomes 256, the space (32) becomes 288 and byte 127 becomes 289. The order
    // must not change, or merge texts would no longer match.
    bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
    table[b] = encodeUTF8(printable ? b : next++);
  }
  return table;
}

// A compiled pattern with JIT; match data is made per call so threads never share it.
class WordPattern {
public:
  WordPattern() {
    int code = 0;
    PCRE2_SIZE offset = 0;
    re_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kWordPattern), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP, &code,
                        &offset, nullptr);
    if (!re_) throw Error("CLIP word pattern does not compile");
    // Without JIT the interpreter gives the same matches, only slower.
    jit_ = pcre2_jit_compile(re_, PCRE2_JIT_COMPLETE) == 0;
  }
  ~WordPattern() { pcre2_code_free(re_); }
  WordPattern(const WordPattern&) = delete;
  WordPattern& operator=(const WordPattern&) = delete;

  // Calls F(word) for each non-overlapping match in TEXT, which must be valid UTF-8.
  template <class F>
  void forEach(std::string_view text, F&& f) const {
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
        pcre2_match_data_create_from_pattern(re_, nullptr), &pcre2_match_data_free);
    if (!md) throw std::bad_alloc();
    auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    PCRE2_SIZE start = 0;
    while (start < text.size()) {
      // The text was checked to be valid UTF-8 already.
      int rc = jit_ ? pcre2_jit_match(re_, subject, text.size(), start, PCRE2_NO_UTF_CHECK, md.get(), nullptr)
                    : pcre2_match(re_, subject, text.size(), start, PCRE2_NO_UTF_CHECK, md.get(), nullptr);
      if (rc == PCRE2_ERROR_NOMATCH) return;
      if (rc < 0) throw Error("CLIP word pattern failed to match");
      PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
      // No alternative matches the empty text, so every match moves forward.
      if (!f(text.substr(ov[0], ov[1] - ov[0]))) return;
      start = ov[1];
    }
  }

private:
  pcre2_code* re_ = nullptr;
  bool jit_ = false;
};

// Turns a caption into a fixed-length id sequence. The constructor reduces the merge and
// vocabulary texts to integer symbols; after that only the word cache changes, under its own lock,
// so one const object can serve several threads.
class CLIP {
public:
  CLIP(std::string_view vocabJSON, std::string_view merges) { loadMerges(merges, loadVocabulary(vocabJSON)); }

  std::vector<int64_t> encode(std::string_view text) const {
    std::string clean = cleanText(text);
    std::vector<int64_t> ids{kStartID};
    pattern_.forEach(clean, [&](std::string_view word) {
      // Stops the scan once the sequence is full. The last word may still overshoot, since
      // appendWord adds all its pieces; the code after the loop trims that.
      if (ids.size() >= kMaxIDs) return false;
      if (word == "<|startoftext|>") {
        ids.push_back(kStartID);
      } else if (word == "<|endoftext|>") {
        ids.push_back(kEndID);
      } else {
        appendWord(word, ids);
      }
      return true;
    });
    // Short input keeps its ids, gets the end id right after them and zeros behind: start, a, b
    // has n = 3, so the end id goes to index 3. Input that is too long is cut by the resize, and
    // the end id overwrites the last slot.
    std::size_t n = std::min(ids.size(), kMaxIDs);
    ids.resize(kCLIPTokens, 0);
    ids[n] = kEndID;
    return ids;
  }

private:
  using Symbol = uint32_t;
  // A lower rank means an earlier line in the merge table and is applied first.
  struct Merge {
    uint32_t rank;
    Symbol joined;
  };

  // The left symbol fills the high 32 bits, so (1, 2) and (2, 1) get different keys.
  static uint64_t pairKey(Symbol a, Symbol b) { return (uint64_t(a) << 32) | b; }

  // NFC, references decoded twice, white space folded to single spaces, lower case.
  static std::string cleanText(std::string_view text) {
    // Invalid bytes are replaced first because the later steps and the pattern match expect valid
    // UTF-8.
    std::string s = normalizeNFC(common::replaceInvalidUTF8(text));
    s = decodeCharacterReferences(decodeCharacterReferences(s));
    return lowerCase(foldWhiteSpace(s));
  }

  static std::unordered_map<std::string, int64_t> loadVocabulary(std::string_view vocabJSON) {
    nlohmann::json doc;
    try {
      doc = nlohmann::json::parse(vocabJSON);
    } catch (const nlohmann::json::exception& e) {
      throw Error(e.what());
    }
    if (!doc.is_object()) throw Error("wrong CLIP vocabulary");
    std::unordered_map<std::string, int64_t> vocab;
    vocab.reserve(doc.size());
    for (const auto& [text, id] : doc.items()) {
      if (!id.is_number_integer()) throw Error("wrong CLIP vocabulary");
      vocab.emplace(text, id.get<int64_t>());
    }
    auto has = [&](const char* text, int64_t id) {
      auto it = vocab.find(text);
      return it != vocab.end() && it->second == id;
    };
    if (!has("<|startoftext|>", kStartID) || !has("<|endoftext|>", kEndID)) {
      throw Error("wrong CLIP vocabulary");
    }
    return vocab;
  }

  // Equal texts share one symbol number, so a merge result can be an operand of a later merge.
  // Numbers are dense and index symbolVocab_.
  Symbol intern(std::string_view text) {
    auto it = symbolIDs_.find(std::string(text));
    if (it != symbolIDs_.end()) return it->second;
    Symbol s = static_cast<Symbol>(symbols_.size());
    symbols_.emplace_back(text);
    symbolIDs_.emplace(symbols_.back(), s);
    return s;
  }

  void loadMerges(std::string_view merges, const std::unordered_map<std::string, int64_t>& vocab) {
    std::size_t pos = 0;
    bool first = true;
    uint32_t rank = 0;
    // The <= lets a last line without a newline through; an empty line after a final newline is
    // dropped by the field count below.
    while (pos <= merges.size()) {
      std::size_t end = merges.find('\n', pos);
      if (end == std::string_view::npos) end = merges.size();
      std::string_view line = merges.substr(pos, end - pos);
      pos = end + 1;
      // Only the header is a comment; genuine merges may begin with "#".
      if (first && line.starts_with("#version")) {
        first = false;
        continue;
      }
      first = false;
      std::vector<std::string_view> fields = splitASCIISpace(line);
      if (fields.size() != 2) continue;
      Symbol a = intern(fields[0]);
      Symbol b = intern(fields[1]);
      // A repeated pair keeps its first rank, and rank does not advance for it.
      if (merges_.contains(pairKey(a, b))) continue;
      Symbol joined = intern(std::string(fields[0]) + std::string(fields[1]));
      merges_.emplace(pairKey(a, b), Merge{rank++, joined});
    }
    if (merges_.empty()) throw Error("CLIP merge table is empty");

    // Bytes are interned after the merges, so those the table already mentions reuse its symbols.
    // The "</w>" form marks the last byte of a word.
    std::vector<std::string> chars = byteCharacters();
    for (int b = 0; b < 256; ++b) {
      byteSymbol_[b] = intern(chars[b]);
      byteEndSymbol_[b] = intern(chars[b] + "</w>");
    }
    symbolVocab_.resize(symbols_.size());
    for (std::size_t s = 0; s < symbols_.size(); ++s) {
      auto it = vocab.find(symbols_[s]);
      // A symbol missing from the vocabulary is encoded as the end id, which doubles as the
      // unknown id.
      symbolVocab_[s] = it == vocab.end() ? kEndID : it->second;
    }
    // The texts are only needed while building.
    symbolIDs_ = {};
    symbols_ = {};
  }

  static std::vector<std::string_view> splitASCIISpace(std::string_view line) {
    std::vector<std::string_view> fields;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && space(line[i])) ++i;
      std::size_t start = i;
      while (i < line.size() && !space(line[i])) ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
  }

  // Ids are copied while the shared lock is held, because another thread may clear the cache. The
  // merging runs unlocked, so two threads may both work out a new word; emplace then keeps the
  // first entry, and both results are equal.
  void appendWord(std::string_view word, std::vector<int64_t>& ids) const {
    {
      std::shared_lock lock(cacheMu_);
      auto it = cache_.find(word);
      if (it != cache_.end()) {
        ids.insert(ids.end(), it->second.begin(), it->second.end());
        return;
      }
    }
    std::vector<int64_t> pieces = bpe(word);
    // Must come before the emplace below, which moves pieces away.
    ids.insert(ids.end(), pieces.begin(), pieces.end());
    std::unique_lock lock(cacheMu_);
    // At 65536 words the whole cache is dropped, which bounds its size without tracking use.
    if (cache_.size() >= kCacheLimit) cache_.clear();
    cache_.emplace(std::string(word), std::move(pieces));
  }

  // Starts from one symbol per byte and, each round, joins the adjacent pair of lowest rank until
  // no pair is in the table. Ranks are unique, so the order of joins is fully determined.
  std::vector<int64_t> bpe(std::string_view word) const {
    std::vector<Symbol> syms;
    syms.reserve(word.size());
    for (std::size_t i = 0; i < word.size(); ++i) {
      auto b = static_cast<unsigned char>(word[i]);
      syms.push_back(i + 1 == word.size() ? byteEndSymbol_[b] : byteSymbol_[b]);
    }
    while (syms.size() > 1) {
      const Merge* best = nullptr;
      Symbol left = 0, right = 0;
      for (std::size_t i = 0; i + 1 < syms.size(); ++i) {
        auto it = merges_.find(pairKey(syms[i], syms[i + 1]));
        if (it != merges_.end() && (!best || it->second.rank < best->rank)) {
          best = &it->second;
          left = syms[i];
          right = syms[i + 1];
        }
      }
      if (!best) break;
      std::size_t out = 0;
      for (std::size_t i = 0; i < syms.size(); ++i) {
        // Joins each occurrence of the pair from left to right without overlap: x x x becomes xx
        // x. Writing in place works because out never passes i.
        if (i + 1 < syms.size() && syms[i] == left && syms[i + 1] == right) {
          syms[out++] = best->joined;
          ++i;
        } else {
          syms[out++] = syms[i];
        }
      }
      syms.resize(out);
    }
    std::vector<int64_t> ids;
    ids.reserve(syms.size());
    for (Symbol s : syms) ids.push_back(symbolVocab_[s]);
    return ids;
  }

  // Lets the cache be searched by string_view without building a string for each lookup.
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  static constexpr std::size_t kCacheLimit = 1 << 16;

  std::vector<std::string> symbols_;
  std::unordered_map<std::string, Symbol> symbolIDs_;
  std::unordered_map<uint64_t, Merge> merges_;
  std::vector<int64_t> symbolVocab_;  // symbol -> vocabulary id
  Symbol byteSymbol_[256] = {};
  Symbol byteEndSymbol_[256] = {};
  WordPattern pattern_;

  mutable std::shared_mutex cacheMu_;
  mutable std::unordered_map<std::string, std::vector<int64_t>, StringHash, std::equal_to<>> cache_;
};

}  // namespace

Tokenizer newCLIP(std::string_view vocabJSON, std::string_view merges) {
  // The returned function shares ownership, so its copies use the same tables and word cache,
  // which live until the last copy is gone.
  auto clip = std::make_shared<const CLIP>(vocabJSON, merges);
  return [clip](std::string_view text) { return clip->encode(text); };
}

}  // namespace ondalux::vision
