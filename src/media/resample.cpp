// Separable resampling: a horizontal pass per source row, then a vertical pass per output row
// over a small ring of horizontally filtered rows, so memory stays a few rows whatever the
// image size. Work is split into bands of output rows across threads for large images.

#include "media/resample.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <numbers>
#include <thread>
#include <vector>

#include "common/error.h"
#include "media/resample_rows.h"

namespace ondalux::media {

namespace {

using v4f = float __attribute__((vector_size(16)));

double kernelSupport(Kernel k) {
  switch (k) {
    case Kernel::CatmullRom: return 2.0;
    case Kernel::Lanczos3: return 3.0;
  }
  return 2.0;
}

double kernelAt(Kernel k, double x) {
  x = std::fabs(x);
  switch (k) {
    case Kernel::CatmullRom:
      if (x < 1.0) return (1.5 * x - 2.5) * x * x + 1.0;
      if (x < 2.0) return ((-0.5 * x + 2.5) * x - 4.0) * x + 2.0;
      return 0.0;
    case Kernel::Lanczos3: {
      if (x == 0.0) return 1.0;
      if (x >= 3.0) return 0.0;
      const double px = std::numbers::pi * x;
      return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
    }
  }
  return 0.0;
}

// For every output position: the first source index and the normalised weights of its taps.
struct Taps {
  std::vector<uint32_t> first;
  std::vector<uint32_t> count;
  std::vector<float> weights;  // maxTaps per output position
  uint32_t maxTaps = 0;
};

Taps makeTaps(uint32_t srcLen, uint32_t dstLen, Kernel kernel) {
  const double scale = static_cast<double>(srcLen) / dstLen;
  const double widen = std::max(scale, 1.0);  // shrinking widens the kernel so no pixel is skipped
  const double support = kernelSupport(kernel) * widen;
  Taps t;
  t.maxTaps = static_cast<uint32_t>(std::ceil(support) * 2 + 1);
  t.first.resize(dstLen);
  t.count.resize(dstLen);
  t.weights.assign(static_cast<size_t>(dstLen) * t.maxTaps, 0.0f);
  std::vector<double> w(t.maxTaps);
  for (uint32_t i = 0; i < dstLen; i++) {
    const double center = (i + 0.5) * scale;  // in source pixel units, edges at integers
    int64_t lo = static_cast<int64_t>(std::floor(center - support + 0.5));
    int64_t hi = static_cast<int64_t>(std::floor(center + support + 0.5));
    lo = std::max<int64_t>(lo, 0);
    hi = std::min<int64_t>(hi, srcLen);
    if (hi - lo > t.maxTaps) hi = lo + t.maxTaps;
    double sum = 0;
    uint32_t n = 0;
    for (int64_t j = lo; j < hi; j++, n++) {
      w[n] = kernelAt(kernel, (static_cast<double>(j) + 0.5 - center) / widen);
      sum += w[n];
    }
    if (n == 0 || std::fabs(sum) < 1e-12) {  // cannot happen for these kernels; keep a nearest tap
      lo = std::min<int64_t>(static_cast<int64_t>(center), srcLen - 1);
      n = 1;
      w[0] = sum = 1.0;
    }
    t.first[i] = static_cast<uint32_t>(lo);
    t.count[i] = n;
    for (uint32_t k = 0; k < n; k++) t.weights[static_cast<size_t>(i) * t.maxTaps + k] = static_cast<float>(w[k] / sum);
  }
  return t;
}

struct Job {
  const Image& src;
  Rect region;
  uint32_t width;
  uint32_t height;
  Taps h;
  Taps v;
  const RowSink& sink;
};

// Premultiplied floats of one source row inside the region.
void loadRow(const Job& job, uint32_t srcRow, v4f* out) {
  const uint8_t* p = job.src.at(job.region.x, job.region.y + srcRow);
  for (uint32_t x = 0; x < job.region.w; x++, p += 4) {
    const float a = p[3];
    const float f = a * (1.0f / 255.0f);
    out[x] = v4f{p[0] * f, p[1] * f, p[2] * f, a};
  }
}

void horizontal(const Job& job, const v4f* in, v4f* out) {
  const Taps& t = job.h;
  for (uint32_t x = 0; x < job.width; x++) {
    const float* w = &t.weights[static_cast<size_t>(x) * t.maxTaps];
    const v4f* s = in + t.first[x];
    v4f acc = {0, 0, 0, 0};
    for (uint32_t k = 0; k < t.count[x]; k++) acc += s[k] * w[k];
    out[x] = acc;
  }
}

void band(const Job& job, uint32_t y0, uint32_t y1) {
  const uint32_t ring = job.v.maxTaps;
  std::vector<v4f> srcRow(job.region.w);
  std::vector<v4f> rows(static_cast<size_t>(ring) * job.width);
  std::vector<v4f> out(job.width);
  int64_t next = -1;  // first source row not yet filtered into the ring
  for (uint32_t y = y0; y < y1; y++) {
    const uint32_t first = job.v.first[y], count = job.v.count[y];
    if (next < first) next = first;
    for (; next < static_cast<int64_t>(first + count); next++) {
      loadRow(job, static_cast<uint32_t>(next), srcRow.data());
      horizontal(job, srcRow.data(), &rows[static_cast<size_t>(next % ring) * job.width]);
    }
    const float* w = &job.v.weights[static_cast<size_t>(y) * job.v.maxTaps];
    std::fill(out.begin(), out.end(), v4f{0, 0, 0, 0});
    for (uint32_t k = 0; k < count; k++) {
      const v4f* r = &rows[static_cast<size_t>((first + k) % ring) * job.width];
      const float wk = w[k];
      for (uint32_t x = 0; x < job.width; x++) out[x] += r[x] * wk;
    }
    job.sink(y, reinterpret_cast<const float*>(out.data()));
  }
}

[[noreturn]] void invalidSize() { throw common::Error("invalid image size"); }

uint8_t clamp8(float v) {
  if (!(v > 0.0f)) return 0;  // also NaN
  if (v >= 255.0f) return 255;
  return static_cast<uint8_t>(v + 0.5f);
}

}  // namespace

void resampleRows(const Image& src, Rect region, uint32_t width, uint32_t height, Kernel kernel,
                  const RowSink& sink) {
  if (src.empty() || src.pixels.size() < Image::byteSize(src.width, src.height)) invalidSize();
  if (width == 0 || height == 0 || region.w == 0 || region.h == 0) invalidSize();
  if (region.x > src.width || region.w > src.width - region.x || region.y > src.height ||
      region.h > src.height - region.y) {
    invalidSize();
  }
  Job job{src, region, width, height, makeTaps(region.w, width, kernel), makeTaps(region.h, height, kernel), sink};

  // Rough count of multiply-adds; small jobs are not worth a thread.
  const double work = static_cast<double>(width) * region.h * job.h.maxTaps +
                      static_cast<double>(width) * height * job.v.maxTaps + static_cast<double>(region.w) * region.h;
  unsigned threads = std::max(1u, std::min(std::thread::hardware_concurrency(), 8u));
  threads = static_cast<unsigned>(std::min<double>(threads, std::max(1.0, work / 4e6)));
  threads = std::min<unsigned>(threads, height);
  if (threads <= 1) {
    band(job, 0, height);
    return;
  }
  std::vector<std::thread> pool;
  std::vector<std::exception_ptr> errors(threads);
  for (unsigned i = 0; i < threads; i++) {
    const uint32_t y0 = static_cast<uint32_t>(static_cast<uint64_t>(height) * i / threads);
    const uint32_t y1 = static_cast<uint32_t>(static_cast<uint64_t>(height) * (i + 1) / threads);
    pool.emplace_back([&job, &errors, i, y0, y1] {
      try {
        band(job, y0, y1);
      } catch (...) {
        errors[i] = std::current_exception();
      }
    });
  }
  for (auto& t : pool) t.join();
  for (auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

Image ResizeRegion(const Image& src, Rect region, uint32_t width, uint32_t height, Kernel kernel, Alpha out) {
  if (width == 0 || height == 0) invalidSize();
  Image dst(width, height);
  resampleRows(src, region, width, height, kernel, [&dst, out](uint32_t y, const float* row) {
    uint8_t* o = dst.row(y);
    for (uint32_t x = 0; x < dst.width; x++, row += 4, o += 4) {
      const uint8_t a = clamp8(row[3]);
      o[3] = a;
      if (a == 0) {
        o[0] = o[1] = o[2] = 0;
        continue;
      }
      if (out == Alpha::Premultiplied) {
        // Overshoot of the kernel may not push colour beyond its alpha.
        for (int c = 0; c < 3; c++) o[c] = std::min(clamp8(row[c]), a);
      } else {
        const float unmul = 255.0f / std::min(std::max(row[3], 1e-3f), 255.0f);
        for (int c = 0; c < 3; c++) o[c] = clamp8(row[c] * unmul);
      }
    }
  });
  return dst;
}

Image Resize(const Image& src, uint32_t width, uint32_t height, Kernel kernel, Alpha out) {
  return ResizeRegion(src, Rect{0, 0, src.width, src.height}, width, height, kernel, out);
}

Image Premultiply(Image image) {
  uint8_t* p = image.pixels.data();
  for (size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
    const unsigned a = p[i + 3];
    if (a == 255) continue;
    for (int c = 0; c < 3; c++) p[i + c] = static_cast<uint8_t>((p[i + c] * a + 127) / 255);
  }
  return image;
}

}  // namespace ondalux::media
