// Rebuilding an EXIF block that is too long for libexif, which reads only the first 64 KiB of
// a block. TIFF files and the blocks some tools put into PNG, WebP and HEIF keep their
// directories anywhere, often after the pixel data; the camera's directories are copied into a
// block of their own, value bytes untouched, so libexif sees them whatever their place.

#include <algorithm>
#include <array>
#include <cstdint>
#include <new>
#include <vector>

#include "media/bytes.h"
#include "media/exif_blocks.h"

namespace ondalux::media {

namespace {

enum Kind : int { Main, Exif, GPS, Interop, kKinds };

constexpr uint16_t kPointerTags[kKinds] = {0, 0x8769, 0x8825, 0xa005};
constexpr uint16_t kThumbnailOffset = 0x0201, kThumbnailLength = 0x0202;
// Far beyond what cameras write, and small enough that four full directories without their
// out-of-line values always fit the limit.
constexpr uint64_t kMaxEntries = 1000;
constexpr uint64_t kHeaderSize = 8, kEntrySize = 12;

struct Entry {
  uint16_t tag;
  uint16_t type;
  uint32_t count;
  std::string_view value;  // the four bytes of the entry itself, or the out-of-line value
  bool outOfLine = false;
  int child = -1;  // the directory a pointer entry leads to
  bool dropped = false;
};

struct Directory {
  bool present = false;
  uint64_t at = 0;  // in the source block, then in the new one
  std::vector<Entry> entries;
};

// Bytes per value of each TIFF type; 0 for types whose size is unknown.
uint64_t unitOf(uint16_t type) {
  switch (type) {
    case 1:
    case 2:
    case 6:
    case 7:
      return 1;  // byte, ASCII, signed byte, undefined
    case 3:
    case 8:
      return 2;  // short, signed short
    case 4:
    case 9:
    case 11:
    case 13:
      return 4;  // long, signed long, float, directory
    case 5:
    case 10:
    case 12:
      return 8;  // rational, signed rational, double
    default:
      return 0;
  }
}

uint64_t padded(uint64_t n) { return n + (n & 1); }

uint64_t directorySize(const Directory& d) {
  uint64_t kept = 0;
  for (const Entry& e : d.entries) kept += e.dropped ? 0 : 1;
  return 2 + kEntrySize * kept + 4;
}

class Compactor {
public:
  explicit Compactor(std::string_view b) : b_(b), big_(b[0] == 'M') {}

  std::optional<std::string> run() {
    dirs_[Main].present = true;
    dirs_[Main].at = u32(4);
    order_.push_back(Main);
    // Each kind of directory is taken once, so a pointer back to an earlier directory (or to
    // itself) cannot make this loop go round: it runs at most once per kind.
    for (size_t i = 0; i < order_.size(); i++) {
      if (!load(order_[i]) && order_[i] == Main) return std::nullopt;
    }
    fit();
    return write();
  }

private:
  uint16_t u16(uint64_t p) const { return big_ ? bytes::be16(b_, p) : bytes::le16(b_, p); }
  uint32_t u32(uint64_t p) const { return big_ ? bytes::be32(b_, p) : bytes::le32(b_, p); }

  static int pointedKind(uint16_t tag) {
    for (int k = Exif; k < kKinds; k++) {
      if (kPointerTags[k] == tag) return k;
    }
    return -1;
  }

  // Reads the entries of directory K; false when the directory lies outside the block.
  bool load(int k) {
    Directory& d = dirs_[k];
    if (!bytes::has(b_, d.at, 2)) {
      d.present = false;
      return false;
    }
    const uint64_t room = (b_.size() - d.at - 2) / kEntrySize;  // entries that fit before the end
    const uint64_t n = std::min<uint64_t>({u16(d.at), room, kMaxEntries});
    d.entries.reserve(n);
    for (uint64_t i = 0; i < n; i++) {
      const uint64_t p = d.at + 2 + kEntrySize * i;
      Entry e{u16(p), u16(p + 2), u32(p + 4), b_.substr(p + 8, 4)};
      if (e.tag == kThumbnailOffset || e.tag == kThumbnailLength) continue;  // data left out
      if (const int child = pointedKind(e.tag); child >= 0) {
        const uint64_t at = u32(p + 8);
        if (dirs_[child].present || !bytes::has(b_, at, 2)) continue;
        dirs_[child].present = true;
        dirs_[child].at = at;
        order_.push_back(child);
        e.child = child;
      } else {
        const uint64_t size = unitOf(e.type) * e.count;  // at most 8 * (2^32 - 1): no wrap in 64 bits
        if (size > 4) {
          const uint64_t at = u32(p + 8);
          if (!bytes::has(b_, at, size) || size > kExifReadLimit) continue;
          e.value = b_.substr(at, size);
          e.outOfLine = true;
        }
      }
      d.entries.push_back(e);
    }
    return true;
  }

