// Separable resampling: a horizontal pass per source row, then a vertical pass per output row
// over a small ring of horizontally filtered rows, so memory stays a few rows whatever the
// image size. Work is split into bands of output rows across threads for large images.

#include "media/resample.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <numbers>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/error.h"
#include "common/parallel.h"
#include "media/resample_rows.h"
#include "media/row_gate.h"

namespace ondalux::media {

namespace {

using v4f = float __attribute__((vector_size(16)));

double kernelSupport(Kernel k) {
  switch (k) {
    case Kernel::CatmullRom:
      return 2.0;
    case Kernel::Lanczos3:
      return 3.0;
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

// EXTENT is the source length in sample units (fractional when a partial block ends the row);
// SRCLEN samples exist.
Taps makeTaps(double extent, uint32_t srcLen, uint32_t dstLen, Kernel kernel) {
  const double scale = extent / dstLen;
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
  // Large reductions first average FX x FY blocks (a box prefilter), leaving the kernel at least
  // three block columns and rows per output pixel: memory and work then stay proportional to
  // the source, even for a 48,000,000 x 1 image shrunk to 288 x 1.
  uint32_t fx;
  uint32_t fy;
  uint32_t rw;  // region size after the block averaging
  uint32_t rh;
  Taps h;
  Taps v;
  const RowSink& sink;
  const RowGate* ready;  // null when SRC is complete
  Vectors vectors;
};

// Four bytes to four floats; one vector conversion where SSE2 exists.
inline v4f toFloats(const uint8_t* p) {
#if defined(__SSE2__)
  int32_t word;
  std::memcpy(&word, p, 4);
  const __m128i zero = _mm_setzero_si128();
  const __m128i wide = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(word), zero), zero);
  return reinterpret_cast<v4f>(_mm_cvtepi32_ps(wide));
#else
  return v4f{static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2]), static_cast<float>(p[3])};
#endif
}

uint32_t blockFactor(uint32_t srcLen, uint32_t dstLen) {
  const uint64_t f = srcLen / (3ull * dstLen);
  return f >= 2 ? static_cast<uint32_t>(f) : 1u;
}

uint32_t reducedLength(uint32_t srcLen, uint32_t f) {
  return static_cast<uint32_t>((static_cast<uint64_t>(srcLen) + f - 1) / f);
}

// Premultiplied floats of one (block-averaged) row inside the region.
void loadRow(const Job& job, uint32_t row, v4f* out, std::vector<v4f>& scratch) {
  const uint32_t y0 = row * job.fy, y1 = std::min(job.region.H, y0 + job.fy);
  if (job.fx == 1 && y1 - y0 == 1) {
    const uint8_t* p = job.src.at(job.region.X, job.region.Y + y0);
    auto one = [](const uint8_t* q) {
      const v4f px = toFloats(q);
      if (q[3] == 255) return px;  // photographs: nothing to multiply
      const float f = px[3] * (1.0f / 255.0f);
      return v4f{px[0] * f, px[1] * f, px[2] * f, px[3]};
    };
    uint32_t x = 0;
#if defined(__SSE2__)
    // Four pixels at a time when all are opaque: the same conversions, fewer instructions.
    const __m128i zero = _mm_setzero_si128(), ones = _mm_set1_epi8(-1);
    for (; x + 4 <= job.region.W; x += 4, p += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      if ((_mm_movemask_epi8(_mm_cmpeq_epi8(v, ones)) & 0x8888) != 0x8888) {
        for (uint32_t i = 0; i < 4; i++) out[x + i] = one(p + 4 * i);
        continue;
      }
      const __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
      out[x] = reinterpret_cast<v4f>(_mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero)));
      out[x + 1] = reinterpret_cast<v4f>(_mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero)));
      out[x + 2] = reinterpret_cast<v4f>(_mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero)));
      out[x + 3] = reinterpret_cast<v4f>(_mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero)));
    }
