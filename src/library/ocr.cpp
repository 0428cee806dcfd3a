/*
 * Runs the tesseract program over a JPEG preview of a photo and folds the words it accepts into at
 * most one tag. OCR starts the process under a time limit, turns its failures into errors with one
 * common prefix, and hands complete output to parseTSV. That parser takes the output line by line
 * with the two small helpers and skips lines it cannot use. Nothing is kept between calls.
 */
#include "library/ocr.h"

#include <unistd.h>

#include <cstdlib>

#include "catalog/names.h"
#include "common/build_settings.h"
#include "common/environment.h"
#include "common/error.h"
#include "common/util.h"
#include "media/media.h"

namespace ondalux::library {

using common::Error;

std::string OCRBinary(std::string_view searchPath) {
  std::string configured = common::build::kOcrPath;
  if (!configured.empty() && configured[0] == '/') return configured;
  return common::findProgram(searchPath, "tesseract");
}

namespace {

// Makes at most MOST - 1 cuts, so the last field keeps further tabs: "a\tb\tc" with 2 gives "a"
// and "b\tc". The views point into LINE's text.
std::vector<std::string_view> fields(std::string_view line, size_t most) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < most) {
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) break;
    out.push_back(line.substr(0, tab));
    line.remove_prefix(tab + 1);
  }
  out.push_back(line);
  return out;
}

// Copies the text because strtod needs a terminating zero. The whole text must be used up: "96x"
// fails although OUT is then already set to 96.
bool parseNumber(std::string_view text, double& out) {
  std::string s(text);
  if (s.empty()) return false;
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size();
}

}  // namespace

std::vector<catalog::Tag> parseTSV(std::string_view tsv, double threshold) {
  std::string text, lastKey;
  double sum = 0;
  size_t count = 0;
  // The limit is tested before a line is read, so the last word may carry the text past it.
  while (!tsv.empty() && text.size() <= kOCRTextLimit) {
    size_t lf = tsv.find('\n');
    std::string_view line = tsv.substr(0, lf);
    tsv.remove_prefix(lf == std::string_view::npos ? tsv.size() : lf + 1);
    auto f = fields(line, 12);
    double c = 0;
    if (f.size() != 12 || f[0] != "5" || !parseNumber(f[10], c)) continue;
    // A percentage becomes a fraction: "87.5" gives 0.875. The negated >= below also rejects NaN,
    // which strtod accepts.
    double confidence = c / 100;
    std::string_view word = common::trimSpace(f[11]);
    // Noise on plain surfaces reads as dashes, bars and single glyphs: a word needs at least two
    // letters or digits.
    if (!(confidence >= threshold) || confidence > 1 || !catalog::validUTF8(word) ||
        catalog::lettersAndDigits(word) < kOCRMinWordCharacters)
      continue;
    // The slashes keep the numbers apart: 1 and 12 must not make the same key as 11 and 2.
    std::string key = std::string(f[1]) + "/" + std::string(f[2]) + "/" + std::string(f[3]) + "/" + std::string(f[4]);
    if (count > 0) text += key == lastKey ? ' ' : '\n';
    text += word;
    lastKey = std::move(key);
    sum += confidence;
    ++count;
  }
  if (count == 0) return {};
  return {catalog::Tag{"text detected", "text", sum / static_cast<double>(count), std::move(text), {}}};
}

std::vector<catalog::Tag> OCR(const common::Context& ctx, common::ProcessStarter& processes, const std::string& program,
                              const media::Image& image, double threshold, std::chrono::milliseconds limit) {
  common::ProcessResult result;
  try {
    common::Command command;
    command.Program = program;
    command.Args = {"stdin", "stdout", "-l", "eng", "--psm", "11", "tsv"};
    command.CaptureOutput = true;
    // One byte over the cap tells output that is too big from output that just fits.
    command.OutputLimit = kOCROutputLimit + 1;
    command.Input = media::Preview(image, kOCRSide);
    // One photo at a time gains nothing from tesseract's own threads, which spin against the
    // detectors and the next photo's decoding.
    command.Environment = {"OMP_THREAD_LIMIT=1"};
    result = processes.Run(ctx.withDeadline(common::Context::Clock::now() + limit), command);
  } catch (const common::Cancelled&) {
    // Both the caller's cancellation and the deadline arrive here. This throws for the former, so
    // the next line is about the time limit alone.
    ctx.check();
    throw Error(std::string(kOCRFailed) + "time limit of " + std::to_string(limit.count() / 1000) + " s exceeded");
  } catch (const Error& e) {
    throw Error(kOCRFailed + std::string(e.what()));
  }
  // Tested before the exit status, so oversized output is reported as such even if the program
  // also failed.
  if (result.OutputTruncated || result.Output.size() > kOCROutputLimit)
    throw Error(kOCRFailed + std::string(kOCRTooBig));
  if (!result.succeeded()) throw Error(kOCRFailed + result.describe());
  return parseTSV(result.Output, threshold);
}

}  // namespace ondalux::library
