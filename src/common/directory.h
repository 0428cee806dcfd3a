#pragma once
// Listing a folder: the names it holds, in byte order, with the type the listing tells.

#include <dirent.h>

#include <memory>
#include <string>
#include <vector>

namespace ondalux::common {

/// What the listing says an entry is, without following links. Unknown when the file system
/// does not tell and the entry could not be examined (it went away in between).
enum class EntryType { Unknown, Regular, Directory, Link, Other };

struct DirectoryEntry {
  std::string Name;
  EntryType Type = EntryType::Unknown;
};

/// An open folder whose entries can be read. Opening never blocks on a FIFO swapped in under
/// the name, since only a folder opens.
class Directory {
public:
  /// Opens the folder PATH (links followed, as open does).
  explicit Directory(const std::string& path);
  /// Reads the folder already open as FOLDER through a duplicate of it; the descriptor stays
  /// the caller's.
  explicit Directory(int folder);

  /// Whether the folder opened; error() says why not.
  bool opened() const { return dir_ != nullptr; }
  /// The errno of the failed open, or of the last entries() that stopped part way; else 0.
  int error() const { return error_; }
  /// The folder's descriptor, for *at calls on the names; -1 when it did not open.
  int fd() const;

  /// Every entry but "." and "..", sorted by name, read from the start of the folder. When the
  /// read fails part way, the entries read before, with error() set.
  std::vector<DirectoryEntry> entries();
  /// Only the names of entries().
  std::vector<std::string> names();

private:
  std::unique_ptr<DIR, int (*)(DIR*)> dir_{nullptr, ::closedir};
  int error_ = 0;
};

}  // namespace ondalux::common