#endif
    for (; x < job.region.W; x++, p += 4) out[x] = one(p);
    return;
  }
  scratch.assign(job.rw, v4f{0, 0, 0, 0});
  for (uint32_t y = y0; y < y1; y++) {
    const uint8_t* p = job.src.at(job.region.X, job.region.Y + y);
    for (uint32_t bx = 0, x = 0; bx < job.rw; bx++) {
      v4f acc = {0, 0, 0, 0};
      for (const uint32_t end = std::min(job.region.W, x + job.fx); x < end; x++, p += 4) {
        const v4f px = toFloats(p);
        const float f = px[3] * (1.0f / 255.0f);
        acc += v4f{px[0] * f, px[1] * f, px[2] * f, px[3]};
      }
      scratch[bx] += acc;
    }
  }
  for (uint32_t bx = 0; bx < job.rw; bx++) {
    const uint32_t cols = std::min(job.region.W, (bx + 1) * job.fx) - bx * job.fx;
    out[bx] = scratch[bx] * (1.0f / static_cast<float>(cols * (y1 - y0)));
  }
}

// WIDE holds each horizontal weight repeated over the four channels, so the inner loop is one
// load, one multiply and one add per tap. Each output pixel sums its even and its odd taps
// separately and then adds the two; four neighbouring pixels are summed together so that eight
// independent sums hide the latency of the additions (each pixel's sums keep the same order).
void horizontal(const Job& job, const std::vector<v4f>& wide, const v4f* in, v4f* out) {
  const Taps& t = job.h;
  const size_t m = t.maxTaps;
  auto one = [&](uint32_t x) {
    const v4f* w = &wide[x * m];
    const v4f* s = in + t.first[x];
    const uint32_t n = t.count[x];
    v4f a0 = {0, 0, 0, 0}, a1 = {0, 0, 0, 0};
    uint32_t k = 0;
    for (; k + 1 < n; k += 2) {
      a0 += s[k] * w[k];
      a1 += s[k + 1] * w[k + 1];
    }
    if (k < n) a0 += s[k] * w[k];
    out[x] = a0 + a1;
  };
  uint32_t x = 0;
  for (; x + 4 <= job.width; x += 4) {
    const uint32_t n = t.count[x];
    if (t.count[x + 1] != n || t.count[x + 2] != n || t.count[x + 3] != n) {
      for (uint32_t i = 0; i < 4; i++) one(x + i);
      continue;
    }
    const v4f *w0 = &wide[x * m], *w1 = w0 + m, *w2 = w1 + m, *w3 = w2 + m;
    const v4f *s0 = in + t.first[x], *s1 = in + t.first[x + 1], *s2 = in + t.first[x + 2], *s3 = in + t.first[x + 3];
    v4f a0 = {0, 0, 0, 0}, a1 = a0, b0 = a0, b1 = a0, c0 = a0, c1 = a0, d0 = a0, d1 = a0;
    uint32_t k = 0;
    for (; k + 1 < n; k += 2) {
      a0 += s0[k] * w0[k];
      b0 += s1[k] * w1[k];
      c0 += s2[k] * w2[k];
      d0 += s3[k] * w3[k];
      a1 += s0[k + 1] * w0[k + 1];
      b1 += s1[k + 1] * w1[k + 1];
      c1 += s2[k + 1] * w2[k + 1];
      d1 += s3[k + 1] * w3[k + 1];
    }
    if (k < n) {
      a0 += s0[k] * w0[k];
      b0 += s1[k] * w1[k];
      c0 += s2[k] * w2[k];
      d0 += s3[k] * w3[k];
    }
    out[x] = a0 + a1;
    out[x + 1] = b0 + b1;
    out[x + 2] = c0 + c1;
    out[x + 3] = d0 + d1;
  }
  for (; x < job.width; x++) one(x);
}

