#include "vision/pixels.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

// The vector loops are written for x86-64 with GCC or Clang; elsewhere the table does it all.
#if defined(__x86_64__) && defined(__GNUC__)
#define ONDALUX_PIXELS_X86 1
#include <immintrin.h>
#endif

#include "common/error.h"
#include "media/resample.h"
#include "media/resample_rows.h"

namespace ondalux::vision {
namespace {

#ifdef ONDALUX_PIXELS_X86
// Hides a product from the compiler so that it cannot fuse it with the following add into one
// multiply-add (as -ffp-contract=fast does where the target has one): every value must be the
// product rounded, then the sum rounded, as the table holds it.
__m128 rounded(__m128 v) {
  asm("" : "+x"(v));
  return v;
}

__attribute__((target("avx2"))) __m256 rounded(__m256 v) {
  asm("" : "+x"(v));
  return v;
}
#endif

// Writes premultiplied RGBA bytes into the three channel planes as byte * scale + offset.
class PlaneWriter {
public:
  PlaneWriter(const Normalization& n, std::span<float> out, size_t plane)
      : n_(n), red_(out.data()), green_(red_ + plane), blue_(green_ + plane) {
    // A table per channel gives exactly byte * scale + offset without a multiply per value.
    for (size_t c = 0; c < 3; ++c) {
      for (int b = 0; b < 256; ++b) {
        // Stored and read back, so that the product is rounded before the add on any target.
        volatile float scaled = static_cast<float>(b) * n.Scale;
        table_[c][static_cast<size_t>(b)] = scaled + n.Offset[c];
      }
    }
  }

  // One pixel at plane index I; its alpha is not looked at.
  void put(size_t i, const uint8_t* px) const {
    red_[i] = table_[0][px[0]];
    green_[i] = table_[1][px[1]];
    blue_[i] = table_[2][px[2]];
  }

  // COUNT pixels from PX on at plane indexes I, I + 1, ...; alpha is not looked at unless OPAQUE,
  // when every pixel whose alpha is not 255 is premultiplied first. Vector stores bypass the
  // caches: the network's worker threads read the planes on other cores, and a cached store would
  // first have to take each line back from them. Call fence() before the planes are handed on.
  void run(size_t i, const uint8_t* px, size_t count, bool opaque) const {
    size_t k = 0;
#ifdef ONDALUX_PIXELS_X86
    static const bool wide = __builtin_cpu_supports("avx2");
    if (wide) {
      for (; k < count && !aligned(red_ + i + k, 32); ++k) one(i + k, px + 4 * k, opaque);
      if (aligned(green_ + i + k, 32) && aligned(blue_ + i + k, 32)) k = runEight(i, px, k, count, opaque);
    }
#endif
#ifdef ONDALUX_PIXELS_X86
    k = runFour(i, px, k, count, opaque);
#endif
    for (; k < count; ++k) one(i + k, px + 4 * k, opaque);
  }

  // Makes the planes' vector stores visible to other threads.
  static void fence() {
#ifdef ONDALUX_PIXELS_X86
    _mm_sfence();
#endif
  }

private:
  static bool aligned(const float* p, size_t bytes) { return reinterpret_cast<uintptr_t>(p) % bytes == 0; }

  void one(size_t i, const uint8_t* px, bool opaque) const {
    if (opaque) {
      putStraight(i, px);
    } else {
      put(i, px);
    }
  }

  // The vector loops return where they stopped. Each computes the same two separately rounded
  // float operations as the table, so the values are the table's bit for bit.
#ifdef ONDALUX_PIXELS_X86
  // Eight pixels a step; the three planes must be 32-byte aligned at I + K.
  __attribute__((target("avx2"))) size_t runEight(size_t i, const uint8_t* px, size_t k, size_t count,
                                                  bool opaque) const {
    const __m256 scale = _mm256_set1_ps(n_.Scale);
    const __m256 red = _mm256_set1_ps(n_.Offset[0]);
    const __m256 green = _mm256_set1_ps(n_.Offset[1]);
    const __m256 blue = _mm256_set1_ps(n_.Offset[2]);
    const __m256i low = _mm256_set1_epi32(0xff);
    const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xff000000u));
    for (; k + 8 <= count; k += 8) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(px + 4 * k));
      if (opaque && _mm256_movemask_epi8(_mm256_cmpeq_epi32(_mm256_and_si256(v, alpha), alpha)) != -1) {
        for (size_t j = k; j < k + 8; ++j) putStraight(i + j, px + 4 * j);
        continue;
      }
      const __m256 r = _mm256_cvtepi32_ps(_mm256_and_si256(v, low));
      const __m256 g = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(v, 8), low));
      const __m256 b = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(v, 16), low));
      _mm256_stream_ps(red_ + i + k, _mm256_add_ps(rounded(_mm256_mul_ps(r, scale)), red));
      _mm256_stream_ps(green_ + i + k, _mm256_add_ps(rounded(_mm256_mul_ps(g, scale)), green));
      _mm256_stream_ps(blue_ + i + k, _mm256_add_ps(rounded(_mm256_mul_ps(b, scale)), blue));
    }
    return k;
  }
