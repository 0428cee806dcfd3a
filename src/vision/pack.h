#pragma once
// Model packs: the table of supported models, the signed manifest, the identity and embedding
// space of a pack, the verification of installed pack folders and pack archives, and the
// writing of new packs by their publishers.

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/text.h"
#include "vision/disk.h"

namespace ondalux::vision {

class PrivateKey;

/// One supported image-text embedding model.
struct Descriptor {
  std::string ID;     // also the manifest's "model" value
  std::string Name;   // display name
  int Dimension = 0;  // length of every embedding vector
  int Pixels = 0;     // side of the square image fed to the image network
  int Tokens = 0;     // length of the token sequence fed to the text network
  double Cutoff = 0;  // default search distance cutoff
};

void to_json(nlohmann::ordered_json& j, const Descriptor& d);

/// The supported models, in the order they are shown to the user ("clip", then "siglip2").
std::span<const Descriptor> Descriptors();

/// The row whose ID is ID, or nullptr.
const Descriptor* FindDescriptor(std::string_view id);

/// One member of a pack as the manifest declares it.
struct File {
  int64_t Bytes = 0;
  std::string SHA256;  // hexadecimal exactly as written in the manifest (either letter case)
};

struct Manifest {
  int64_t Schema = 0;
  std::string Model;
  std::map<std::string, File> Files;  // member name -> declaration
};

/// A verified pack; immutable once returned.
struct Pack {
  vision::Manifest Manifest;
  vision::Descriptor Descriptor;
  std::string Directory;  // absolute path of the installed folder; empty until validated or installed
  std::string ID;         // lowercase hex SHA-256 of the exact manifest.json bytes
  std::string Space;      // lowercase hex SHA-256 of the space identity document
};

inline constexpr size_t kManifestLimit = 49152;
inline constexpr size_t kSignatureLimit = 512;
inline constexpr size_t kMaxMembers = 24;
inline constexpr size_t kMaxArchiveEntries = 26;
inline constexpr uint64_t kMaxPackBytes = 8589934592ULL;       // 8 GiB over all members
inline constexpr uint64_t kInstallHeadroom = 134217728ULL;     // 128 MiB kept free beyond the pack
inline constexpr const char* kEngineLabel = "ort-cpu-1.31.0";  // part of the stored-vector identity
inline constexpr const char* kRuntimeLibrary = "libonnxruntime.so.1.31.1";

/// The Ed25519 public keys a pack may be signed with: the build's key and those the user added.
/// A key of any other length than 32 bytes verifies nothing.
struct TrustedKeys {
  TrustedKeys() = default;
  /// Trusts the one key KEY, as the build and the publisher's tools give it.
  TrustedKeys(std::span<const uint8_t> key) : Keys{{key.begin(), key.end()}} {}
  TrustedKeys(const std::vector<uint8_t>& key) : TrustedKeys(std::span<const uint8_t>(key)) {}

  /// True when at least one key is 32 bytes long, so that some pack can verify.
  bool configured() const;

