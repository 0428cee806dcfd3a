#pragma once
// Moving a library's organisation between catalogs: the archive is written from the catalog,
// and read back by finding each photo below a parent folder by its digest. Every file is read,
// digested and decoded before the catalog is touched, so the catalog is held only for one short
// all-or-nothing transaction.

#include <functional>
#include <string>
#include <string_view>

#include "catalog/store.h"
#include "catalog/transfer.h"
#include "common/context.h"

namespace ondalux::library {

inline constexpr const char* kArchiveTooLarge = "archive exceeds 512 MiB";
inline constexpr const char* kUnsupportedArchiveFile = "unsupported archive file";

/// The archive of the catalog with photo paths relative to PARENT, as compact JSON. Throws
/// kArchiveTooLarge over 512 MiB.
std::string ExportArchive(const common::Context& ctx, catalog::TransferStore& transfers, const std::string& parent);

/// Reads and decodes the archive file at PATH (catalog::decodeTransfer) as it is read, without
/// blocking on anything but a regular file: a folder, pipe, device or socket, or more than
/// 512 MiB, gives kUnsupportedArchiveFile; an open or read failure the operating system's message.
catalog::Transfer ReadArchiveFile(const std::string& path);

/// Runs the catalog write it is given, e.g. only while no job runs.
using WriteGate = std::function<catalog::TransferResult(const std::function<catalog::TransferResult()>& write)>;

/// Decodes and checks ARCHIVE, then reads every photo it lets be looked up below PARENT on all
/// usable processors (a file matches when it reads, has the archived digest and decodes), then
/// writes everything through GATE in one transaction. Thumbnails wait in an unnamed file beside
/// the catalog meanwhile. A failure or cancellation at any point leaves the catalog unchanged.
catalog::TransferResult Restore(const common::Context& ctx, catalog::Store& store, std::string_view archive,
                                const catalog::Root& parent, const WriteGate& gate = {});
/// The same with the archive already decoded (ReadArchiveFile). Memory the archive held is given
/// back to the system when it returns.
catalog::TransferResult Restore(const common::Context& ctx, catalog::Store& store, catalog::Transfer&& archive,
                                const catalog::Root& parent, const WriteGate& gate = {});

}  // namespace ondalux::library
