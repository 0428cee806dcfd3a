// The query vector, the ranking over the in-memory matrix, crops and pages of a search.

#include "library/search.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <span>
#include <utility>

#include "common/error.h"
#include "common/parallel.h"
#include "common/util.h"
#include "library/rules.h"

namespace ondalux::library {

namespace {

using common::Error;

// Below this many rows one thread is quicker than starting others.
constexpr std::size_t kRowsPerThread = 16384;
constexpr std::size_t kRowsPerCheck = 1024;

double distanceOf(double dot) { return std::sqrt(2.0 * (1.0 - std::clamp(dot, -1.0, 1.0))); }

// Orders ENTRIES (distance, row) by distance and equal distances by photo id. Distances are
// finite and not negative, so their bits order like the numbers: a radix sort on them, passing
// over the bytes that every distance shares, then ids only within runs of equal distances.
// (Sorting eight-byte items on the upper half of the bits first, then settling the many short
// runs of equal upper halves, was slower on clustered distances.)
void sortByDistance(std::vector<std::pair<double, uint32_t>>& entries,
                    std::vector<std::pair<double, uint32_t>>& scratch, const std::vector<catalog::PhotoKey>& keys) {
  const std::size_t n = entries.size();
  scratch.resize(n);
  for (int shift = 0; shift < 64; shift += 8) {
    std::size_t counts[256] = {};
    for (const auto& e : entries) ++counts[(std::bit_cast<uint64_t>(e.first) >> shift) & 0xFF];
    if (std::find(std::begin(counts), std::end(counts), n) != std::end(counts)) continue;
    std::size_t at = 0;
    for (std::size_t& c : counts) at += std::exchange(c, at);
    for (const auto& e : entries) scratch[counts[(std::bit_cast<uint64_t>(e.first) >> shift) & 0xFF]++] = e;
    entries.swap(scratch);
  }
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && entries[j].first == entries[i].first) ++j;
    if (j - i > 1)
      std::sort(entries.begin() + static_cast<std::ptrdiff_t>(i), entries.begin() + static_cast<std::ptrdiff_t>(j),
                [&](const auto& a, const auto& b) { return keys[a.second].ID < keys[b.second].ID; });
    i = j;
  }
}

// What a ranking works in, kept from one call on the same thread to the next: the entries
// (distance, row) and the sort's second buffer, as large as the library.
struct RankScratch {
  std::vector<std::pair<double, uint32_t>> order;
  std::vector<std::pair<double, uint32_t>> spare;
};

double number(const nlohmann::ordered_json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return 0;
  if (!it->is_number()) throw Error(std::string("crop ") + key + " must be a number");
  return it->get<double>();
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Crop& c) {
  j = nlohmann::ordered_json{{"x", c.X}, {"y", c.Y}, {"w", c.W}, {"h", c.H}};
}

void from_json(const nlohmann::ordered_json& j, Crop& c) {
  c = Crop{};
  if (j.is_null()) return;
  if (!j.is_object()) throw Error("a crop must be an object");
  c.X = number(j, "x");
  c.Y = number(j, "y");
  c.W = number(j, "w");
  c.H = number(j, "h");
}

void to_json(nlohmann::ordered_json& j, const Results& r) {
  j = nlohmann::ordered_json{{"id", r.ID}, {"matches", r.Matches}, {"total", r.Total}, {"indexed", r.Indexed}};
  if (r.Effective) j["effective"] = *r.Effective;
  j["default"] = r.Default;
}

media::Image CropImage(const media::Image& image, double x, double y, double w, double h) {
  if (x == 0 && y == 0 && w == 0 && h == 0) return image;
  // Written so that NaN fails every test.
  if (!(x >= 0 && y >= 0 && w > 0 && h > 0 && x + w <= 1.000001 && y + h <= 1.000001)) throw Error(kInvalidCrop);
  const double width = image.Width, height = image.Height;
  // Rounding outwards keeps pixels that are only partly covered: on a width of 100, x = 0.255 and
  // w = 0.1 give left 25 and right 36, so 11 columns.
  double left = std::floor(x * width), top = std::floor(y * height);
  double right = std::ceil((x + w) * width), bottom = std::ceil((y + h) * height);
  if (left > right) std::swap(left, right);
  if (top > bottom) std::swap(top, bottom);
  left = std::max(left, 0.0);
  top = std::max(top, 0.0);
  // The check above lets x + w exceed 1 by a hair for rounding, and ceil can then land one pixel
  // past the edge.
  right = std::min(right, width);
  bottom = std::min(bottom, height);
  // Can still happen at the far edge: x = 1 with w = 0.0000005 passes the range check, but both
  // sides end at the image width.
  if (!(right > left && bottom > top)) throw Error(kEmptyCrop);
  const auto x0 = static_cast<uint32_t>(left), y0 = static_cast<uint32_t>(top);
  const auto cw = static_cast<uint32_t>(right - left), ch = static_cast<uint32_t>(bottom - top);
  // The pixels start out undefined; the loop below fills every row, at four bytes a pixel.
  media::Image out = media::Image::uninitialised(cw, ch);
  for (uint32_t row = 0; row < ch; ++row) std::memcpy(out.row(row), image.at(x0, y0 + row), std::size_t(cw) * 4);
  return out;
}

