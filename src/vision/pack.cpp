/*
 * Turns signed manifest bytes into the identity of a model pack, and writes new manifests under
 * the same rules. On the reading side, manifest() checks the signature over the raw bytes,
 * parseManifest() streams them through ManifestReader into a Manifest, and packIdentity() judges
 * the values and derives the two hashes. The reader refuses only wrong structure; missing keys
 * leave defaults that packIdentity() then rejects, so neither step is enough alone.
 * manifestDocument() sends its own output down that path before returning it. The constant tables
 * at the top decide which models and member names exist.
 */
#include "vision/pack.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>
#include <sstream>

#include "common/base64.h"
#include "common/error.h"
#include "common/files.h"
#include "common/text.h"
#include "common/util.h"
#include "vision/pack_files.h"
#include "vision/signing.h"

namespace ondalux::vision {

namespace {

// The initialisers are positional, so the clip row means 768 floats per vector, a 224-pixel square
// image, 76 tokens and a cutoff of 1.35. Pointers and spans into this table are handed out, so it
// must stay unchanged while the program runs.
const std::array<Descriptor, 2> kDescriptors{{
    {"clip", "CLIP ViT-L/14 DataComp.XL", 768, 224, 76, 1.35},
    {"siglip2", "SigLIP 2 SO400M/14", 1152, 384, 64, 1.404},
}};

// Every member a pack may hold; the flag says whether its digest enters the embedding space.
struct MemberRule {
  const char* name;
  bool space;
};
// packIdentity() refuses a member whose name is not listed here, and memberNames() returns the
// names in this order.
constexpr std::array<MemberRule, 10> kMembers{{
    {"image.onnx", true},
    {"image.onnx.data", true},
    {"text.onnx", true},
    {"text.onnx.data", true},
    {"vocab.json", true},
    {"merges.txt", true},
    {"tokenizer.model", true},
    {"provenance.json", false},
    {"LICENSE.txt", false},
    {"NOTICE.txt", false},
}};

// The manifest's keys, shared by the reader and the writer.
constexpr const char* kSchemaKey = "schema";
constexpr const char* kModelKey = "model";
constexpr const char* kFilesKey = "files";
constexpr const char* kBytesKey = "bytes";
constexpr const char* kDigestKey = "sha256";
// manifestDocument() writes this number and packIdentity() accepts no other, so raising it makes
// packs already signed with 1 unreadable.
constexpr int64_t kSchema = 1;

const MemberRule* findMember(std::string_view name) {
  for (const auto& m : kMembers)
    if (name == m.name) return &m;
  return nullptr;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A SHA-256 digest is 32 bytes, hence 64 digits. Both letter cases pass, because verifyCopy()
// lowers the text before it compares.
bool validDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!isHexDigit(c)) return false;
  return true;
}

// Streams the manifest through the JSON reader and checks its shape as it goes, so that an
// unknown or repeated key is refused at the point where it appears.
class ManifestReader {
public:
  using json = nlohmann::json;

  explicit ManifestReader(Manifest& out) : out_(out) {}

  bool finished() const { return finished_; }

  // The manifest has no place for these kinds of value, so each handler ends in the exception
  // thrown by wrongType(); the bool result only satisfies the parser's interface.
  bool null() { return wrongType(); }
  bool boolean(bool) { return wrongType(); }
  bool number_float(json::number_float_t, const json::string_t&) { return wrongType(); }
  bool binary(json::binary_t&) { return wrongType(); }
  bool start_array(std::size_t) { return wrongType(); }
  bool end_array() { return wrongType(); }

  // The JSON parser reports negative numbers here and the others through number_unsigned(). A
  // negative size gets through the reader and is refused by packIdentity().
  bool number_integer(json::number_integer_t v) { return integer(v); }
  bool number_unsigned(json::number_unsigned_t v) {
    // Without this bound the cast below would turn a huge size into a negative one.
    if (v > static_cast<json::number_unsigned_t>(INT64_MAX))
      throw common::Error("manifest value of " + quote(key_) + " is out of range");
    return integer(static_cast<int64_t>(v));
  }

  bool string(json::string_t& v) {
    switch (expect_) {
      case Slot::Model:
        out_.Model = v;
        break;
      case Slot::Digest:
        member_->SHA256 = v;
        break;
      default:
        return wrongType();
    }
    expect_ = Slot::None;
    return true;
  }

  // The number of open objects tells which object begins: 0 is the document, 1 the file table and
  // 2 a single member. In {"files":{"vocab.json":{"bytes":5}}} the three braces are met at depths
  // 0, 1 and 2, and anything deeper is refused.
  bool start_object(std::size_t) {
    bool top = keys_.empty() && !started_;
    bool files = keys_.size() == 1 && expect_ == Slot::Files;
    bool member = keys_.size() == 2 && expect_ == Slot::Member;
    if (!top && !files && !member) return wrongType();
    started_ = true;
    // The pointer stays good while further members are added, since std::map does not move its
    // elements. A member that omits a key keeps Bytes 0 or an empty digest, which packIdentity()
    // refuses.
    if (member) member_ = &out_.Files[key_];
    keys_.emplace_back();
    expect_ = Slot::None;
    return true;
  }

