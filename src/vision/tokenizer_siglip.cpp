// SentencePiece BPE tokenizer of the "siglip2" model.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "common/utf8.h"
#include "vision/tokenizers.h"

namespace ondalux::vision {
namespace {

constexpr std::string_view kMarker = "\xE2\x96\x81";  // U+2581, the word marker
constexpr std::size_t kMaxText = std::size_t(1) << 26;

enum PieceType { kNormal = 1, kUserDefined = 4, kByte = 6 };

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Piece {
  std::string text;
  int64_t id;
};

uint64_t pairKey(int32_t a, int32_t b) { return (uint64_t(uint32_t(a)) << 32) | uint32_t(b); }

int32_t asInt32(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// Length of the UTF-8 character at TEXT[i], or 1 for a byte that is not part of one: such a
// byte is a piece of its own.
std::size_t characterLength(std::string_view text, std::size_t i) {
  return std::max<std::size_t>(1, common::utf8SequenceAt(text, i));
}

// Open-addressing map from pair keys to pieces: the merge loop's one hot lookup.
class PairTable {
public:
  void build(const std::vector<std::pair<uint64_t, int32_t>>& entries) {
    std::size_t size = 16;
    shift_ = 60;
    while (size < entries.size() * 2) {
      size *= 2;
      --shift_;
    }
    slots_.assign(size, Slot{kEmpty, -1});
    mask_ = size - 1;
    for (const auto& [key, value] : entries) {
      std::size_t i = slot(key);
      while (slots_[i].key != kEmpty && slots_[i].key != key) i = (i + 1) & mask_;
      slots_[i] = Slot{key, value};
    }
  }

  int32_t find(uint64_t key) const {
    for (std::size_t i = slot(key);; i = (i + 1) & mask_) {
      if (slots_[i].key == key) return slots_[i].value;
      if (slots_[i].key == kEmpty) return -1;
    }
  }

private:
  static constexpr uint64_t kEmpty = ~uint64_t(0);  // no pair of two valid indices has this key
  struct Slot {
    uint64_t key;
    int32_t value;
  };
  // The top bits of a Fibonacci hash depend on every bit of the key.
  std::size_t slot(uint64_t key) const { return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_); }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  int shift_ = 60;
};

std::array<int32_t, 256> filled(int32_t v) {
  std::array<int32_t, 256> a;
  a.fill(v);
  return a;
}

class SigLIP {
public:
  explicit SigLIP(std::string_view model) {
    byteIDs_.fill(-1);
    int64_t number = 0;
    int modelType = 1;
    int32_t unk = 0, eos = 2, pad = -1;
    std::string normalizer;
    protoFields(model, [&](const ProtoField& f) {
      if (f.Type != WireType::Bytes) return;
      switch (f.Number) {
        case 1:
          addPiece(f.Bytes, number++);
          break;
        case 2:
          protoFields(f.Bytes, [&](const ProtoField& t) {
            if (t.Type != WireType::Varint) return;
            switch (t.Number) {
              case 3:
                modelType = asInt32(t.Varint);
                break;
              case 35:
                byteFallback_ = t.Varint != 0;
                break;
              case 40:
                unk = asInt32(t.Varint);
                break;
              case 42:
                eos = asInt32(t.Varint);
                break;
              case 43:
                pad = asInt32(t.Varint);
                break;
              default:
                break;
            }
          });
          break;
        case 3:
          protoFields(f.Bytes, [&](const ProtoField& n) {
            if (n.Number == 1 && n.Type == WireType::Bytes) normalizer = std::string(n.Bytes);
            if (n.Type != WireType::Varint) return;
            if (n.Number == 3) leadingMarker_ = n.Varint != 0;
            if (n.Number == 4) collapse_ = n.Varint != 0;
            if (n.Number == 5) mark_ = n.Varint != 0;
          });
          break;
        default:
          break;
      }
    });
    if (modelType != 2 || eos != 1 || pad != 0 || unk != 3 || normalizer != "identity" || pieces_.empty()) {
      throw common::Error("wrong SigLIP 2 SentencePiece model");
    }
    indexPairs();
    unk_ = unk;
    eos_ = eos;
    pad_ = pad;
  }

