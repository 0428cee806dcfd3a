#pragma once
// Text tokenizers of the two supported models: byte-level BPE for "clip" and SentencePiece
// BPE for "siglip2". Both turn a text into the fixed-length id sequence the text network takes.

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace ondalux::vision {

/// Ids per CLIP text (the start id, up to 74 word ids, the end id, then padding).
inline constexpr std::size_t kCLIPTokens = 76;
/// Ids per SigLIP 2 text (up to 63 piece ids, the end-of-sequence id, then padding).
inline constexpr std::size_t kSigLIPTokens = 64;

/// Text to token ids. A built tokenizer keeps no mutable shared state beyond an internal,
/// locked cache, so one instance may be called from any number of threads at once.
using Tokenizer = std::function<std::vector<int64_t>(std::string_view text)>;

/// Returns the CLIP tokenizer for the bytes of "vocab.json" and "merges.txt"; each call of it
/// returns exactly kCLIPTokens ids. Throws common::Error: the JSON parser's message,
/// "wrong CLIP vocabulary" or "CLIP merge table is empty".
Tokenizer newCLIP(std::string_view vocabJSON, std::string_view merges);

/// Returns the SigLIP 2 tokenizer for the bytes of "tokenizer.model"; each call of it returns
/// exactly kSigLIPTokens ids (a text over 64 MiB throws "text too long to tokenize"). Throws common::Error: a
/// wire-format message from protoFields or "wrong SigLIP 2 SentencePiece model".
Tokenizer newSigLIP(std::string_view model);

/// Protocol Buffers wire types.
enum class WireType : uint8_t {
  Varint = 0,
  Fixed64 = 1,
  Bytes = 2,
  StartGroup = 3,
  EndGroup = 4,
  Fixed32 = 5,
};

/// One field of a message as read from the wire: a Varint (`varint`), Fixed32 (`fixed`, the
/// raw 4 bytes as a little-endian integer) or Bytes field (`bytes`, a view into the message).
struct ProtoField {
  uint32_t Number = 0;
  WireType Type = WireType::Varint;
  uint64_t Varint = 0;
  uint32_t Fixed = 0;
  std::string_view Bytes;
};

/// Maximum depth of nested groups that protoFields skips.
inline constexpr int kMaxGroupDepth = 10000;

/// Calls CALLBACK for each Varint, Bytes and Fixed32 field of the one message MESSAGE, in wire
/// order; Fixed64 fields and groups are skipped. Throws common::Error on truncated or malformed
/// input (field number 0, wire types 6 and 7, unbalanced groups, groups nested deeper than
/// kMaxGroupDepth, a varint longer than 64 bits); fields reported before the fault stay reported.
void protoFields(std::string_view message, const std::function<void(const ProtoField&)>& callback);

}  // namespace ondalux::vision
