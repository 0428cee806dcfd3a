/*
 * Builds signed model packs for the tests and writes them to disk as folders or ZIP archives.
 * Sample member contents go into a manifest that records each size and digest, a signing key signs
 * the exact manifest text, and the result is flattened into one name-to-bytes map that the folder
 * and archive writers take. The manifest must be final before it is signed, since any later byte
 * change voids the signature. Helpers also locate the packs generated at build time and their
 * public key. Most failures are thrown as std::runtime_error, so a broken fixture stops the test
 * that needs it.
 */
#include "vision/pack_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "common/base64.h"
#include "common/util.h"
#include "vision/signing.h"

namespace ondalux::vision::testing {

struct SigningKey::Impl {
  // Owned by the SigningKey: a constructor fills it and the destructor frees it. Copying is
  // deleted, so it is freed once.
  EVP_PKEY* key = nullptr;
};

SigningKey::SigningKey() : impl_(std::make_unique<Impl>()) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &impl_->key) != 1)
    throw std::runtime_error("ed25519 key generation failed");
  EVP_PKEY_CTX_free(ctx);
}

SigningKey::SigningKey(const std::string& pemPath) : impl_(std::make_unique<Impl>()) {
  FILE* f = std::fopen(pemPath.c_str(), "r");
  if (f == nullptr) throw std::runtime_error("cannot open " + pemPath);
  impl_->key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  // Closed before the key is checked, so the file is released whether or not the PEM text could be
  // read.
  std::fclose(f);
  if (impl_->key == nullptr) throw std::runtime_error("cannot read key " + pemPath);
}

SigningKey::~SigningKey() { EVP_PKEY_free(impl_->key); }

std::vector<uint8_t> SigningKey::publicKey() const {
  std::vector<uint8_t> out(32);
  size_t len = out.size();
  // The length goes in as the buffer size and comes back as the bytes written; an Ed25519 public
  // key is 32 bytes in raw form.
  if (EVP_PKEY_get_raw_public_key(impl_->key, out.data(), &len) != 1 || len != 32)
    throw std::runtime_error("cannot export public key");
  return out;
}

std::string SigningKey::sign(std::string_view message) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t len = sizeof sig;
  // Ed25519 hashes the message itself, so no digest is named, and OpenSSL supports it only through
  // the one-shot EVP_DigestSign call. A null context stops the chain before it is used.
  bool ok = md != nullptr && EVP_DigestSignInit(md, nullptr, nullptr, nullptr, impl_->key) == 1 &&
            EVP_DigestSign(md, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(md);
  if (!ok) throw std::runtime_error("signing failed");
  // EVP_EncodeBlock also writes a closing NUL, hence the extra byte: a 64-byte signature needs 4 *
  // 22 + 1 = 89. It returns 88, and the resize below drops the NUL.
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), sig, static_cast<int>(len));
  out.resize(static_cast<size_t>(n));
  return out;
}

Members sampleMembers(const std::string& model) {
  Members m = {
      {"image.onnx", "image network bytes"},
      {"text.onnx", "text network bytes"},
      {"provenance.json", "{\"source\":\"test\"}\n"},
      {"LICENSE.txt", "licence\n"},
      {"NOTICE.txt", "notice\n"},
  };
  if (model == "siglip2") {
    m["tokenizer.model"] = "sentencepiece";
  } else {
    m["vocab.json"] = "{}";
    m["merges.txt"] = "#version: 0.2\na b\n";
  }
  return m;
}

nlohmann::json manifestFor(const std::string& model, const Members& members) {
  nlohmann::json files = nlohmann::json::object();
  // The sizes and digests are taken from the data itself, so a manifest made here matches its
  // members until a test edits one of them.
  for (const auto& [name, data] : members) files[name] = {{"bytes", data.size()}, {"sha256", common::sha256Hex(data)}};
  return {{"schema", 1}, {"model", model}, {"files", files}};
}

Members PackFiles::all() const {
  // The field named Members hides the type of the same name inside this struct, so the type has to
  // be qualified.
  testing::Members out = Members;
  out["manifest.json"] = Manifest;
  out["manifest.sig"] = Signature;
  return out;
}

PackFiles samplePack(const SigningKey& key, const std::string& model) {
  PackFiles p;
  p.Members = sampleMembers(model);
  p.Manifest = manifestFor(model, p.Members).dump(2) + "\n";
  // The signature covers the manifest with its final newline. The newline after the signature is
  // not signed; the manifest reader accepts white space there.
  p.Signature = key.sign(p.Manifest) + "\n";
  return p;
}