  bool end_object() {
    keys_.pop_back();
    if (keys_.empty()) finished_ = true;
    return true;
  }

  bool key(json::string_t& k) {
    // Each open object has its own set, so "bytes" may occur once in every member but not twice in
    // one. An ordinary JSON parse into a document would quietly settle on one of the two values.
    if (!keys_.back().insert(k).second) throw common::Error("duplicate manifest key " + quote(k));
    key_ = k;
    switch (keys_.size()) {
      case 1:
        if (k == kSchemaKey) expect_ = Slot::Schema;
        else if (k == kModelKey) expect_ = Slot::Model;
        else if (k == kFilesKey) expect_ = Slot::Files;
        else return unknown(k);
        break;
      case 2:
        // Any text is taken as a member name at this level; packIdentity() checks it against the
        // rules.
        expect_ = Slot::Member;
        break;
      default:
        if (k == kBytesKey) expect_ = Slot::Bytes;
        else if (k == kDigestKey) expect_ = Slot::Digest;
        else return unknown(k);
        break;
    }
    return true;
  }

  // Throwing here means that no handler ever returns false, which is why parseManifest() can
  // ignore the result of sax_parse().
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    throw common::Error(common::withoutJSONPrefix(e.what()));
  }

private:
  // The value that the latest key calls for. A value that fits consumes the slot and sets it back
  // to None.
  enum class Slot { None, Schema, Model, Files, Member, Bytes, Digest };

  bool integer(int64_t v) {
    switch (expect_) {
      case Slot::Schema:
        out_.Schema = v;
        break;
      case Slot::Bytes:
        member_->Bytes = v;
        break;
      default:
        return wrongType();
    }
    expect_ = Slot::None;
    return true;
  }

  bool wrongType() {
    if (!started_) throw common::Error("manifest document is not a JSON object");
    throw common::Error("manifest value of " + quote(key_) + " has the wrong type");
  }

  [[noreturn]] bool unknown(const std::string& k) { throw common::Error("unknown manifest key " + quote(k)); }

  Manifest& out_;
  std::vector<std::set<std::string>> keys_;  // keys seen in each open object
  std::string key_;
  Slot expect_ = Slot::None;
  // Points into out_.Files. It is set when a member's object opens, before a key inside can ask
  // for Bytes or Digest.
  File* member_ = nullptr;
  bool started_ = false;
  bool finished_ = false;
};

Manifest parseManifest(std::string_view bytes) {
  Manifest m;
  ManifestReader reader(m);
  // A stream keeps its position after the parser stops, so the loop below can look at exactly the
  // bytes that follow the object.
  std::istringstream in{std::string(bytes)};
  // Not strict: the reader stops right after the object, and what follows is checked below.
  nlohmann::json::sax_parse(in, &reader, nlohmann::json::input_format_t::json, false);
  if (!reader.finished()) throw common::Error("invalid manifest document");
  // The newline that manifestDocument() appends passes, while a second object or stray text after
  // the closing brace is refused.
  for (auto it = std::istreambuf_iterator<char>(in.rdbuf()); it != std::istreambuf_iterator<char>(); ++it) {
    char c = *it;
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') throw common::Error("invalid manifest document");
  }
  return m;
}

}  // namespace

// ordered_json keeps the keys as listed here, where plain nlohmann::json would sort them.
void to_json(nlohmann::ordered_json& j, const Descriptor& d) {
  j = nlohmann::ordered_json{{"id", d.ID},         {"name", d.Name},     {"dimension", d.Dimension},
                             {"pixels", d.Pixels}, {"tokens", d.Tokens}, {"cutoff", d.Cutoff}};
}

std::span<const Descriptor> Descriptors() { return kDescriptors; }

const Descriptor* FindDescriptor(std::string_view id) {
  for (const auto& d : kDescriptors)
    if (d.ID == id) return &d;
  return nullptr;
}

std::string spaceDocument(const std::string& model, const std::map<std::string, File>& files) {
  // nlohmann::json objects keep keys in std::string order, which is ascending byte order.
  nlohmann::json doc = {
      {"engine", kEngineLabel},
      {"pixels", "squared-lanczos3-premultiplied-srgb-v1"},
      {"tokens", "mac-fixtures-v1"},
      {"embedding", "raw-f32-v1"},
      {"model", model},
  };
  // The prefixes also catch the ".onnx.data" files. Provenance, licence and notice stay out, so
  // editing one of them gives the pack a new ID but leaves its Space, and with it the
  // comparability of stored vectors, unchanged.
  for (const auto& [name, file] : files) {
    std::string_view n = name;
    if (n.starts_with("image.onnx") || n.starts_with("text.onnx") || n == "vocab.json" || n == "merges.txt" ||
        n == "tokenizer.model")
      doc[name] = file.SHA256;
  }
  return doc.dump();
}

