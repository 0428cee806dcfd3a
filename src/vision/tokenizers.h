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
/// exactly kSigLIPTokens ids. Throws common::Error: a wire-format message from protoFields or
/// "wrong SigLIP 2 SentencePiece model".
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

/// One field of a message as read from the wire. Only the member for its wire type is set:
/// `varint` for Varint, `fixed` for Fixed32 and Fixed64, `bytes` (a view into the message) for
/// Bytes. Groups are skipped and never reported.
struct ProtoField {
  uint32_t number = 0;
  WireType type = WireType::Varint;
  uint64_t varint = 0;
  uint64_t fixed = 0;
  std::string_view bytes;
};

/// Calls CALLBACK for each field of the one message MESSAGE, in wire order. Throws
/// common::Error on truncated or malformed input (a field number of 0, an unknown wire type,
/// an unbalanced or too deeply nested group); fields already reported stay reported.
void protoFields(std::string_view message, const std::function<void(const ProtoField&)>& callback);

}  // namespace ondalux::vision
