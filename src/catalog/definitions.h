#pragma once
// The category definitions text: YAML read for import and the built-in defaults, and written
// for export.

#include <string>
#include <string_view>
#include <vector>

#include "catalog/categories.h"

namespace ondalux::catalog {

inline constexpr size_t kMaxDefinitionBytes = 524288;
inline constexpr size_t kMaxDefinitions = 500;

/// The cutoff a category gets for the family its file does not describe.
inline constexpr double kDefaultCLIP = 1.3;
inline constexpr double kDefaultSigLIP = 1.369;

/// The built-in definitions every new catalog starts with (CLIP distances).
extern const std::string_view kDefaultDefinitions;

/// Reads a definitions document. SIGLIP says whether maxDistance holds SigLIP distances (the
/// CLIP cutoff is then 1.3) or CLIP distances (the SigLIP cutoff comes from the companion
/// table). Returns the entries in file order with fresh ids; throws common::Error for a text
/// over 512 KiB, malformed YAML or an unknown key, more than one document, a list not of
/// 1-500 entries, or an invalid or repeated entry. Nothing is half-read: it all fails at once.
std::vector<Category> parseDefinitions(std::string_view text, bool siglip);

/// The SigLIP cutoff that goes with a CLIP cutoff (rounded to two decimals, half away from
/// zero); 1.369 for a value outside the table.
double companionSigLIP(double clip);

/// A definitions document listing CATEGORIES in order, with their SigLIP cutoffs as
/// maxDistance when SIGLIP is set and their CLIP cutoffs otherwise.
std::string writeDefinitions(const std::vector<Category>& categories, bool siglip);

}  // namespace ondalux::catalog