// OUT = sum over K of ROWS[K] * W[K], added in the order of K for every pixel; eight pixels at a
// time are kept in registers so each tap is a load, a multiply and an add.
void vertical(const v4f* const* rows, const float* w, uint32_t count, uint32_t width, v4f* out) {
  uint32_t x = 0;
  for (; x + 8 <= width; x += 8) {
    v4f a0 = {0, 0, 0, 0}, a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
    for (uint32_t k = 0; k < count; k++) {
      const v4f* r = rows[k] + x;
      const float wk = w[k];
      a0 += r[0] * wk;
      a1 += r[1] * wk;
      a2 += r[2] * wk;
      a3 += r[3] * wk;
      a4 += r[4] * wk;
      a5 += r[5] * wk;
      a6 += r[6] * wk;
      a7 += r[7] * wk;
    }
    out[x] = a0;
    out[x + 1] = a1;
    out[x + 2] = a2;
    out[x + 3] = a3;
    out[x + 4] = a4;
    out[x + 5] = a5;
    out[x + 6] = a6;
    out[x + 7] = a7;
  }
  for (; x < width; x++) {
    v4f a = {0, 0, 0, 0};
    for (uint32_t k = 0; k < count; k++) a += rows[k][x] * w[k];
    out[x] = a;
  }
}

#if defined(__x86_64__)
// The same two passes on 256-bit vectors where the CPU has AVX: each operation does the work
// of two of the 128-bit ones, lane for lane, so every sum is formed in the same order from the
// same products and the results are identical to the bit. (No fused multiply-add: it would
// round differently.)

// One accumulator per pixel holds its even taps in the low half and its odd taps in the high
// half, exactly the two partial sums of horizontal().
// The pixel from its two partial sums, with the last even tap (at S, W) added first when LAST.
__attribute__((target("avx"))) inline __m128 finishAVX(__m256 acc, const float* s, const float* w, bool last) {
  __m128 even = _mm256_castps256_ps128(acc);
  if (last) even = _mm_add_ps(even, _mm_mul_ps(_mm_loadu_ps(s), _mm_loadu_ps(w)));
  return _mm_add_ps(even, _mm256_extractf128_ps(acc, 1));
}

__attribute__((target("avx"))) inline __m128 tapsAVX(const float* s, const float* w, uint32_t n) {
  __m256 acc = _mm256_setzero_ps();
  uint32_t k = 0;
  for (; k + 1 < n; k += 2)
    acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(s + 4 * k), _mm256_loadu_ps(w + 4 * k)));
  return finishAVX(acc, s + 4 * k, w + 4 * k, k < n);
}

__attribute__((target("avx"))) void horizontalAVX(const Job& job, const std::vector<v4f>& wide, const v4f* in,
                                                  v4f* out) {
  const Taps& t = job.h;
  const size_t m = t.maxTaps;
  const float* weights = reinterpret_cast<const float*>(wide.data());
  const float* src = reinterpret_cast<const float*>(in);
  float* dst = reinterpret_cast<float*>(out);
  uint32_t x = 0;
  // Four pixels side by side keep four sums in flight, as in horizontal().
  for (; x + 4 <= job.width; x += 4) {
    const uint32_t n = t.count[x];
    if (t.count[x + 1] != n || t.count[x + 2] != n || t.count[x + 3] != n) {
      for (uint32_t i = 0; i < 4; i++) {
        _mm_storeu_ps(dst + 4 * (x + i), tapsAVX(src + 4 * static_cast<size_t>(t.first[x + i]),
                                                 weights + 4 * (x + i) * m, t.count[x + i]));
      }
      continue;
    }
    const float *w0 = weights + 4 * x * m, *w1 = w0 + 4 * m, *w2 = w1 + 4 * m, *w3 = w2 + 4 * m;
    const float *s0 = src + 4 * static_cast<size_t>(t.first[x]), *s1 = src + 4 * static_cast<size_t>(t.first[x + 1]);
    const float *s2 = src + 4 * static_cast<size_t>(t.first[x + 2]),
                *s3 = src + 4 * static_cast<size_t>(t.first[x + 3]);
    __m256 a = _mm256_setzero_ps(), b = a, c = a, d = a;
    uint32_t k = 0;
    for (; k + 1 < n; k += 2) {
      a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_loadu_ps(s0 + 4 * k), _mm256_loadu_ps(w0 + 4 * k)));
      b = _mm256_add_ps(b, _mm256_mul_ps(_mm256_loadu_ps(s1 + 4 * k), _mm256_loadu_ps(w1 + 4 * k)));
      c = _mm256_add_ps(c, _mm256_mul_ps(_mm256_loadu_ps(s2 + 4 * k), _mm256_loadu_ps(w2 + 4 * k)));
      d = _mm256_add_ps(d, _mm256_mul_ps(_mm256_loadu_ps(s3 + 4 * k), _mm256_loadu_ps(w3 + 4 * k)));
    }
    const bool last = k < n;  // an odd count leaves one even tap
    _mm_storeu_ps(dst + 4 * x, finishAVX(a, s0 + 4 * k, w0 + 4 * k, last));
    _mm_storeu_ps(dst + 4 * x + 4, finishAVX(b, s1 + 4 * k, w1 + 4 * k, last));
    _mm_storeu_ps(dst + 4 * x + 8, finishAVX(c, s2 + 4 * k, w2 + 4 * k, last));
    _mm_storeu_ps(dst + 4 * x + 12, finishAVX(d, s3 + 4 * k, w3 + 4 * k, last));
  }
  for (; x < job.width; x++) {
    _mm_storeu_ps(dst + 4 * x, tapsAVX(src + 4 * static_cast<size_t>(t.first[x]), weights + 4 * x * m, t.count[x]));
  }
}

