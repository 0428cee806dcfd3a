#pragma once
// The input framing of fuzz_browser_request, shared by the target and its seed writer: the first
// byte picks the entry point, the rest is split on NUL bytes into fields (names take the rest
// whole).

#include <cstdint>
#include <string>
#include <vector>

namespace ondalux::fuzzing {

enum class BrowserEntry : uint8_t { Authorize, DialogAnswer, PathValue, Names, Folder, Call, Count };

// What the target's authorizer is given; seeds sign their media addresses with the same.
inline constexpr const char* kFuzzToken = "5f0c3a9e1b7d24c68e0f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f";
inline constexpr int kFuzzPort = 8123;
inline constexpr int64_t kFuzzNow = 1700000000;

inline std::string frame(BrowserEntry entry, const std::vector<std::string>& fields) {
  std::string out(1, static_cast<char>(entry));
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += '\0';
    out += fields[i];
  }
  return out;
}

}  // namespace ondalux::fuzzing