  uint64_t total() const {
    uint64_t n = kHeaderSize;
    for (const Directory& d : dirs_) {
      if (!d.present) continue;
      n += directorySize(d);
      for (const Entry& e : d.entries) n += !e.dropped && e.outOfLine ? padded(e.value.size()) : 0;
    }
    return n;
  }

  // Leaves out the largest values until the block fits; the camera's fields are all short.
  void fit() {
    uint64_t size = total();
    if (size <= kExifReadLimit) return;
    std::vector<Entry*> large;
    for (Directory& d : dirs_) {
      for (Entry& e : d.entries) {
        if (d.present && e.outOfLine) large.push_back(&e);
      }
    }
    std::stable_sort(large.begin(), large.end(),
                     [](const Entry* a, const Entry* b) { return a->value.size() > b->value.size(); });
    for (Entry* e : large) {
      if (size <= kExifReadLimit) break;
      e->dropped = true;
      size -= kEntrySize + padded(e->value.size());
    }
  }

  void put16(std::string& out, uint16_t v) const {
    const char lo = static_cast<char>(v & 0xff), hi = static_cast<char>(v >> 8);
    out += big_ ? hi : lo;
    out += big_ ? lo : hi;
  }
  void put32(std::string& out, uint32_t v) const {
    put16(out, static_cast<uint16_t>(big_ ? v >> 16 : v & 0xffff));
    put16(out, static_cast<uint16_t>(big_ ? v & 0xffff : v >> 16));
  }

  std::string write() {
    // Where each directory goes: one after the other, each followed by its values.
    uint64_t pos = kHeaderSize;
    for (Directory& d : dirs_) {
      if (!d.present) continue;
      d.at = pos;
      pos += directorySize(d);
      for (const Entry& e : d.entries) pos += !e.dropped && e.outOfLine ? padded(e.value.size()) : 0;
    }
    std::string out(b_.substr(0, 4));
    out.reserve(pos);
    put32(out, static_cast<uint32_t>(dirs_[Main].at));
    for (const Directory& d : dirs_) {
      if (!d.present) continue;
      uint64_t valueAt = d.at + directorySize(d);
      std::string values;
      put16(out, static_cast<uint16_t>((directorySize(d) - 6) / kEntrySize));
      for (const Entry& e : d.entries) {
        if (e.dropped) continue;
        put16(out, e.tag);
        put16(out, e.type);
        put32(out, e.count);
        if (e.child >= 0) {
          put32(out, static_cast<uint32_t>(dirs_[e.child].at));
        } else if (e.outOfLine) {
          put32(out, static_cast<uint32_t>(valueAt + values.size()));
          values += e.value;
          if (values.size() & 1) values += '\0';
        } else {
          out += e.value;
        }
      }
      put32(out, 0);  // no next directory
      out += values;
    }
    return out;
  }

  std::string_view b_;
  bool big_;
  std::array<Directory, kKinds> dirs_;
  std::vector<int> order_;  // kinds in the order they were found
};

}  // namespace

std::optional<std::string> compactExifBlock(std::string_view block) {
  if (!bytes::has(block, 0, kHeaderSize)) return std::nullopt;
  const bool little = bytes::at(block, 0, std::string_view("II*\0", 4));
  const bool big = bytes::at(block, 0, std::string_view("MM\0*", 4));
  if (!little && !big) return std::nullopt;
  try {
    return Compactor(block).run();
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace ondalux::media