  std::vector<int64_t> encode(std::string_view input) const {
    // Symbol links are ints; no caption comes anywhere near this.
    if (input.size() > kMaxText) throw common::Error("text too long to tokenize");
    std::string text = normalize(input);
    std::vector<Symbol> symbols = cut(text);
    merge(text, symbols);

    std::vector<int64_t> out(kSigLIPTokens, pad_);
    std::size_t n = 0;
    auto add = [&](int64_t id) {
      if (n < kSigLIPTokens - 1) out[n++] = id;
    };
    for (int i = symbols.empty() ? -1 : 0; i >= 0 && n < kSigLIPTokens - 1;
         i = symbols[static_cast<std::size_t>(i)].next) {
      const Symbol& sym = symbols[static_cast<std::size_t>(i)];
      if (sym.piece >= 0) {
        add(pieces_[static_cast<std::size_t>(sym.piece)].id);
      } else if (byteFallback_) {
        for (char c : std::string_view(text).substr(sym.start, sym.length)) {
          int64_t id = byteIDs_[static_cast<unsigned char>(c)];
          add(id >= 0 ? id : unk_);
        }
      } else {
        add(unk_);
      }
    }
    out[n] = eos_;
    return out;
  }

private:
  struct Symbol {
    std::size_t start;
    std::size_t length;
    int prev;
    int next;
    int32_t piece;  // index into pieces_, or -1 for text outside the table
  };

  struct Candidate {
    float score;
    int left;  // in text order, so the lower index is the leftmost pair on a tie
    int right;
    int32_t joined;
    uint32_t leftLength;  // a change of either length means the pair is gone
    uint32_t rightLength;
  };

  struct LowerPriority {
    bool operator()(const Candidate& a, const Candidate& b) const {
      return a.score < b.score || (a.score == b.score && a.left > b.left);
    }
  };

  void addPiece(std::string_view message, int64_t number) {
    std::string_view text;
    float score = 0;
    int type = kNormal;
    protoFields(message, [&](const ProtoField& f) {
      if (f.Number == 1 && f.Type == WireType::Bytes) text = f.Bytes;
      if (f.Number == 2 && f.Type == WireType::Fixed32) score = std::bit_cast<float>(f.Fixed);
      if (f.Number == 3 && f.Type == WireType::Varint) type = asInt32(f.Varint);
    });
    // A NaN score has no place in the order of merges; it ranks below every other.
    if (std::isnan(score)) score = -std::numeric_limits<float>::infinity();
    if ((type == kNormal || type == kUserDefined) && !text.empty() && !pieceIndex_.contains(text)) {
      bool user = type == kUserDefined;
      pieceIndex_.emplace(std::string(text), static_cast<int32_t>(pieces_.size()));
      pieces_.push_back(Piece{std::string(text), number});
      scores_.push_back(score);
      user_.push_back(user ? 1 : 0);
      if (text.size() == 1) bytePiece_[static_cast<unsigned char>(text[0])] = static_cast<int32_t>(pieces_.size() - 1);
      if (user) {
        auto first = static_cast<unsigned char>(text[0]);
        userDefined_[first].push_back(std::string(text));
      }
    }
    if (type == kByte && text.size() == 6 && text.starts_with("<0x")) {
      int hi = common::hexDigit(text[3]), lo = common::hexDigit(text[4]);
      if (hi >= 0 && lo >= 0 && byteIDs_[static_cast<std::size_t>(hi * 16 + lo)] < 0) {
        byteIDs_[static_cast<std::size_t>(hi * 16 + lo)] = number;
      }
    }
  }

  int32_t lookup(std::string_view text) const {
    if (text.size() == 1) return bytePiece_[static_cast<unsigned char>(text[0])];
    auto it = pieceIndex_.find(text);
    return it == pieceIndex_.end() ? -1 : it->second;
  }

  bool userDefined(int32_t piece) const { return piece >= 0 && user_[static_cast<std::size_t>(piece)]; }

  // Every way of writing a piece as two other pieces, neither user-defined, so that merging
  // two known symbols needs no text lookup.
  void indexPairs() {
    std::vector<std::pair<uint64_t, int32_t>> entries;
    for (std::size_t c = 0; c < pieces_.size(); ++c) {
      std::string_view text = pieces_[c].text;
      for (std::size_t k = 1; k < text.size(); ++k) {
        int32_t a = lookup(text.substr(0, k));
        int32_t b = lookup(text.substr(k));
        if (a < 0 || b < 0 || userDefined(a) || userDefined(b)) continue;
        entries.emplace_back(pairKey(a, b), static_cast<int32_t>(c));
      }
    }
    pairs_.build(entries);
  }