  std::vector<std::vector<uint8_t>> Keys;
};

/// Called with a short progress text ("Verifying image.onnx").
using Progress = std::function<void(const std::string&)>;

/// Re-verifies the installed pack folder DIRECTORY completely (signature, manifest, every
/// member's size and digest, no other entries) through a handle confined to that folder.
/// Returns the pack with Directory = DIRECTORY; throws common::Error with the failure message,
/// common::Cancelled when CTX is cancelled.
Pack ValidateDirectory(const common::Context& ctx, const std::string& directory, const TrustedKeys& keys);

/// Verifies the pack archive ARCHIVE (a ZIP file) and installs it as MODELS/<ID>, published by one
/// rename; an already present folder of that name is validated instead and never replaced.
/// EXPECTED_MODEL, when non-empty, is the model id the archive must hold; SPACE tells how much
/// room MODELS has. Returns the installed pack; throws common::Error and leaves nothing behind
/// in MODELS on any failure.
Pack Install(const common::Context& ctx, const std::string& archive, const std::string& models, const TrustedKeys& keys,
             std::string_view expectedModel, const Progress& progress, const FreeSpace& space = systemFreeSpace());

/// The members of FOLDER signed with KEY as a pack of MODEL, ready to be written as an archive.
struct SignedPack {
  vision::Pack Pack;          // Directory is the absolute path of the member folder
  std::string ManifestBytes;  // the exact bytes of "manifest.json"
  std::string Signature;      // the text of "manifest.sig"
};

/// Reads every entry of the folder FOLDER as a pack member of MODEL, digests it, writes and signs
/// the manifest, and checks the result with the same manifest check installers run (with KEY's
/// public half). "manifest.json" and "manifest.sig" in FOLDER are ignored, so an unpacked or
/// installed pack can be signed again. Throws common::Cancelled, common::Error for an entry that
/// is not a member name ("unexpected entry ..."), a link or another non-regular entry, read
/// errors, and the manifest check's own failures ("pack missing NAME", "invalid pack member ...").
SignedPack SignFolder(const common::Context& ctx, const std::string& folder, const std::string& model,
                      const PrivateKey& key);

/// Writes PACK as the ZIP archive OUTPUT, which must not exist. The archive is built under a
/// hidden temporary name in OUTPUT's folder and published by one rename that never replaces a
/// file; members are read again from the pack's folder and must still match the manifest.
/// Throws common::Cancelled or common::Error and leaves nothing behind on any failure.
void WriteArchive(const common::Context& ctx, const SignedPack& pack, const std::string& output);

/// Absolute path of the ONNX Runtime library: the folder "runtime" beside the running executable
/// (links resolved). Throws when the executable path cannot be resolved.
std::string RuntimePath();

/// Path of NAME + ".onnx" in the folder that holds the ONNX Runtime library.
std::string AuxPath(std::string_view name);

// ---- Building blocks, exposed for the download code and for tests ----

/// True when SIGNATURE (base64 text, white space around it ignored) is a valid signature of
/// MANIFEST_BYTES under one of KEYS. Malformed text gives false.
bool signedBy(std::string_view manifestBytes, std::string_view signature, const TrustedKeys& keys);

/// Verifies SIGNATURE over MANIFEST_BYTES with KEYS (signedBy), then parses the manifest strictly
/// and derives its identity. Returns the pack without Directory; throws common::Error ("model
/// pack has no valid Ondalux signature", the JSON reader's message, "invalid manifest document",
/// or a packIdentity failure).
Pack manifest(std::string_view manifestBytes, std::string_view signature, const TrustedKeys& keys);

/// Checks schema, model and members and derives ID and Space. Returns the pack without
/// Directory; throws common::Error ("unsupported model pack schema or model",
/// "invalid pack member \"NAME\"", "pack missing NAME").
Pack packIdentity(int64_t schema, const std::string& model, const std::map<std::string, File>& files,
                  std::string_view manifestBytes);

/// True when NAME is one of the ten names a pack member may have.
bool isMemberName(std::string_view name);

/// Those ten names, in table order.
std::vector<std::string> memberNames();

/// The "manifest.json" bytes declaring FILES as a pack of MODEL (schema 1, indented, keys in byte
/// order, digests as given). The document is read back with the manifest reader and checked with
/// packIdentity before it is returned; their failures are thrown as they are.
std::string manifestDocument(const std::string& model, const std::map<std::string, File>& files);

/// The compact space identity document (keys in byte order) of MODEL with FILES.
std::string spaceDocument(const std::string& model, const std::map<std::string, File>& files);

/// A byte source: read() returns 0 at the end and throws common::Error on failure.
class Source {
public:
  virtual ~Source() = default;
  virtual size_t read(char* buffer, size_t size) = 0;
};

/// A byte sink: write() writes everything or throws common::Error.
class Sink {
public:
  virtual ~Sink() = default;
  virtual void write(const char* data, size_t size) = 0;
};

/// Copies SOURCE into SINK while hashing it, reading at most SIZE + 1 bytes and testing CTX
/// before each read. Throws common::Cancelled, "model checksum or size does not match", or the
/// read or write error as it is.
void verifyCopy(const common::Context& ctx, Sink& sink, Source& source, uint64_t size, std::string_view sha256);

/// Reads at most LIMIT bytes of SOURCE; throws "document exceeds allowed size" when more arrive.
std::string readLimit(Source& source, size_t limit);

/// The quoting of names in pack messages: C escapes with letters, and valid UTF-8 as it is.
inline constexpr common::QuoteStyle kQuoteStyle{.LetterEscapes = true};
inline std::string quote(std::string_view text) { return common::quote(text, kQuoteStyle); }

}  // namespace ondalux::vision
