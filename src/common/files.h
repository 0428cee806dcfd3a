#pragma once
// File-system helpers for files the user names: never overwrite, owner-only, nothing half-written.

#include <string>
#include <string_view>

namespace ondalux::common {

/// The operating system's message for errno, prefixed the way the shell prints it ("open PATH: ...").
std::string osError(std::string_view op, std::string_view path, int err);

/// Creates PATH exclusively (O_CREAT|O_EXCL, 0600) and closes it; throws if it exists.
void createExclusive(const std::string& path);

/// Writes BYTES as a new file at PATH: created exclusively with mode 0600, synced, and removed
/// again if writing or closing fails. An existing file is never touched.
void writeNewFile(const std::string& path, std::string_view bytes);

/// Reads a whole regular file of at most LIMIT bytes without blocking on anything else under
/// that name: "not a regular file: PATH" for a folder, device, pipe or socket, "file too
/// large: PATH" once more than LIMIT bytes arrive, else the operating system's message.
std::string readFileLimited(const std::string& path, size_t limit);

inline constexpr const char* kUnsupportedFile = "file type or size is not supported";
inline constexpr const char* kFileTooLarge = "file is too large";

/// Reads a small file the user chose, following links: it must be a regular file (never a
/// folder, device, pipe or socket, which are refused without blocking) of at most LIMIT
/// bytes, else kUnsupportedFile; more than LIMIT bytes arriving while reading gives
/// kFileTooLarge. An open or read failure gives the operating system's message.
std::string smallFile(const std::string& path, size_t limit);

/// The absolute path of the running executable, links resolved.
std::string executablePath();

/// Creates DIR and any missing parents with MODE; an existing folder is fine.
void makeDirs(const std::string& dir, unsigned mode);

/// Folder part of a path ("/a/b/c" -> "/a/b").
std::string parentDir(const std::string& path);

/// Last part of a path, after its last slash ("/a/b/c.jpg" -> "c.jpg"); the path itself when it
/// has no slash.
std::string baseName(std::string_view path);

}  // namespace ondalux::common
