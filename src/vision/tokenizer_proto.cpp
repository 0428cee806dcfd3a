// Protocol Buffers wire-format walker for the SentencePiece model file.

#include <string>
#include <vector>

#include "common/error.h"
#include "vision/tokenizers.h"

namespace ondalux::vision {
namespace {

// Walks a serialized message front to back, without a schema, and hands each varint,
// length-delimited and 32-bit field to a callback. One cursor, moved by bounds-checked reads, is
// the only state: a tag is read first, and its wire type decides how the payload after it is
// consumed. Groups are consumed whole, up to their matching end tag. Faults surface as exceptions,
// so a callback may already have run for earlier fields.
[[noreturn]] void malformed(const std::string& what) { throw common::Error("malformed protocol buffer: " + what); }

class WireReader {
public:
  explicit WireReader(std::string_view data) : data_(data) {}

  bool done() const { return pos_ == data_.size(); }

  uint64_t varint() {
    uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (done()) malformed("unexpected end of data");
      auto b = static_cast<unsigned char>(data_[pos_++]);
      // The tenth byte holds the 64th bit only.
      if (i == 9 && b > 1) malformed("variable-length integer overflows 64 bits");
      // Groups of seven bits arrive lowest first: 0x85 0x02 gives 5 + (2 << 7) = 261.
      value |= uint64_t(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) return value;
    }
    malformed("variable-length integer overflows 64 bits");
  }

  std::string_view take(uint64_t n) {
    // Comparing with the bytes left, rather than testing pos_ + n, keeps a huge length from
    // wrapping around.
    if (n > data_.size() - pos_) malformed("unexpected end of data");
    std::string_view out = data_.substr(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }

  // Reads a tag; returns the field number and sets TYPE.
  uint32_t tag(WireType& type) {
    uint64_t t = varint();
    // The low three bits are the wire type and the rest is the number: 0x1A is field 3, Bytes.
    uint64_t number = t >> 3;
    if (number == 0 || number > 0x1FFFFFFF) malformed("invalid field number");
    auto wire = static_cast<unsigned>(t & 7);
    if (wire > 5) malformed("invalid wire type " + std::to_string(wire));
    type = static_cast<WireType>(wire);
    return static_cast<uint32_t>(number);
  }

  // Skips the rest of the group NUMBER whose start tag was just read.
  void skipGroup(uint32_t number) {
    // An explicit stack of open group numbers replaces recursion, so deep nesting uses heap
    // memory, not call stack.
    std::vector<uint32_t> open{number};
    while (!open.empty()) {
      if (done()) malformed("unexpected end of data");
      WireType type;
      uint32_t n = tag(type);
      switch (type) {
        case WireType::StartGroup:
          if (open.size() >= kMaxGroupDepth) malformed("groups nested too deeply");
          open.push_back(n);
          break;
        case WireType::EndGroup:
          if (n != open.back()) malformed("mismatched end of group");
          open.pop_back();
          break;
        case WireType::Varint:
          varint();
          break;
        case WireType::Fixed64:
          take(8);
          break;
        case WireType::Bytes:
          take(varint());
          break;
        case WireType::Fixed32:
          take(4);
          break;
      }
    }
  }

private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

uint32_t littleEndian32(std::string_view b) {
  uint32_t v = 0;
  // Starts at the highest byte, so 01 02 00 00 becomes 0x201. B must hold at least four bytes.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[static_cast<std::size_t>(i)]);
  return v;
}

}  // namespace

void protoFields(std::string_view message, const std::function<void(const ProtoField&)>& callback) {
  WireReader r(message);
  while (!r.done()) {
    ProtoField f;
    f.Number = r.tag(f.Type);
    switch (f.Type) {
      case WireType::Varint:
        f.Varint = r.varint();
        callback(f);
        break;
      case WireType::Bytes:
        // The length varint is consumed before the payload. The view is valid only while the
        // buffer behind MESSAGE lives.
        f.Bytes = r.take(r.varint());
        callback(f);
        break;
      case WireType::Fixed32:
        f.Fixed = littleEndian32(r.take(4));
        callback(f);
        break;
      case WireType::Fixed64:
        r.take(8);
        break;
      case WireType::StartGroup:
        r.skipGroup(f.Number);
        break;
      case WireType::EndGroup:
        // skipGroup consumes the end tag of each group it enters, so one seen here has no open
        // group.
        malformed("end of group without a start");
    }
  }
}

}  // namespace ondalux::vision
