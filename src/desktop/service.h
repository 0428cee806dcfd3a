#pragma once
// The desktop search service: the process the session bus starts with --desktop-search-service.

#include <chrono>
#include <string>

#include "desktop/provider.h"

namespace ondalux::desktop {

/// How often the service reads whether the feature is still on.
inline constexpr std::chrono::seconds kCheckInterval{30};
inline constexpr const char* kBusFailure = "could not open desktop search bus";
inline constexpr const char* kNameOwned = "the name is owned by another process";

/// Opens the catalog of DATADIR read-only, answers both search interfaces under the bus name on
/// the session bus and returns once the feature is off (read every 30 seconds), on SIGINT or
/// SIGTERM, or when the bus goes away. Throws the catalog's error, kNewerCatalog, or
/// kBusFailure with the bus's reason when the name cannot be had.
void Run(const std::string& dataDir);

/// The introspection document of the object at PATH (the GNOME Shell or the KRunner path).
std::string introspection(const std::string& path);

}  // namespace ondalux::desktop
