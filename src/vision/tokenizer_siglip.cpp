// SentencePiece BPE tokenizer of the "siglip2" model.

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
#include "vision/tokenizers.h"

namespace ondalux::vision {
namespace {

constexpr std::string_view kMarker = "\xE2\x96\x81";  // U+2581, the word marker

enum PieceType { kNormal = 1, kUserDefined = 4, kByte = 6 };

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Piece {
  int64_t id;
  float score;
  bool userDefined;
};

int32_t asInt32(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// Length of the UTF-8 character at TEXT[i], or 1 for a byte that does not begin one.
std::size_t characterLength(std::string_view text, std::size_t i) {
  auto b = static_cast<unsigned char>(text[i]);
  std::size_t n = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 1;
  if (n > text.size() - i) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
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
      if (f.type != WireType::Bytes) return;
      switch (f.number) {
        case 1:
          addPiece(f.bytes, number++);
          break;
        case 2:
          protoFields(f.bytes, [&](const ProtoField& t) {
            if (t.type != WireType::Varint) return;
            switch (t.number) {
              case 3: modelType = asInt32(t.varint); break;
              case 35: byteFallback_ = t.varint != 0; break;
              case 40: unk = asInt32(t.varint); break;
              case 42: eos = asInt32(t.varint); break;
              case 43: pad = asInt32(t.varint); break;
              default: break;
            }
          });
          break;
        case 3:
          protoFields(f.bytes, [&](const ProtoField& n) {
            if (n.number == 1 && n.type == WireType::Bytes) normalizer = std::string(n.bytes);
            if (n.type != WireType::Varint) return;
            if (n.number == 3) leadingMarker_ = n.varint != 0;
            if (n.number == 4) collapse_ = n.varint != 0;
            if (n.number == 5) mark_ = n.varint != 0;
          });
          break;
        default:
          break;
      }
    });
    if (modelType != 2 || eos != 1 || pad != 0 || unk != 3 || normalizer != "identity" || pieces_.empty()) {
      throw common::Error("wrong SigLIP 2 SentencePiece model");
    }
    unk_ = unk;
    eos_ = eos;
    pad_ = pad;
  }

  std::vector<int64_t> encode(std::string_view input) const {
    std::string text = normalize(input);
    std::vector<Symbol> symbols = cut(text);
    merge(text, symbols);

    std::vector<int64_t> ids;
    ids.reserve(symbols.size());
    for (int i = symbols.empty() ? -1 : 0; i >= 0; i = symbols[static_cast<std::size_t>(i)].next) {
      std::string_view piece = std::string_view(text).substr(symbols[i].start, symbols[i].length);
      auto it = pieces_.find(piece);
      if (it != pieces_.end()) {
        ids.push_back(it->second.id);
      } else if (byteFallback_) {
        for (char c : piece) {
          int64_t id = byteIDs_[static_cast<unsigned char>(c)];
          ids.push_back(id >= 0 ? id : unk_);
        }
      } else {
        ids.push_back(unk_);
      }
    }
    std::size_t n = std::min(ids.size(), kSigLIPTokens - 1);
    std::vector<int64_t> out(kSigLIPTokens, pad_);
    std::copy(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(n), out.begin());
    out[n] = eos_;
    return out;
  }

private:
  struct Symbol {
    std::size_t start;
    std::size_t length;
    int prev;
    int next;
    bool userDefined;
  };

  struct Candidate {
    float score;
    std::size_t start;  // of the left symbol: the leftmost pair wins a tie
    int left;
    int right;
    std::size_t leftLength;
    std::size_t rightLength;
  };

  struct LowerPriority {
    bool operator()(const Candidate& a, const Candidate& b) const {
      return a.score < b.score || (a.score == b.score && a.start > b.start);
    }
  };

  void addPiece(std::string_view message, int64_t number) {
    std::string_view text;
    float score = 0;
    int type = kNormal;
    protoFields(message, [&](const ProtoField& f) {
      if (f.number == 1 && f.type == WireType::Bytes) text = f.bytes;
      if (f.number == 2 && f.type == WireType::Fixed32) score = std::bit_cast<float>(f.fixed);
      if (f.number == 3 && f.type == WireType::Varint) type = asInt32(f.varint);
    });
    // A NaN score has no place in the order of merges; it ranks below every other.
    if (std::isnan(score)) score = -std::numeric_limits<float>::infinity();
    if ((type == kNormal || type == kUserDefined) && !text.empty() && !pieces_.contains(text)) {
      bool user = type == kUserDefined;
      pieces_.emplace(std::string(text), Piece{number, score, user});
      if (user) {
        auto first = static_cast<unsigned char>(text[0]);
        userDefined_[first].push_back(std::string(text));
      }
    }
    if (type == kByte && text.size() == 6 && text.starts_with("<0x")) {
      int hi = hexDigit(text[3]), lo = hexDigit(text[4]);
      if (hi >= 0 && lo >= 0 && byteIDs_[static_cast<std::size_t>(hi * 16 + lo)] < 0) {
        byteIDs_[static_cast<std::size_t>(hi * 16 + lo)] = number;
      }
    }
  }

  std::string normalize(std::string_view input) const {
    std::string text;
    if (collapse_) {
      std::size_t i = 0;
      while (i < input.size()) {
        std::size_t end = input.find(' ', i);
        if (end == std::string_view::npos) end = input.size();
        if (end > i) {
          if (!text.empty()) text += ' ';
          text.append(input.substr(i, end - i));
        }
        i = end + 1;
      }
    } else {
      text = input;
    }
    std::string out;
    out.reserve(text.size() + kMarker.size() * 4);
    if (leadingMarker_) out += kMarker;
    for (char c : text) {
      if (c == ' ' && mark_) {
        out += kMarker;
      } else {
        out += c;
      }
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
      bool user = length > 0;
      if (!user) length = characterLength(text, i);
      int index = static_cast<int>(symbols.size());
      symbols.push_back(Symbol{i, length, index - 1, -1, user});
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
    if (l.userDefined || r.userDefined) return;
    auto it = pieces_.find(text.substr(l.start, l.length + r.length));
    if (it == pieces_.end()) return;
    queue.push(Candidate{it->second.score, l.start, left, l.next, l.length, r.length});
  }

  // Repeatedly joins the best-scoring adjacent pair; SYMBOLS stays a linked list in text order.
  void merge(std::string_view text, std::vector<Symbol>& symbols) const {
    std::priority_queue<Candidate, std::vector<Candidate>, LowerPriority> queue;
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
      l.userDefined = pieces_.find(text.substr(l.start, l.length))->second.userDefined;
      offer(text, symbols, l.prev, queue);
      offer(text, symbols, c.left, queue);
    }
  }

  std::unordered_map<std::string, Piece, StringHash, std::equal_to<>> pieces_;
  std::vector<std::string> userDefined_[256];  // by first byte, in file order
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