#endif

#ifdef ONDALUX_PIXELS_X86
  // Four pixels a step, at any alignment.
  size_t runFour(size_t i, const uint8_t* px, size_t k, size_t count, bool opaque) const {
    const __m128 scale = _mm_set1_ps(n_.Scale);
    const __m128 offset[3] = {_mm_set1_ps(n_.Offset[0]), _mm_set1_ps(n_.Offset[1]), _mm_set1_ps(n_.Offset[2])};
    const __m128i low = _mm_set1_epi32(0xff);
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
    float* const planes[3] = {red_, green_, blue_};
    for (; k + 4 <= count; k += 4) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px + 4 * k));
      if (opaque && _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(v, alpha), alpha)) != 0xffff) {
        for (size_t j = k; j < k + 4; ++j) putStraight(i + j, px + 4 * j);
        continue;
      }
      for (int c = 0; c < 3; ++c) {
        const __m128i bytes = _mm_and_si128(_mm_srli_epi32(v, 8 * c), low);
        const __m128 value = _mm_add_ps(rounded(_mm_mul_ps(_mm_cvtepi32_ps(bytes), scale)), offset[c]);
        float* to = planes[c] + i + k;
        if (aligned(to, 16)) {
          _mm_stream_ps(to, value);
        } else {
          _mm_storeu_ps(to, value);
        }
      }
    }
    return k;
  }
#endif

  // A straight-alpha pixel, premultiplied as the resampler would store it.
  void putStraight(size_t i, const uint8_t* p) const {
    if (p[3] == 255) {
      put(i, p);
      return;
    }
    float f[4];
    uint8_t px[4];
    media::premultipliedFloats(p, f);
    media::storePremultiplied(f, px);
    put(i, px);
  }

  const Normalization n_;
  float* red_;
  float* green_;
  float* blue_;
  std::array<std::array<float, 256>, 3> table_{};
};

}  // namespace

Normalization NormalizationFor(const Descriptor& model) {
  if (model.ID == "siglip2") return {0.007843138f, {-1.0f, -1.0f, -1.0f}};
  // One scale for every channel (1 / (255 * 0.26856974)); only the offsets differ.
  return {0.0146016795f, {-1.7922626f, -1.7520971f, -1.4802197f}};
}

std::vector<float> Pixels(const media::Image& image, const Descriptor& model) {
  if (model.Pixels <= 0) throw common::Error("invalid image size");
  const auto side = static_cast<size_t>(model.Pixels);
  std::vector<float> out(3 * side * side);
  Pixels(image, model, out);
  return out;
}

void Pixels(const media::Image& image, const Descriptor& model, std::span<float> out) {
  if (model.Pixels <= 0) throw common::Error("invalid image size");
  if (image.empty() || image.Pixels.size() < media::Image::byteSize(image.Width, image.Height)) {
    throw common::Error("invalid image size");
  }
  const auto side = static_cast<uint32_t>(model.Pixels);
  const size_t plane = static_cast<size_t>(side) * side;
  if (out.size() != 3 * plane) throw common::Error("invalid image size");

  const PlaneWriter writer(NormalizationFor(model), out, plane);
  if (image.Width == side && image.Height == side) {
    // Lanczos-3 at an unchanged size is the identity: only the premultiplication remains.
    writer.run(0, image.Pixels.data(), plane, true);
    PlaneWriter::fence();
    return;
  }
  // Each finished row goes from the resampler's premultiplied floats to bytes a stretch at a
  // time (rows may arrive on several threads, so the stretch lives on each caller's stack), then
  // straight into the three planes; no intermediate image is made.
  media::resampleRows(image, media::Rect{0, 0, image.Width, image.Height}, side, side, media::Kernel::Lanczos3,
                      [&](uint32_t y, const float* row) {
                        constexpr uint32_t kStretch = 64;
                        uint8_t bytes[4 * kStretch];
                        const size_t base = static_cast<size_t>(y) * side;
                        for (uint32_t x = 0; x < side; x += kStretch) {
                          const uint32_t n = std::min(kStretch, side - x);
                          for (uint32_t k = 0; k < n; ++k) media::storePremultiplied(row + 4 * (x + k), bytes + 4 * k);
                          writer.run(base + x, bytes, n, false);
                        }
                        // Rows finished on other threads must be visible once the resampler returns.
                        PlaneWriter::fence();
                      });
}

}  // namespace ondalux::vision
