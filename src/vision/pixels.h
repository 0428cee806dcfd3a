#pragma once
// The image network's input: a decoded photo squeezed to the model's square and normalised.

#include <span>
#include <vector>

#include "media/image.h"
#include "vision/pack.h"

namespace ondalux::vision {

/// Scale and per-channel offsets that turn a byte into the value the image network expects.
struct Normalization {
  float Scale = 0;
  float Offset[3] = {0, 0, 0};
};

/// The normalisation of MODEL: "siglip2" maps bytes to -1..1; every other model takes CLIP's.
Normalization NormalizationFor(const Descriptor& model);

/// Returns the 3 x P x P channel-major floats (P = MODEL.Pixels) of IMAGE resized to exactly P x P
/// with Lanczos-3 (aspect ratio not kept, nothing cropped), alpha premultiplied and dropped, each
/// byte mapped to byte * scale + offset[channel] in 32-bit floats. Throws common::Error
/// "invalid image size" for an empty image or a model without a pixel size.
std::vector<float> Pixels(const media::Image& image, const Descriptor& model);

/// The same values written over every element of OUT, which must hold exactly 3 x P x P floats
/// (else common::Error "invalid image size"); for callers that reuse one buffer. Same errors.
void Pixels(const media::Image& image, const Descriptor& model, std::span<float> out);

}  // namespace ondalux::vision