  // Collapsing, marking and the leading marker in one pass.
  std::string normalize(std::string_view input) const {
    std::string out;
    out.reserve(input.size() * kMarker.size() + kMarker.size());
    if (leadingMarker_) out += kMarker;
    bool pendingSpace = false;  // a collapsed run of spaces not yet written
    bool wroteText = false;
    for (char c : input) {
      if (c == ' ' && collapse_) {
        pendingSpace = wroteText;
        continue;
      }
      if (pendingSpace) {
        out += mark_ ? kMarker : std::string_view(" ");
        pendingSpace = false;
      }
      if (c == ' ' && mark_) {
        out += kMarker;
      } else {
        out += c;
      }
      wroteText = true;
    }
    return out;
  }

  std::vector<Symbol> cut(std::string_view text) const {
    std::vector<Symbol> symbols;
    std::size_t i = 0;
    while (i < text.size()) {
      std::size_t length = 0;
      // The longest user-defined piece; among equally long ones the earliest in the file.
      for (const std::string& u : userDefined_[static_cast<unsigned char>(text[i])]) {
        if (u.size() > length && text.substr(i).starts_with(u)) length = u.size();
      }
      if (length == 0) length = characterLength(text, i);
      int index = static_cast<int>(symbols.size());
      symbols.push_back(Symbol{i, length, index - 1, -1, lookup(text.substr(i, length))});
      if (index > 0) symbols[static_cast<std::size_t>(index - 1)].next = index;
      i += length;
    }
    return symbols;
  }

  void offer(std::string_view text, const std::vector<Symbol>& symbols, int left,
             std::priority_queue<Candidate, std::vector<Candidate>, LowerPriority>& queue) const {
    if (left < 0) return;
    const Symbol& l = symbols[static_cast<std::size_t>(left)];
    if (l.next < 0) return;
    const Symbol& r = symbols[static_cast<std::size_t>(l.next)];
    if (userDefined(l.piece) || userDefined(r.piece)) return;
    int32_t joined = -1;
    if (l.piece >= 0 && r.piece >= 0) {
      joined = pairs_.find(pairKey(l.piece, r.piece));
    } else {
      // Text outside the table may still join into a piece.
      joined = lookup(text.substr(l.start, l.length + r.length));
    }
    if (joined < 0) return;
    queue.push(Candidate{scores_[static_cast<std::size_t>(joined)], left, l.next, joined,
                         static_cast<uint32_t>(l.length), static_cast<uint32_t>(r.length)});
  }

  // Repeatedly joins the best-scoring adjacent pair; SYMBOLS stays a linked list in text order.
  void merge(std::string_view text, std::vector<Symbol>& symbols) const {
    std::vector<Candidate> storage;
    storage.reserve(symbols.size() * 2);
    std::priority_queue<Candidate, std::vector<Candidate>, LowerPriority> queue(LowerPriority{}, std::move(storage));
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) offer(text, symbols, static_cast<int>(i), queue);
    while (!queue.empty()) {
      Candidate c = queue.top();
      queue.pop();
      Symbol& l = symbols[static_cast<std::size_t>(c.left)];
      // Skip pairs that earlier merges have changed.
      if (l.length != c.leftLength || l.next != c.right) continue;
      Symbol& r = symbols[static_cast<std::size_t>(c.right)];
      if (r.length != c.rightLength) continue;
      l.length += r.length;
      l.next = r.next;
      if (r.next >= 0) symbols[static_cast<std::size_t>(r.next)].prev = c.left;
      r.length = 0;
      r.next = -1;
      l.piece = c.joined;
      offer(text, symbols, l.prev, queue);
      offer(text, symbols, c.left, queue);
    }
  }

  std::vector<Piece> pieces_;  // the piece table, in file order
  std::vector<float> scores_;  // of each piece, kept apart for the merge loop
  std::vector<uint8_t> user_;  // 1 for user-defined pieces
  std::unordered_map<std::string, int32_t, StringHash, std::equal_to<>> pieceIndex_;
  std::array<int32_t, 256> bytePiece_ = filled(-1);  // pieces of one byte
  PairTable pairs_;                                  // (left, right) -> joined piece
  std::vector<std::string> userDefined_[256];        // by first byte, in file order
  std::array<int64_t, 256> byteIDs_;
  bool byteFallback_ = false;
  bool leadingMarker_ = true;
  bool collapse_ = true;
  bool mark_ = true;
  int64_t unk_ = 0, eos_ = 0, pad_ = 0;
};

}  // namespace

Tokenizer newSigLIP(std::string_view model) {
  auto siglip = std::make_shared<const SigLIP>(model);
  return [siglip](std::string_view text) { return siglip->encode(text); };
}

}  // namespace ondalux::vision
