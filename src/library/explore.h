#pragma once
// The two 3-D scenes of the explore view: photos placed by a t-SNE of their embeddings (the
// cluster) and a force-laid graph of tags that occur together (the nebula). Both are fixed by
// their seeds, so the same library always gives the same scene.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "catalog/embeddings.h"
#include "catalog/tags.h"
#include "common/context.h"

namespace ondalux::library {

/// One point of a scene. Cluster: a photo (ID, file name, category id). Nebula: a tag name, its
/// group (the smallest source it occurs under) and how many photos carry it; ID empty.
struct Point {
  std::string ID;
  std::string Label;
  std::string Group;
  std::array<double, 3> XYZ{};
  double Weight = 1;
};

/// A link between Points[A] and Points[B].
struct Edge {
  int64_t A = 0;
  int64_t B = 0;
  int64_t Weight = 1;
};

struct Scene {
  std::vector<Point> Points;
  std::vector<Edge> Edges;
};

void to_json(nlohmann::ordered_json& j, const Point& p);
void to_json(nlohmann::ordered_json& j, const Edge& e);
void to_json(nlohmann::ordered_json& j, const Scene& s);

/// The cluster never projects more photos than this.
inline constexpr std::size_t kClusterLimit = 100'000;
/// How many photos the t-SNE itself places; the rest go beside their nearest sampled photo.
inline constexpr std::size_t kClusterSample = 1000;

/// Places EMBEDDINGS (vectors of DIMENSION floats, in photo id order) in 3-D. Throws
/// common::Error for more than kClusterLimit photos, a blob of the wrong size or a zero vector.
/// Cancelled: the scene made so far is left in OUT and common::Cancelled is thrown.
void Cluster(const common::Context& ctx, const std::vector<catalog::Embedding>& embeddings, std::size_t dimension,
             Scene& out);

/// The photos the t-SNE places itself, as indices into the photos whose category ids are
/// CATEGORIES: the categories in order of first appearance take turns (the first photo of each,
/// then the second of each, ...), so a small category is as present as a large one; at most
/// kClusterSample.
std::vector<std::size_t> ClusterSample(const std::vector<std::string>& categories);

using Vec3 = std::array<double, 3>;

/// The t-SNE gradient at Y for the joint affinities P (m × m, symmetric, zero diagonal) with
/// EXAGGERATION, written to GRADIENT; SCRATCH holds the q-numerators between the two passes.
/// Returns Z, the sum of the q-numerators over ordered pairs; when it is 0 GRADIENT is left as
/// it was.
double TsneGradient(const std::vector<double>& P, const std::vector<Vec3>& y, double exaggeration,
                    std::vector<Vec3>& gradient, std::vector<double>& scratch);

/// A tag name on a photo and the source that gave it (TagPhotos fills only those two).
using PhotoTag = catalog::TagSummary;

/// Tags occurring on at least MINPHOTOS photos (most frequent 150) and the pairs of them shared
/// by at least MINPAIRS photos (heaviest 200), laid out by a force simulation. Minimums below 1
/// count as 1. Cancelled: what was made so far is in OUT and common::Cancelled is thrown.
void Nebula(const common::Context& ctx, const std::map<std::string, std::vector<PhotoTag>>& tagsByPhoto,
            int64_t minPhotos, int64_t minPairs, Scene& out);

/// A PCG generator with a 128-bit state and the DXSM output: small, fast and fully repeatable.
class Pcg {
public:
  Pcg(uint64_t seedHigh, uint64_t seedLow);
  uint64_t next();
  /// Uniform in [0, 1) from the low 53 bits of the next output.
  double uniform();
  /// A standard normal number (Box–Muller on two uniforms; no value is kept between calls).
  double normal();

private:
  __extension__ using State = unsigned __int128;
  State state_;
};

}  // namespace ondalux::library
