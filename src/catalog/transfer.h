#pragma once
// The library transfer archive: categories with their example images, which photo belongs
// where, albums and the search history, with photos named by digest and a relative path
// instead of being copied. Also the restore of a whole catalog backup.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "catalog/categories.h"
#include "catalog/collections.h"
#include "catalog/part.h"
#include "catalog/photos.h"
#include "common/error.h"
#include "common/time.h"

namespace ondalux::catalog {

inline constexpr int kTransferSchema = 1;
inline constexpr size_t kMaxArchiveBytes = 536870912;  // 512 MiB, both directions
inline constexpr size_t kMaxArchivePhotos = 250000;
inline constexpr size_t kMaxArchiveCategories = 500;
inline constexpr size_t kMaxArchiveAlbums = 10000;
inline constexpr size_t kMaxArchiveHistory = 20;
inline constexpr size_t kMaxArchiveExampleBytes = 16777216;  // 16 MiB
inline constexpr size_t kMaxUnresolvedNames = 100;
inline constexpr size_t kMaxArchivePhotoName = 1024;
/// Texts of an archive are read up to this many bytes (as written, escapes included); past it
/// they are cut. Every field with a limit is far shorter, and a path or digest this long matches
/// no file either way.
inline constexpr size_t kMaxArchiveText = 32u << 20;
/// The folder under the parent that keeps placeholder paths unique; it never exists on disk.
inline constexpr const char* kUnresolvedFolder = ".ondalux-unresolved";

inline constexpr const char* kInvalidArchive = "invalid library archive";
inline constexpr const char* kUnsupportedArchive = "unsupported library archive version or size";
inline constexpr const char* kInvalidArchiveCategory = "invalid category in archive";
inline constexpr const char* kInvalidArchiveExample = "invalid category example in archive";
inline constexpr const char* kInvalidArchivePhoto = "invalid photo entry in archive";
inline constexpr const char* kMissingArchiveCategory = "archive category reference missing";
inline constexpr const char* kInvalidArchiveAlbum = "invalid album name in archive";
inline constexpr const char* kUnknownArchivePhoto = "archive album refers to an unknown photo";

struct TransferExample {
  std::string Name;
  std::string Data;        // the file's bytes (Base64 in the archive)
  bool Oversized = false;  // read from an archive whose data was longer than any example; not kept
};

struct TransferCategory : Category {
  std::vector<TransferExample> Images;
};

struct TransferPhoto {
  std::string ID;
  std::string Name;
  std::string Relative;  // "/"-separated below the parent folder; empty when outside it
  std::string SHA256;
  std::string Category;
  bool Manual = false;
  bool PhotoKit = false;  // reserved; such a photo is never looked up
  common::UnixMillis Processed = 0;
};

/// An album member that names no photo entry of its archive.
inline constexpr uint32_t kNoArchivePhoto = UINT32_MAX;

struct TransferAlbum {
  std::string Name;
  /// The album's photos as positions in Transfer::Photos (kNoArchivePhoto: an id no entry has),
  /// so that large albums cost four bytes a member.
  std::vector<uint32_t> Members;
};

struct Transfer {
  int64_t Schema = kTransferSchema;
  std::vector<TransferCategory> Categories;
  std::vector<TransferPhoto> Photos;
  std::vector<TransferAlbum> Albums;
  std::vector<Query> History;
};

struct TransferResult {
  int64_t Photos = 0;
  int64_t Missing = 0;
  std::optional<std::vector<std::string>> Unresolved;  // null when nothing is missing
};

void to_json(nlohmann::ordered_json& j, const TransferResult& r);

/// The archive as compact JSON, keys in the archive's order.
std::string encodeTransfer(const Transfer& t);

/// Decodes BYTES as one archive and checks its header. Throws the JSON reader's error for a
/// malformed document or a value of the wrong type, kInvalidArchive for anything after the
/// document, kUnsupportedArchive for another schema or a list over its limit. The limits hold
/// while it is read: what the archive does not define, and entries past a list's limit, are not
/// kept, an album's members are kept once each, and texts are cut at kMaxArchiveText.
Transfer decodeTransfer(std::string_view bytes);
/// The same, reading IN to its end.
Transfer decodeTransfer(std::istream& in);

/// Checks one example image beyond its name and size; throws to refuse it.
using ExampleCheck = std::function<void(const TransferExample&)>;
/// Whether an example's file name is one the program reads.
using ImageName = std::function<bool(std::string_view name)>;

/// Checks ARCHIVE in the order a restore writes it, throwing the first fault's message:
/// categories (and each image through SUPPORTED and CHECK), photo entries and their category
/// references, albums. Reads no file.
void checkTransfer(const Transfer& archive, const ImageName& supported, const ExampleCheck& check);

/// Whether RELATIVE may be looked up below the parent: not empty, not absolute, no "\" and no
/// ".." element, so it cannot leave the folder.
bool lookupAllowed(std::string_view relative);

/// A photo file found below the parent with the archived digest, read before the restore's
/// transaction.
struct MatchedFile {
  std::string Path;
  int64_t Size = 0;
  common::UnixNanos Modified = 0;
  nlohmann::ordered_json Metadata;
  std::string Thumb;
};

/// The matched file of archive photo INDEX, or nothing for a placeholder. Called inside the
/// transaction, once per photo in archive order.
using MatchSource = std::function<std::optional<MatchedFile>(size_t index)>;

class TransferStore : protected StorePart {
public:
  /// The archive of the whole catalog, with photo paths made relative to PARENT.
  Transfer GetTransfer(const Context& ctx, const std::string& parent);
  /// Writes ARCHIVE (which passed checkTransfer) into the catalog in one transaction, with
  /// photos found by MATCHED below PARENT and the rest as placeholders. Any failure or a
  /// cancellation leaves the catalog as it was.
  TransferResult Restore(const Context& ctx, const Transfer& archive, const Root& parent, const MatchSource& matched);

protected:
  using StorePart::StorePart;
};

/// The path of photo ID's placeholder below PARENT.
std::string placeholderPath(const std::string& parent, const std::string& id);

/// PATH relative to PARENT when it lies below it, else empty text.
std::string relativeTo(const std::string& path, const std::string& parent);

/// Restores the backup at BACKUP over the catalog of DIR under the writer lock, after writing a
/// snapshot of the current catalog. Returns the snapshot's path; a failure after the snapshot
/// was written throws RestoreError carrying it.
std::string RestoreBackup(const Context& ctx, const std::string& dir, const std::string& backup);

/// Removes what an interrupted restore left in DIR: the hidden staging and snapshot files (and
/// their journals), and a snapshot that an earlier version was still writing (its journal beside
/// it). Call with the writer lock held.
void removeRestoreLeftovers(const std::string& dir);

class RestoreError : public common::Error {
public:
  RestoreError(const std::string& message, std::string snapshot)
      : common::Error(message), snapshot_(std::move(snapshot)) {}
  const std::string& snapshot() const { return snapshot_; }

private:
  std::string snapshot_;
};

}  // namespace ondalux::catalog