__attribute__((target("avx"))) void verticalAVX(const v4f* const* rows, const float* w, uint32_t count, uint32_t width,
                                                v4f* out) {
  float* dst = reinterpret_cast<float*>(out);
  uint32_t x = 0;
  for (; x + 8 <= width; x += 8) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (uint32_t k = 0; k < count; k++) {
      const float* r = reinterpret_cast<const float*>(rows[k] + x);
      const __m256 wk = _mm256_set1_ps(w[k]);
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_loadu_ps(r), wk));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_loadu_ps(r + 8), wk));
      a2 = _mm256_add_ps(a2, _mm256_mul_ps(_mm256_loadu_ps(r + 16), wk));
      a3 = _mm256_add_ps(a3, _mm256_mul_ps(_mm256_loadu_ps(r + 24), wk));
    }
    _mm256_storeu_ps(dst + 4 * x, a0);
    _mm256_storeu_ps(dst + 4 * x + 8, a1);
    _mm256_storeu_ps(dst + 4 * x + 16, a2);
    _mm256_storeu_ps(dst + 4 * x + 24, a3);
  }
  for (; x < width; x++) {
    v4f a = {0, 0, 0, 0};
    for (uint32_t k = 0; k < count; k++) a += rows[k][x] * w[k];
    out[x] = a;
  }
}

const bool kHasAVX = __builtin_cpu_supports("avx");
#endif

bool wideVectors(Vectors vectors) {
#if defined(__x86_64__)
  return kHasAVX && vectors == Vectors::Widest;
#else
  (void)vectors;
  return false;
#endif
}

// One thread's buffers: the horizontal weights widened to vectors, and a ring of horizontally
// filtered rows for the vertical pass.
struct Worker {
  explicit Worker(const Job& job)
      : wide(job.h.weights.size()),
        srcRow(job.rw),
        rows(static_cast<size_t>(job.v.maxTaps) * job.width),
        out(job.width),
        taps(job.v.maxTaps),
        avx(wideVectors(job.vectors)) {
    for (size_t i = 0; i < wide.size(); i++) wide[i] = v4f{1, 1, 1, 1} * job.h.weights[i];
  }
  std::vector<v4f> wide, srcRow, scratch, rows, out;
  std::vector<const v4f*> taps;
  uint32_t available = 0;  // source rows of the image known to be complete
  bool avx;
};

