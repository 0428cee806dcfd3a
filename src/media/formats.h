#pragma once
// The photo formats the program reads, one row each: the file-name extensions that name it, how
// its content is recognised, and its decoder. Discovery, decoding and every file dialog read it.

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ondalux::media {

class Decoder;

struct PhotoFormat {
  std::string_view Name;
  std::array<std::string_view, 2> Extensions;                          // lower case with the dot; "" for an unused slot
  bool ByExtension;                                                    // the extension alone picks the decoder
  bool (*Signature)(std::string_view bytes);                           // true when BYTES start the way this format does
  std::unique_ptr<media::Decoder> (*Decoder)(std::string_view bytes);  // over BYTES, which outlive it
};

/// Every format read, in the order file dialogs list their patterns.
std::span<const PhotoFormat> photoFormats();

/// The format named by the final path element's extension (from its last ".", any case), or
/// nullptr when none is.
const PhotoFormat* formatByExtension(std::string_view path);

/// "*.jpg", "*.jpeg", "*.png", ... for every extension, in table order.
std::vector<std::string> dialogPatterns();

}  // namespace ondalux::media