void writeFolder(const std::string& dir, const Members& files) {
  // Fails when the folder already exists, so a fixture never mixes with files left in it earlier.
  if (::mkdir(dir.c_str(), 0700) != 0) throw std::runtime_error("mkdir " + dir);
  for (const auto& [name, data] : files) {
    std::ofstream out(dir + "/" + name, std::ios::binary);
    out << data;
    if (!out) throw std::runtime_error("write " + name);
    ::chmod((dir + "/" + name).c_str(), 0600);
  }
}

std::vector<ZipEntry> zipEntries(const Members& files) {
  std::vector<ZipEntry> out;
  for (const auto& [name, data] : files) out.push_back({name, data, EntryKind::UnixFile});
  return out;
}

void writeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) throw std::runtime_error("zip_open " + path);
  // libzip refuses to add a name twice, so a repeated name is written under a same-length
  // placeholder and patched into the finished file.
  std::set<std::string> used;
  // Pairs of placeholder and real name. The first repeat is filled with 'Q', the next with 'R' and
  // so on, so a second "LICENSE.txt" is first stored as eleven Qs.
  std::vector<std::pair<std::string, std::string>> patches;
  for (const auto& e : entries) {
    std::string name = e.Name;
    if (!used.insert(name).second) {
      std::string placeholder(name.size(), static_cast<char>('Q' + patches.size()));
      patches.emplace_back(placeholder, name);
      name = placeholder;
    }
    zip_int64_t index;
    if (e.Kind == EntryKind::Directory) {
      index = zip_dir_add(za, name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The zero means libzip borrows the bytes instead of freeing them. It reads them at
      // zip_close, so the entries must stay alive and unchanged until then.
      zip_source_t* src = zip_source_buffer(za, e.Data.data(), e.Data.size(), 0);
      index = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
      // A successful add hands the source to libzip; only after a failed one does it still belong
      // to this code.
      if (index < 0) zip_source_free(src);
    }
    if (index < 0) throw std::runtime_error(std::string("zip add: ") + zip_strerror(za));
    auto i = static_cast<zip_uint64_t>(index);
    switch (e.Kind) {
      case EntryKind::UnixFile:
        // The upper 16 bits carry the Unix mode: a regular file with 0644 is 0100644, stored as
        // 0x81A40000. UnixNoType below leaves out the file type bits.
        zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, (S_IFREG | 0644u) << 16);
        break;
      case EntryKind::UnixNoType:
        zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, 0644u << 16);
        break;
      case EntryKind::DosFile:
        zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_DOS, 0x20);
        break;
      case EntryKind::DosDirectory:
        zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_DOS, 0x10);
        break;
      case EntryKind::UnixSymlink:
        zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16);
        break;
      case EntryKind::Directory:
        break;
    }
  }
  // The archive is written only here. After a failure the handle is still open, and its error text
  // must be copied before zip_discard frees it.
  if (zip_close(za) != 0) {
    std::string msg = zip_strerror(za);
    zip_discard(za);
    throw std::runtime_error("zip_close: " + msg);
  }
  if (patches.empty()) return;
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    bytes = all.str();
  }
  // A ZIP file holds each name in a local header and again in the central directory, so every
  // occurrence is replaced. Equal lengths keep the stored offsets valid.
  for (const auto& [from, to] : patches)
    for (size_t pos = bytes.find(from); pos != std::string::npos; pos = bytes.find(from, pos + to.size()))
      bytes.replace(pos, from.size(), to);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string generatedPacks() { return std::string(ONDALUX_BINARY_DIR) + "/test-packs"; }

std::vector<uint8_t> generatedPacksKey() {
  std::ifstream in(generatedPacks() + "/dev-pack-key.pub");
  std::string text;
  std::getline(in, text);
  auto bytes = common::decodeBase64(text);
  // Only the first line of the file is read, and it must decode to a raw 32-byte key.
  if (!bytes || bytes->size() != 32) throw std::runtime_error("no generated pack key; were the test packs built?");
  return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

std::vector<std::string> listFolder(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  // Any failure to open the folder gives an empty list, not only a missing folder.
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  // readdir returns names in no fixed order; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace ondalux::vision::testing