// Output rows Y0 .. Y1 - 1. The ring starts empty for every band, so a row's value does not
// depend on how the rows were split into bands.
void band(const Job& job, Worker& wk, uint32_t y0, uint32_t y1) {
  const uint32_t ring = job.v.maxTaps;
  int64_t next = -1;  // first source row not yet filtered into the ring
  for (uint32_t y = y0; y < y1; y++) {
    const uint32_t first = job.v.first[y], count = job.v.count[y];
    if (next < first) next = first;
    for (; next < static_cast<int64_t>(first + count); next++) {
      if (job.ready) {
        const uint32_t last =
            job.region.Y + std::min<uint32_t>(job.region.H, (static_cast<uint32_t>(next) + 1) * job.fy);
        if (last > wk.available) wk.available = job.ready->wait(last);
      }
      loadRow(job, static_cast<uint32_t>(next), wk.srcRow.data(), wk.scratch);
      v4f* filtered = &wk.rows[static_cast<size_t>(next % ring) * job.width];
#if defined(__x86_64__)
      if (wk.avx) {
        horizontalAVX(job, wk.wide, wk.srcRow.data(), filtered);
        continue;
      }
#endif
      horizontal(job, wk.wide, wk.srcRow.data(), filtered);
    }
    const float* w = &job.v.weights[static_cast<size_t>(y) * job.v.maxTaps];
    for (uint32_t k = 0; k < count; k++) wk.taps[k] = &wk.rows[static_cast<size_t>((first + k) % ring) * job.width];
#if defined(__x86_64__)
    if (wk.avx) verticalAVX(wk.taps.data(), w, count, job.width, wk.out.data());
    else vertical(wk.taps.data(), w, count, job.width, wk.out.data());
#else
    vertical(wk.taps.data(), w, count, job.width, wk.out.data());
#endif
    job.sink(y, reinterpret_cast<const float*>(wk.out.data()));
  }
}

// How many output rows one piece holds when following a writer: about this many source rows
// each, so the piece still waiting when the writer finishes is short, while the rows shared
// with the next piece (filtered twice) stay a modest part of the work.
constexpr double kSourceRowsPerPiece = 128;
// Threads that keep up with a decoder; more only wait for rows and compete with it for cores.
constexpr unsigned kFollowingThreads = 3;

[[noreturn]] void invalidSize() { throw common::Error("invalid image size"); }

void storeStraight(const float* in, uint8_t* o) {
  const uint8_t a = clamp8(in[3]);
  o[3] = a;
  if (a == 0) {
    o[0] = o[1] = o[2] = 0;
    return;
  }
  const float unmul = 255.0f / std::min(std::max(in[3], 1e-3f), 255.0f);
  for (int c = 0; c < 3; c++) o[c] = clamp8(in[c] * unmul);
}

// At an unchanged size both kernels weigh the pixel itself 1 and its neighbours 0 (up to
// rounding far below a float's resolution at any stored value), so filtering reduces to the
// conversions on the way in and out, pixel by pixel.
Image sameSize(const Image& src, Rect region, Alpha out) {
  Image dst = Image::uninitialised(region.W, region.H);
  for (uint32_t y = 0; y < region.H; y++) {
    const uint8_t* p = src.at(region.X, region.Y + y);
    uint8_t* o = dst.row(y);
    for (uint32_t x = 0; x < region.W; x++, p += 4, o += 4) {
      if (p[3] == 255) {
        std::memcpy(o, p, 4);
        continue;
      }
      float px[4];
      premultipliedFloats(p, px);
      if (out == Alpha::Premultiplied) storePremultiplied(px, o);
      else storeStraight(px, o);
    }
  }
  return dst;
}

}  // namespace

