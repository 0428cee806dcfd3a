#pragma once
// Reading printed text in photos with the system's tesseract program.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/tags.h"
#include "common/context.h"
#include "common/process.h"
#include "media/image.h"

namespace ondalux::library {

inline constexpr const char* kOCRFailed = "OCR failed: ";
inline constexpr const char* kOCRTooBig = "OCR output too big";
inline constexpr size_t kOCROutputLimit = 2u << 20;
inline constexpr uint32_t kOCRSide = 2000;
inline constexpr std::chrono::seconds kOCRTimeLimit{20};
/// Letters or digits a recognised word needs to count.
inline constexpr size_t kOCRMinWordCharacters = 2;
/// Recognised text stops growing once it is longer than this.
inline constexpr size_t kOCRTextLimit = 16000;

/// Absolute path of the OCR program: the build's setting when it is an absolute path, else
/// "tesseract" found in SEARCHPATH (a $PATH value) now; empty when there is none.
std::string OCRBinary(std::string_view searchPath);

/// The "text detected" tag from tesseract's TSV output: words of level 5 with a confidence of at
/// least THRESHOLD (0..1) and at least two letters or digits, a space between words of one line
/// and a line feed between lines.
/// No tags when no word is accepted. Words that are not valid UTF-8 are left out.
std::vector<catalog::Tag> parseTSV(std::string_view tsv, double threshold);

/// Runs PROGRAM over IMAGE (as a JPEG of at most 2000 pixels on its longer side) and parses its
/// output. Throws the context's error when CTX is cancelled, else "OCR failed: " and the cause
/// (start failure, exit status, the time LIMIT passing, more than 2 MiB of output).
std::vector<catalog::Tag> OCR(const common::Context& ctx, common::ProcessStarter& processes, const std::string& program,
                              const media::Image& image, double threshold,
                              std::chrono::milliseconds limit = kOCRTimeLimit);

}  // namespace ondalux::library