std::vector<float> Query(const common::Context& ctx, vision::Encoder& encoder, const std::string& description,
                         const media::Image* image, const Crop& crop) {
  std::string text(common::trimSpace(description));
  std::vector<std::vector<float>> inputs;
  if (!text.empty()) {
    if (text.size() > vision::kMaxTextBytes) throw Error(kEnterDescription);
    inputs.push_back(vision::Unit(encoder.Text(ctx, text)));
  }
  // The crop matters only when there is an image. With neither text nor image the list stays empty
  // and Mix refuses it.
  if (image) {
    media::Image region = CropImage(*image, crop.X, crop.Y, crop.W, crop.H);
    inputs.push_back(vision::Unit(encoder.Image(ctx, region)));
  }
  return vision::Mix(inputs);
}

Ranking Rank(const common::Context& ctx, catalog::VectorSpaceStore& vectors, vision::Encoder& encoder,
             const std::vector<float>& vector, const catalog::Filter& filter) {
  std::vector<float> query = vision::Unit(vector);
  const auto dimension = static_cast<std::size_t>(encoder.Descriptor().Dimension);
  std::optional<std::vector<std::string>> selected = vectors.SelectedIDs(ctx, filter);
  Ranking out;
  vectors.WithVectors(ctx, encoder.Space(), dimension, [&](const catalog::VectorView& m) {
    // The rows to rank, and the first unusable vector among them in photo id order.
    std::vector<uint32_t> rows;
    const std::string* invalid = nullptr;
    if (selected) {
      rows.reserve(selected->size());
      for (const auto& id : *selected) {
        auto it = m.RowOf.find(id);
        if (it != m.RowOf.end()) {
          rows.push_back(static_cast<uint32_t>(it->second));
        } else if (auto bad = m.Invalid.find(id); bad != m.Invalid.end()) {
          if (!invalid || id < *invalid) invalid = &bad->first;
        }
      }
    } else if (!m.Invalid.empty()) {
      invalid = &m.Invalid.begin()->first;
    }
    if (invalid) throw Error(m.Invalid.at(*invalid));
    if (query.size() != m.Dimension) return;  // a vector of another length ranks nothing

    // Without a filter every row is ranked, straight down the matrix.
    const std::size_t n = selected ? rows.size() : m.Rows;
    thread_local RankScratch scratch;
    auto& order = scratch.order;
    order.resize(n);
    // Pieces of kRowsPerCheck rows; a thread for every kRowsPerThread rows.
    const std::size_t pieces = (n + kRowsPerCheck - 1) / kRowsPerCheck;
    const std::size_t threads = std::min<std::size_t>(static_cast<std::size_t>(common::usableProcessors()),
                                                      (n + kRowsPerThread - 1) / kRowsPerThread);
    common::parallelFor(ctx, pieces, static_cast<int>(std::max<std::size_t>(threads, 1)), [&](std::size_t piece) {
      const std::size_t begin = piece * kRowsPerCheck, count = std::min(n, begin + kRowsPerCheck) - begin;
      double dots[kRowsPerCheck];
      if (selected) {
        vision::Dots(query, m.Data, std::span<const uint32_t>(rows).subspan(begin, count), dots);
        for (std::size_t i = 0; i < count; ++i) order[begin + i] = {distanceOf(dots[i]), rows[begin + i]};
      } else {
        vision::Dots(query, m.row(begin).data(), count, dots);
        for (std::size_t i = 0; i < count; ++i)
          order[begin + i] = {distanceOf(dots[i]), static_cast<uint32_t>(begin + i)};
      }
    });
    ctx.check();

    sortByDistance(order, scratch.spare, *m.Keys);
    out.Keys = m.Keys;
    out.Rows.resize(n);
    out.Distances.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      out.Distances[i] = order[i].first;
      out.Rows[i] = order[i].second;
    }
  });
  return out;
}

std::size_t SearchState::within(double cutoff, bool adaptive) const {
  return vision::Cutoff(Ranks.Distances, adaptive, cutoff);
}

Results SearchState::page(double cutoff, bool adaptive, int64_t offset) const {
  const std::size_t n = within(cutoff, adaptive);
  // An offset past the end gives an empty page that still carries the totals. With 130 matches,
  // offset 120 gives the last 10.
  const std::size_t start = offset < 0 ? 0 : std::min(static_cast<std::size_t>(offset), n);
  const std::size_t end = std::min(start + kSearchPage, n);
  Results r;
  r.ID = ID;
  r.Matches.reserve(end - start);
  for (std::size_t i = start; i < end; ++i) r.Matches.push_back(Ranks.match(i));
  r.Total = static_cast<int64_t>(n);
  r.Indexed = static_cast<int64_t>(Ranks.size());
  // The distance of the last match within the cutoff, not of the last one on this page, so it is
  // the same on each page.
  if (n > 0) r.Effective = Ranks.Distances[n - 1];
  r.Default = Cutoff;
  return r;
}

}  // namespace ondalux::library