void resampleRows(const Image& src, Rect region, uint32_t width, uint32_t height, Kernel kernel, const RowSink& sink,
                  const RowGate* ready, Vectors vectors) {
  if (src.empty() || src.Pixels.size() < Image::byteSize(src.Width, src.Height)) invalidSize();
  if (width == 0 || height == 0 || region.W == 0 || region.H == 0) invalidSize();
  if (region.X > src.Width || region.W > src.Width - region.X || region.Y > src.Height ||
      region.H > src.Height - region.Y) {
    invalidSize();
  }
  const uint32_t fx = blockFactor(region.W, width), fy = blockFactor(region.H, height);
  const uint32_t rw = reducedLength(region.W, fx), rh = reducedLength(region.H, fy);
  // Positions stay in true source units: a partial last block must not stretch the grid.
  Job job{src,
          region,
          width,
          height,
          fx,
          fy,
          rw,
          rh,
          makeTaps(static_cast<double>(region.W) / fx, rw, width, kernel),
          makeTaps(static_cast<double>(region.H) / fy, rh, height, kernel),
          sink,
          ready,
          vectors};

  // Rough count of multiply-adds; small jobs are not worth a thread.
  const double work = static_cast<double>(width) * rh * job.h.maxTaps +
                      static_cast<double>(width) * height * job.v.maxTaps + static_cast<double>(region.W) * region.H;
  unsigned threads = std::min<unsigned>(common::shareCount(work, 4e6), height);
  if (!ready) {
    common::runShares(threads, [&](unsigned i) {
      const uint32_t y0 = static_cast<uint32_t>(static_cast<uint64_t>(height) * i / threads);
      const uint32_t y1 = static_cast<uint32_t>(static_cast<uint64_t>(height) * (i + 1) / threads);
      Worker wk(job);
      band(job, wk, y0, y1);
    });
    return;
  }
  // Following a writer: every thread takes the next piece from the top.
  const uint32_t piece = static_cast<uint32_t>(
      std::clamp(kSourceRowsPerPiece * height / static_cast<double>(region.H), 1.0, static_cast<double>(height)));
  const uint32_t pieces = (height + piece - 1) / piece;
  std::atomic<uint32_t> nextPiece{0};
  std::atomic<bool> failed{false};
  threads = std::min(threads, kFollowingThreads);
  common::runShares(std::min(threads, pieces), [&](unsigned) {
    Worker wk(job);
    try {
      for (uint32_t p; !failed.load(std::memory_order_relaxed) && (p = nextPiece.fetch_add(1)) < pieces;) {
        band(job, wk, p * piece, std::min(height, (p + 1) * piece));
      }
    } catch (...) {
      failed = true;
      throw;
    }
  });
}

Image resizeFiltered(const Image& src, Rect region, uint32_t width, uint32_t height, Kernel kernel, Alpha out) {
  if (width == 0 || height == 0) invalidSize();
  Image dst = Image::uninitialised(width, height);  // every row comes from the sink
  resampleRows(src, region, width, height, kernel, [&dst, out](uint32_t y, const float* row) {
    uint8_t* o = dst.row(y);
    if (out == Alpha::Premultiplied) {
      for (uint32_t x = 0; x < dst.Width; x++, row += 4, o += 4) storePremultiplied(row, o);
    } else {
      for (uint32_t x = 0; x < dst.Width; x++, row += 4, o += 4) storeStraight(row, o);
    }
  });
  return dst;
}

Image ResizeRegion(const Image& src, Rect region, uint32_t width, uint32_t height, Kernel kernel, Alpha out) {
  if (region.W == width && region.H == height && width != 0 && height != 0 && !src.empty() &&
      src.Pixels.size() >= Image::byteSize(src.Width, src.Height) && region.X <= src.Width &&
      region.W <= src.Width - region.X && region.Y <= src.Height && region.H <= src.Height - region.Y) {
    return sameSize(src, region, out);
  }
  return resizeFiltered(src, region, width, height, kernel, out);
}

Image Resize(const Image& src, uint32_t width, uint32_t height, Kernel kernel, Alpha out) {
  return ResizeRegion(src, Rect{0, 0, src.Width, src.Height}, width, height, kernel, out);
}

Image Premultiply(Image image) {
  uint8_t* p = image.Pixels.data();
  for (size_t i = 0; i + 3 < image.Pixels.size(); i += 4) {
    const unsigned a = p[i + 3];
    if (a == 255) continue;
    for (int c = 0; c < 3; c++) p[i + c] = static_cast<uint8_t>((p[i + c] * a + 127) / 255);
  }
  return image;
}

}  // namespace ondalux::media