Pack packIdentity(int64_t schema, const std::string& model, const std::map<std::string, File>& files,
                  std::string_view manifestBytes) {
  const Descriptor* d = FindDescriptor(model);
  if (schema != kSchema || d == nullptr || files.size() > kMaxMembers)
    throw common::Error("unsupported model pack schema or model");

  uint64_t total = 0;
  for (const auto& [name, file] : files) {
    // The lower bound comes before the cast, so a negative size never becomes a large unsigned
    // one. Since total never passes kMaxPackBytes, the subtraction cannot wrap: with 8589934000
    // bytes counted, the next member may have at most 592.
    bool ok = validMemberName(name) && findMember(name) != nullptr && validDigest(file.SHA256) && file.Bytes >= 1 &&
              static_cast<uint64_t>(file.Bytes) <= kMaxPackBytes - total;
    if (!ok) throw common::Error("invalid pack member " + quote(name));
    total += static_cast<uint64_t>(file.Bytes);
  }

  // Only the tokenizer files depend on the model, which makes six required names for siglip2 and
  // seven for clip. The ".onnx.data" files are optional.
  std::vector<const char*> required;
  if (model == "siglip2") {
    required = {"tokenizer.model"};
  } else {
    required = {"vocab.json", "merges.txt"};
  }
  for (const char* name : {"image.onnx", "text.onnx", "provenance.json", "LICENSE.txt", "NOTICE.txt"})
    required.push_back(name);
  for (const char* name : required)
    if (!files.contains(name)) throw common::Error(std::string("pack missing ") + name);

  Pack p;
  p.Manifest = Manifest{schema, model, files};
  p.Descriptor = *d;
  // The hash covers the bytes as given, not the parsed values, so the same manifest with other
  // spacing is another pack. Callers must pass the very text the other arguments came from.
  p.ID = common::sha256Hex(manifestBytes);
  p.Space = common::sha256Hex(spaceDocument(model, files));
  return p;
}

bool TrustedKeys::configured() const {
  return std::any_of(Keys.begin(), Keys.end(), [](const auto& key) { return key.size() == 32; });
}

// The signature text is decoded once and tried against each key in turn. An empty key list
// therefore verifies nothing.
bool signedBy(std::string_view manifestBytes, std::string_view signature, const TrustedKeys& keys) {
  auto sig = common::decodeBase64(common::trimSpace(signature));
  if (!sig) return false;
  return std::any_of(keys.Keys.begin(), keys.Keys.end(),
                     [&](const auto& key) { return verifyEd25519(key, manifestBytes, *sig); });
}

Pack manifest(std::string_view manifestBytes, std::string_view signature, const TrustedKeys& keys) {
  // The signature comes first, so the JSON parser only ever sees bytes that a listed key has
  // signed.
  if (!signedBy(manifestBytes, signature, keys)) throw common::Error("model pack has no valid Ondalux signature");
  Manifest m = parseManifest(manifestBytes);
  return packIdentity(m.Schema, m.Model, m.Files, manifestBytes);
}

bool isMemberName(std::string_view name) { return findMember(name) != nullptr; }

std::vector<std::string> memberNames() {
  std::vector<std::string> names;
  for (const auto& m : kMembers) names.emplace_back(m.name);
  return names;
}

std::string manifestDocument(const std::string& model, const std::map<std::string, File>& files) {
  // An explicit object makes an empty file list come out as {} instead of null, so it fails with a
  // "pack missing" message and not as a wrong type.
  nlohmann::json members = nlohmann::json::object();
  for (const auto& [name, file] : files) members[name] = {{kBytesKey, file.Bytes}, {kDigestKey, file.SHA256}};
  nlohmann::json doc = {{kSchemaKey, kSchema}, {kModelKey, model}, {kFilesKey, members}};
  // Invalid UTF-8 in the model id is replaced rather than thrown over; packIdentity refuses it.
  std::string bytes = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  // Read back the way every installer will, so that nothing is signed that they would refuse.
  Manifest m = parseManifest(bytes);
  // Only the exceptions matter here; the returned pack is dropped.
  packIdentity(m.Schema, m.Model, m.Files, bytes);
  return bytes;
}

// The first character must be a letter or digit, which rules out "..", hidden names and names that
// look like options. With no slash allowed, a name is always a single path component.
bool validMemberName(std::string_view name) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (name.empty() || name.size() > 101 || !alnum(name[0])) return false;
  for (char c : name.substr(1))
    if (!alnum(c) && c != '_' && c != '.' && c != '-') return false;
  return true;
}

std::string RuntimePath() {
  std::string exe = common::executablePath();
  // With a null buffer realpath() allocates the result, so it is copied and then freed. Resolving
  // links lets a link elsewhere still find the "runtime" folder beside the real executable.
  char* real = ::realpath(exe.c_str(), nullptr);
  if (real == nullptr) throw common::Error(common::osError("realpath", exe, errno));
  std::string resolved(real);
  std::free(real);
  return common::parentDir(resolved) + "/runtime/" + kRuntimeLibrary;
}

std::string AuxPath(std::string_view name) {
  return common::parentDir(RuntimePath()) + "/" + std::string(name) + ".onnx";
}

}  // namespace ondalux::vision
