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

// What a ranking works in, kept from one call on the same thread to the next: the entries
// (distance, row) and the sort's buffers, as large as the library.
struct RankScratch {
  std::vector<std::pair<double, uint32_t>> order;
  std::vector<uint64_t> items, spare;
  std::vector<std::pair<double, uint32_t>> run;
};

// Writes S.order to OUT ordered by distance, equal distances by photo id. Distances are finite
// and not negative, so their bits order like the numbers. A radix sort orders the entries by the
// upper half of those bits (sign, exponent and 20 bits of fraction), passing over the bytes that
// every distance shares; it moves eight-byte items (those bits and the entry's place). Entries
// whose upper halves are equal (few, unless many distances are equal) are then ordered by
// distance and id. The order is total, so it is the one any exact sort gives.
void sortByDistance(RankScratch& s, const std::vector<catalog::PhotoKey>& keys, Ranking& out) {
  const auto& entries = s.order;
  const std::size_t n = entries.size();
  s.items.resize(n);
  s.spare.resize(n);
  for (std::size_t i = 0; i < n; ++i)
    s.items[i] = (std::bit_cast<uint64_t>(entries[i].first) & 0xFFFFFFFF00000000u) | static_cast<uint64_t>(i);
  for (int shift = 32; shift < 64; shift += 8) {
    std::size_t counts[256] = {};
    for (uint64_t item : s.items) ++counts[(item >> shift) & 0xFF];
    if (std::find(std::begin(counts), std::end(counts), n) != std::end(counts)) continue;
    std::size_t at = 0;
    for (std::size_t& c : counts) at += std::exchange(c, at);
    for (uint64_t item : s.items) s.spare[counts[(item >> shift) & 0xFF]++] = item;
    s.items.swap(s.spare);
  }
  out.Rows.resize(n);
  out.Distances.resize(n);
  auto before = [&](const std::pair<double, uint32_t>& a, const std::pair<double, uint32_t>& b) {
    if (a.first != b.first) return a.first < b.first;
    return keys[a.second].ID < keys[b.second].ID;
  };
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && (s.items[j] >> 32) == (s.items[i] >> 32)) ++j;
    if (j - i == 1) {
      const auto& e = entries[s.items[i] & 0xFFFFFFFFu];
      out.Distances[i] = e.first;
      out.Rows[i] = e.second;
    } else {
      s.run.clear();
      for (std::size_t k = i; k < j; ++k) s.run.push_back(entries[s.items[k] & 0xFFFFFFFFu]);
      std::sort(s.run.begin(), s.run.end(), before);
      for (std::size_t k = i; k < j; ++k) {
        out.Distances[k] = s.run[k - i].first;
        out.Rows[k] = s.run[k - i].second;
      }
    }
    i = j;
  }
}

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
  double left = std::floor(x * width), top = std::floor(y * height);
  double right = std::ceil((x + w) * width), bottom = std::ceil((y + h) * height);
  if (left > right) std::swap(left, right);
  if (top > bottom) std::swap(top, bottom);
  left = std::max(left, 0.0);
  top = std::max(top, 0.0);
  right = std::min(right, width);
  bottom = std::min(bottom, height);
  if (!(right > left && bottom > top)) throw Error(kEmptyCrop);
  const auto x0 = static_cast<uint32_t>(left), y0 = static_cast<uint32_t>(top);
  const auto cw = static_cast<uint32_t>(right - left), ch = static_cast<uint32_t>(bottom - top);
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
  if (image) {
    media::Image region = CropImage(*image, crop.X, crop.Y, crop.W, crop.H);
    inputs.push_back(vision::Unit(encoder.Image(ctx, region)));
  }
  return vision::Mix(inputs);
}

Ranking Rank(const common::Context& ctx, catalog::Store& store, vision::Encoder& encoder,
             const std::vector<float>& vector, const catalog::Filter& filter) {
  std::vector<float> query = vision::Unit(vector);
  const auto dimension = static_cast<std::size_t>(encoder.Descriptor().Dimension);
  std::optional<std::vector<std::string>> selected = store.SelectedIDs(ctx, filter);
  Ranking out;
  store.WithVectors(ctx, encoder.Space(), dimension, [&](const catalog::VectorView& m) {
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

    sortByDistance(scratch, *m.Keys, out);
    out.Keys = m.Keys;
  });
  return out;
}

std::size_t SearchState::within(double cutoff, bool adaptive) const {
  return vision::Cutoff(Ranks.Distances, adaptive, cutoff);
}

Results SearchState::page(double cutoff, bool adaptive, int64_t offset) const {
  const std::size_t n = within(cutoff, adaptive);
  const std::size_t start = offset < 0 ? 0 : std::min(static_cast<std::size_t>(offset), n);
  const std::size_t end = std::min(start + kSearchPage, n);
  Results r;
  r.ID = ID;
  r.Matches.reserve(end - start);
  for (std::size_t i = start; i < end; ++i) r.Matches.push_back(Ranks.match(i));
  r.Total = static_cast<int64_t>(n);
  r.Indexed = static_cast<int64_t>(Ranks.size());
  if (n > 0) r.Effective = Ranks.Distances[n - 1];
  r.Default = Cutoff;
  return r;
}

}  // namespace ondalux::library
