#pragma once
// Builders for model pack fixtures: signing keys, members, manifests, pack folders and archives.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ondalux::vision::testing {

/// An Ed25519 key pair that signs test manifests.
class SigningKey {
public:
  /// A freshly generated key.
  SigningKey();
  /// The private key in the PEM file PATH.
  explicit SigningKey(const std::string& pemPath);
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  std::vector<uint8_t> publicKey() const;
  /// Base64 text of the signature over MESSAGE.
  std::string sign(std::string_view message) const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

using Members = std::map<std::string, std::string>;

/// Small contents for every required member of MODEL ("clip" or "siglip2").
Members sampleMembers(const std::string& model);

/// The manifest object that declares MEMBERS with their true sizes and digests.
nlohmann::json manifestFor(const std::string& model, const Members& members);

/// A complete signed pack: members, manifest bytes and signature text.
struct PackFiles {
  testing::Members Members;
  std::string Manifest;
  std::string Signature;

  /// Members plus "manifest.json" and "manifest.sig".
  testing::Members all() const;
};

/// A valid pack of MODEL signed by KEY.
PackFiles samplePack(const SigningKey& key, const std::string& model = "clip");

/// Writes FILES into a new folder DIR (0700 folder, 0600 files).
void writeFolder(const std::string& dir, const Members& files);

/// How a ZIP entry is marked.
enum class EntryKind { UnixFile, UnixNoType, DosFile, DosDirectory, UnixSymlink, Directory };

struct ZipEntry {
  std::string Name;
  std::string Data;
  EntryKind Kind = EntryKind::UnixFile;
};

/// Entries for every file of FILES, in name order.
std::vector<ZipEntry> zipEntries(const Members& files);

/// Writes ENTRIES as a ZIP archive at PATH (names may repeat).
void writeZip(const std::string& path, const std::vector<ZipEntry>& entries);

/// The folder that tools/make_test_packs.py fills at build time.
std::string generatedPacks();

/// The public key the generated packs are signed with.
std::vector<uint8_t> generatedPacksKey();

/// Names in DIR ("." and ".." left out), sorted; empty when DIR does not exist.
std::vector<std::string> listFolder(const std::string& dir);

}  // namespace ondalux::vision::testing
