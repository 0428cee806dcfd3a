#pragma once
// UTF-8: the one decoder, and what each use does with bytes that are not UTF-8.
//
// Every text of unknown origin takes one of three behaviours:
//  - replace (replaceInvalidUTF8): text shown to people or read as words, where a stray byte
//    must not stop anything: photo names in desktop search results, dialog labels, camera
//    metadata, the tokenizers' input. quote() is the message form of the same rule.
//  - refuse (validUTF8): text the user gives that is stored and compared: category and album
//    names, queries, recognised words.
//  - keep the bytes: file paths, path keys and job targets are Linux bytes and never pass through
//    replacement; they travel as library::exactJSON text or the browser wire's {"bytes": HEX}, so
//    nothing a user stored changes.

#include <cstddef>
#include <string>
#include <string_view>

namespace ondalux::common {

/// One character decoded at a position of a text.
struct UTF8Char {
  char32_t CodePoint = 0;
  size_t Length = 0;  // bytes of the sequence; 0 when no well-formed sequence starts there
};

/// The well-formed UTF-8 sequence that starts at TEXT[I] (I < TEXT.size()), in the ranges of
/// Unicode's table 3-7 (no overlong forms, no surrogates, nothing past U+10FFFF, nothing cut
/// off by the end of TEXT). Length 0 when none starts there.
UTF8Char decodeUTF8At(std::string_view text, size_t i);

/// Length of the well-formed UTF-8 sequence that starts at TEXT[I], or 0 when none starts there.
inline size_t utf8SequenceAt(std::string_view text, size_t i) { return decodeUTF8At(text, i).Length; }

/// Whether TEXT is well-formed UTF-8 throughout.
bool validUTF8(std::string_view text);

/// TEXT with every byte that is not part of a well-formed sequence replaced by U+FFFD (one
/// replacement character per byte).
std::string replaceInvalidUTF8(std::string_view text);

}  // namespace ondalux::common
