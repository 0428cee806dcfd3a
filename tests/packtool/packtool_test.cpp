// ondalux-pack as a real process against the generated signed packs, checked against the same
// library calls made in this process; packs it creates are installed with the library's own
// installer.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/util.h"
#include "media/media.h"
#include "test_util.h"
#include "vision/encoder.h"
#include "vision/pack.h"
#include "vision/pixels.h"
#include "vision/shared_data.h"
#include "vision/signing.h"

extern char** environ;

namespace ondalux::packtool {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kTool = ONDALUX_PACK_TOOL;
const std::string kPacks = std::string(ONDALUX_BINARY_DIR) + "/test-packs";
const std::string kLibrary = ONDALUX_ORT_LIBRARY;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string devKeyText() {
  std::string text = readAll(kPacks + "/dev-pack-key.pub");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::vector<uint8_t> devKey() {
  auto bytes = common::decodeBase64(devKeyText());
  if (!bytes || bytes->size() != 32) throw std::runtime_error("no generated pack key; were the test packs built?");
  return {bytes->begin(), bytes->end()};
}

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the tool with ARGS and STDIN as its standard input, its temporary and home folders empty
// folders of the test, which must stay empty: the tool leaves nothing behind.
class PackToolTest : public ::testing::Test {
protected:
  Result tool(std::vector<std::string> args, const std::string& stdinText = "") {
    return finish(start(std::move(args), stdinText));
  }

  pid_t start(std::vector<std::string> args, const std::string& stdinText = "") {
    const std::string in = work_ / "stdin", out = work_ / "stdout", err = work_ / "stderr";
    std::ofstream(in, std::ios::binary) << stdinText;
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (v.rfind("TMPDIR=", 0) != 0 && v.rfind("HOME=", 0) != 0 && v.rfind("XDG_CACHE_HOME=", 0) != 0 &&
          v.rfind("ORT_", 0) != 0)
        env.emplace_back(*e);
    }
    env.push_back("TMPDIR=" + tmp_.path());
    env.push_back("HOME=" + home_.path());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    args.insert(args.begin(), kTool);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    int rc = posix_spawn(&pid, kTool.c_str(), &files, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
    if (rc != 0) throw std::runtime_error("cannot start " + kTool);
    return pid;
  }

  Result finish(pid_t pid) {
    const std::string out = work_ / "stdout", err = work_ / "stderr";
    int status = 0;
    waitpid(pid, &status, 0);
    Result r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = readAll(out);
    r.err = readAll(err);
    return r;
  }

  vision::Pack pack(const std::string& model) { return vision::ValidateDirectory({}, kPacks + "/" + model, devKey()); }

  // Every file below DIR with its bytes, to prove that the tool changed nothing.
  static std::map<std::string, std::string> snapshot(const std::string& path) {
    std::map<std::string, std::string> files;
    if (fs::is_regular_file(path)) {
      files[path] = readAll(path);
      return files;
    }
    for (const auto& e : fs::recursive_directory_iterator(path)) files[e.path().string()] = readAll(e.path().string());
    return files;
  }

  void TearDown() override {
    EXPECT_TRUE(fs::is_empty(tmp_.path())) << "something was left in the temporary folder";
    EXPECT_TRUE(fs::is_empty(home_.path())) << "something was written into the home folder";
  }

  ondalux::testing::TempDir work_;
  ondalux::testing::TempDir tmp_;
  ondalux::testing::TempDir home_;
};

TEST_F(PackToolTest, VerifyPrintsTheIdentityOfFoldersAndArchivesAndChangesNothing) {
  for (const char* model : {"clip", "siglip2"}) {
    const vision::Pack expected = pack(model);
    const std::string line =
        nlohmann::ordered_json{{"id", expected.ID}, {"space", expected.Space}, {"model", model}}.dump();
    for (const std::string suffix : {"", ".zip"}) {
      const std::string path = kPacks + "/" + model + suffix;
      const auto before = snapshot(path);
      Result r = tool({"--key", devKeyText(), "verify", path});
      EXPECT_EQ(r.status, 0) << path << ": " << r.err;
      // Keys in the order id, space, model.
      EXPECT_EQ(r.out, line + "\n") << path;
      EXPECT_EQ(snapshot(path), before) << path << " was changed";
    }
  }
}

TEST_F(PackToolTest, WithoutAKeyTheBuildsKeyDecides) {
  const std::string path = kPacks + "/clip";
  bool trusted = true;
  try {
    vision::ValidateDirectory({}, path, vision::PackKey());
  } catch (const std::exception&) {
    trusted = false;
  }
  Result r = tool({"verify", path});
  if (trusted) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["id"], pack("clip").ID);
  } else {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ondalux-pack: model pack has no valid Ondalux signature\n");
  }
}

TEST_F(PackToolTest, RefusesDamagedPacksWrongKeysAndBadUsage) {
  // A copy of the clip pack with one byte of its image network changed, as a folder and a ZIP.
  const fs::path damaged = work_ / "damaged";
  fs::copy(kPacks + "/clip", damaged);
  {
    fs::permissions(damaged / "image.onnx", fs::perms::owner_read | fs::perms::owner_write);
    std::fstream f(damaged / "image.onnx", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.put('\x7f');
  }
  const std::string otherKey = std::string(43, 'A') + "=";  // 32 zero bytes
  const std::string key = devKeyText();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;  // the first line of standard error
  };
  const Case cases[] = {
      {"damaged member",
       {"--key", key, "verify", damaged.string()},
       1,
       "ondalux-pack: image.onnx: model checksum or size does not match"},
      {"damaged member blocks tokenize too",
       {"--key", key, "tokenize", damaged.string(), "red"},
       1,
       "ondalux-pack: image.onnx: model checksum or size does not match"},
      {"another signer's key",
       {"--key", otherKey, "verify", kPacks + "/clip.zip"},
       1,
       "ondalux-pack: model pack has no valid Ondalux signature"},
      {"no such pack",
       {"--key", key, "verify", work_ / "absent"},
       1,
       "ondalux-pack: " + (work_ / "absent") + ": No such file or directory"},
      {"key too short",
       {"--key", "AAAA", "verify", kPacks + "/clip"},
       2,
       "ondalux-pack: --key must be a 32-byte Ed25519 public key in base64"},
      {"no command", {}, 2, "ondalux-pack: a command and a pack are required"},
      {"unknown command", {"sign", kPacks + "/clip"}, 2, "ondalux-pack: unknown command sign"},
      {"tokenize without text",
       {"tokenize", kPacks + "/clip"},
       2,
       "ondalux-pack: tokenize takes a pack and one or more texts"},
      {"embed with both inputs",
       {"embed", kPacks + "/clip", "--text", "a", "--image", "b.png"},
       2,
       "ondalux-pack: embed takes a pack and exactly one of --text or --image"},
      {"unknown option", {"--force", "verify", kPacks + "/clip"}, 2, "ondalux-pack: unknown option --force"},
      {"pixels without an image",
       {"pixels", kPacks + "/clip"},
       2,
       "ondalux-pack: pixels takes a pack and --image FILE"},
      {"pixels of a damaged pack",
       {"--key", key, "pixels", damaged.string(), "--image", "b.png"},
       1,
       "ondalux-pack: image.onnx: model checksum or size does not match"},
      {"unknown model",
       {"tokenize", "--model", "vit", kPacks + "/clip", "a"},
       2,
       "ondalux-pack: --model must be one of clip, siglip2"},
      {"model for verify",
       {"verify", "--model", "clip", kPacks + "/clip"},
       2,
       "ondalux-pack: --model is only for create, tokenize and pixels"},
      {"key with an unverified model",
       {"--key", key, "tokenize", "--model", "clip", kPacks + "/clip", "a"},
       2,
       "ondalux-pack: --key does not go with --model outside create: nothing is verified"},
      {"tokenize --model without text",
       {"tokenize", "--model", "clip", kPacks + "/clip"},
       2,
       "ondalux-pack: tokenize --model takes a folder and one or more texts"},
      {"tokenize --model without tokenizer files",
       {"tokenize", "--model", "clip", work_.path(), "a"},
       1,
       "ondalux-pack: open " + (work_ / "vocab.json") + ": No such file or directory"},
      {"pixels --model with a pack",
       {"pixels", "--model", "clip", kPacks + "/clip", "--image", "b.png"},
       2,
       "ondalux-pack: pixels --model takes only --image FILE"},
      {"size without a model",
       {"pixels", kPacks + "/clip", "--size", "224", "--image", "b.png"},
       2,
       "ondalux-pack: --size is only for pixels with --model"},
      {"size not a number",
       {"pixels", "--model", "clip", "--size", "224px", "--image", "b.png"},
       2,
       "ondalux-pack: --size must be a whole number of pixels from 1 to 4096"},
      {"size zero",
       {"pixels", "--model", "clip", "--size", "0", "--image", "b.png"},
       2,
       "ondalux-pack: --size must be a whole number of pixels from 1 to 4096"},
  };
  for (const auto& c : cases) {
    Result r = tool(c.args);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }
}

TEST_F(PackToolTest, TokenizePrintsTheExactIdsOfEveryText) {
  const std::vector<std::string> texts = {"a photo of something red", "", "Ünïcode &amp; CAPITALS",
                                          std::string(300, 'x')};
  for (const char* model : {"clip", "siglip2"}) {
    const vision::Pack p = pack(model);
    vision::Tokenizer encode = vision::packTokenizer(p);
    std::string expected;
    for (const auto& t : texts) expected += json(encode(t)).dump() + "\n";

    std::vector<std::string> args = {"--key", devKeyText(), "tokenize", kPacks + "/" + model + ".zip"};
    args.insert(args.end(), texts.begin(), texts.end());
    Result r = tool(args);
    EXPECT_EQ(r.status, 0) << model << ": " << r.err;
    EXPECT_EQ(r.out, expected) << model;
    for (const auto& line : json::parse("[" + r.out.substr(0, r.out.find('\n')) + "]"))
      EXPECT_EQ(line.size(), static_cast<size_t>(p.Descriptor.Tokens)) << model;

    // The same texts one per line from standard input, between two given on the command line.
    std::string lines;
    for (size_t i = 1; i + 1 < texts.size(); ++i) lines += texts[i] + "\n";
    r = tool({"--key", devKeyText(), "tokenize", kPacks + "/" + model, texts.front(), "-", texts.back()}, lines);
    EXPECT_EQ(r.status, 0) << model << ": " << r.err;
    EXPECT_EQ(r.out, expected) << model << " (standard input)";
  }
}

TEST_F(PackToolTest, TokenizeWithAModelReadsTheTokenizerFilesOfAnUnsignedFolder) {
  // Only the tokenizer files, without manifest or networks: a pack still being made.
  const std::vector<std::string> texts = {"a photo of something red", "", "Ünïcode &amp; CAPITALS", "-",
                                          std::string(300, 'x')};
  for (const auto& [model, files] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"clip", {"vocab.json", "merges.txt"}}, {"siglip2", {"tokenizer.model"}}}) {
    const fs::path folder = work_ / model;
    fs::create_directory(folder);
    for (const auto& f : files) fs::copy_file(kPacks + "/" + model + "/" + f, folder / f);
    vision::Tokenizer encode = vision::packTokenizer(pack(model));
    std::string expected;
    for (const auto& t : texts) expected += json(encode(t)).dump() + "\n";

    // "-" after "--" still reads standard input, so that text comes in as a line.
    std::vector<std::string> args = {"tokenize", "--model", model, folder.string(), "--"};
    args.insert(args.end(), texts.begin(), texts.end());
    Result r = tool(args, "-\n");
    EXPECT_EQ(r.status, 0) << model << ": " << r.err;
    EXPECT_EQ(r.out, expected) << model;
  }
}

std::vector<float> floats(const std::string& out) {
  std::vector<float> v;
  for (const auto& x : json::parse(out)) v.push_back(x.get<float>());
  return v;
}

TEST_F(PackToolTest, EmbedPrintsTheEncodersVectorForATextAndAnImage) {
  const std::string photo = ondalux::testing::sharedDir() + "/photos/chelsea.png";
  for (const char* model : {"clip", "siglip2"}) {
    const vision::Pack p = pack(model);
    auto encoder = vision::OpenEncoder({}, kLibrary, p);
    const auto text = encoder->Text({}, "a photo of something red");
    const media::ReadResult file = media::Read({}, photo);
    const auto image = encoder->Image({}, media::Decode(file.Bytes, photo).Image);

    Result r = tool({"--key", devKeyText(), "embed", kPacks + "/" + model, "--text", "a photo of something red"});
    ASSERT_EQ(r.status, 0) << model << ": " << r.err;
    EXPECT_EQ(floats(r.out), text) << model << ": the printed floats must read back exactly";

    r = tool({"--key", devKeyText(), "embed", kPacks + "/" + model + ".zip", "--image", photo});
    ASSERT_EQ(r.status, 0) << model << ": " << r.err;
    EXPECT_EQ(floats(r.out), image) << model;
    EXPECT_EQ(image.size(), static_cast<size_t>(p.Descriptor.Dimension));
  }

  Result r = tool({"--key", devKeyText(), "embed", kPacks + "/clip", "--image", work_ / "absent.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ondalux-pack: original is unavailable or is not a regular file\n");
}

TEST_F(PackToolTest, PixelsPrintsTheImageNetworksInputExactly) {
  const std::string photo = ondalux::testing::sharedDir() + "/photos/chelsea.png";
  const media::ReadResult file = media::Read({}, photo);
  const media::Image image = media::Decode(file.Bytes, photo).Image;
  for (const char* model : {"clip", "siglip2"}) {
    const vision::Descriptor& row = *vision::FindDescriptor(model);
    const std::vector<float> expected = vision::Pixels(image, row);
    ASSERT_EQ(expected.size(), static_cast<size_t>(3 * row.Pixels * row.Pixels));

    Result r = tool({"--key", devKeyText(), "pixels", kPacks + "/" + model + ".zip", "--image", photo});
    ASSERT_EQ(r.status, 0) << model << ": " << r.err;
    EXPECT_EQ(floats(r.out), expected) << model;

    r = tool({"pixels", "--model", model, "--image", photo});
    ASSERT_EQ(r.status, 0) << model << ": " << r.err;
    EXPECT_EQ(floats(r.out), expected) << model << " without a pack";
  }

  // Another size keeps the model's scale and offsets: siglip2's -1..1 at 224 x 224.
  vision::Descriptor resized = *vision::FindDescriptor("siglip2");
  resized.Pixels = 224;
  Result r = tool({"pixels", "--model", "siglip2", "--size", "224", "--image", photo});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<float> got = floats(r.out);
  EXPECT_EQ(got, vision::Pixels(image, resized));
  EXPECT_NE(got, vision::Pixels(image, *vision::FindDescriptor("clip")));
}

// A 24-bit BMP of one colour.
void writeBMP(const std::string& path, uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
  const uint32_t row = (w * 3 + 3) & ~3u;
  const uint32_t size = 54 + row * h;
  std::string bytes(size, '\0');
  auto put = [&](size_t at, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  bytes[0] = 'B', bytes[1] = 'M';
  put(2, size, 4), put(10, 54, 4), put(14, 40, 4), put(18, w, 4), put(22, h, 4), put(26, 1, 2), put(28, 24, 2);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const size_t at = 54 + y * row + x * 3;
      bytes[at] = static_cast<char>(b), bytes[at + 1] = static_cast<char>(g), bytes[at + 2] = static_cast<char>(r);
    }
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST_F(PackToolTest, AnInterruptCancelsTheWorkAndRemovesTheUnpackedArchive) {
  // The slow pack's image network runs for a long time on a strongly coloured picture.
  const std::string picture = work_ / "red.bmp";
  writeBMP(picture, 32, 32, 230, 20, 20);
  pid_t pid = start({"--key", devKeyText(), "embed", kPacks + "/clip-slow.zip", "--image", picture});
  while (fs::is_empty(tmp_.path())) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  ::kill(pid, SIGINT);
  Result r = finish(pid);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.ends_with("ondalux-pack: operation cancelled\n")) << r.err;
}

// The members of the generated pack MODEL, without its manifest, copied into DIR.
void copyMembers(const std::string& model, const fs::path& dir) {
  fs::create_directory(dir);
  for (const auto& e : fs::directory_iterator(kPacks + "/" + model)) {
    const std::string name = e.path().filename().string();
    if (name != "manifest.json" && name != "manifest.sig") fs::copy_file(e.path(), dir / name);
  }
}

std::vector<uint8_t> keyBytes(const std::string& base64) {
  auto bytes = common::decodeBase64(common::trimSpace(base64));
  if (!bytes) return {};
  return {bytes->begin(), bytes->end()};
}

// PEM text of a private key of another kind, or of an Ed25519 key under a passphrase.
std::string otherPEM(const char* algorithm, bool encrypted) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm);
  BIO* bio = BIO_new(BIO_s_mem());
  char passphrase[] = "secret";
  PEM_write_bio_PKCS8PrivateKey(bio, key, encrypted ? EVP_aes_256_cbc() : nullptr, encrypted ? passphrase : nullptr,
                                encrypted ? 6 : 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(size));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return text;
}

// Every member's size and digest as the manifest declares them.
std::map<std::string, std::pair<int64_t, std::string>> declared(const vision::Pack& p) {
  std::map<std::string, std::pair<int64_t, std::string>> out;
  for (const auto& [name, file] : p.Manifest.Files) out[name] = {file.Bytes, file.SHA256};
  return out;
}

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(PackToolTest, KeygenWritesAnOwnerOnlyKeyOnceAndPrintsItsPublicHalf) {
  const std::string key = work_ / "publisher.pem";
  Result r = tool({"keygen", key});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(r.out.ends_with("\n"));
  const std::vector<uint8_t> printed = keyBytes(r.out);
  ASSERT_EQ(printed.size(), 32u) << r.out;
  EXPECT_EQ(common::encodeBase64(std::string(printed.begin(), printed.end())) + "\n", r.out) << "padded base64";
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const std::string pem = readAll(key);
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << pem;
  EXPECT_EQ(vision::PrivateKey::fromPEM(pem).publicKey(), printed) << "the printed key is the file's public half";

  Result second = tool({"keygen", work_ / "second.pem"});
  EXPECT_NE(keyBytes(second.out), printed) << "every key is new";

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"existing file", {"keygen", key}, 1, "ondalux-pack: open " + key + ": File exists"},
      {"missing folder",
       {"keygen", work_ / "absent/k.pem"},
       1,
       "ondalux-pack: open " + (work_ / "absent/k.pem") + ": No such file or directory"},
      {"no file", {"keygen"}, 2, "ondalux-pack: keygen takes one key file"},
      {"a second file", {"keygen", work_ / "a.pem", work_ / "b.pem"}, 2, "ondalux-pack: keygen takes one key file"},
      {"a public key option",
       {"--key", r.out, "keygen", work_ / "a.pem"},
       2,
       "ondalux-pack: keygen takes one key file"},
  };
  for (const auto& c : cases) {
    Result f = tool(c.args);
    EXPECT_EQ(f.status, c.status) << c.name;
    EXPECT_EQ(f.err.substr(0, f.err.find('\n')), c.err) << c.name;
    EXPECT_EQ(f.out, "") << c.name;
  }
  EXPECT_EQ(readAll(key), pem) << "an existing key is never replaced";
  EXPECT_EQ(names(work_.path()),
            (std::vector<std::string>{"publisher.pem", "second.pem", "stderr", "stdin", "stdout"}));
}

TEST_F(PackToolTest, CreatedPacksVerifyAndInstallUnderTheirOwnKeyOnly) {
  for (const char* model : {"clip", "siglip2"}) {
    const vision::Pack generated = pack(model);
    const fs::path members = work_ / (std::string(model) + "-members");
    copyMembers(model, members);
    const auto before = snapshot(members);
    const std::string key = work_ / (std::string(model) + ".pem");
    const std::string pub = tool({"keygen", key}).out;
    // A key file others may read is the publisher's business, not refused.
    fs::permissions(key,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

    const std::string archive = work_ / (std::string(model) + ".zip");
    Result r = tool({"create", "--key", key, "--model", model, members.string(), archive});
    ASSERT_EQ(r.status, 0) << model << ": " << r.err;
    EXPECT_EQ(r.err, "") << model;
    EXPECT_EQ(snapshot(members), before) << model << ": the member folder was changed";
    const json line = json::parse(r.out);
    EXPECT_EQ(line["model"], model);
    EXPECT_EQ(line["space"], generated.Space) << model << ": the same networks and tokenizer keep their space";

    Result verified = tool({"--key", pub, "verify", archive});
    EXPECT_EQ(verified.status, 0) << model << ": " << verified.err;
    EXPECT_EQ(verified.out, r.out) << model;
    Result foreign = tool({"--key", devKeyText(), "verify", archive});
    EXPECT_EQ(foreign.err, "ondalux-pack: model pack has no valid Ondalux signature\n") << model;

    const std::string models = work_ / (std::string(model) + "-models");
    const vision::Pack installed = vision::Install({}, archive, models, keyBytes(pub), model, nullptr);
    EXPECT_EQ(installed.ID, line["id"]) << model;
    EXPECT_EQ(installed.Space, generated.Space) << model;
    EXPECT_EQ(declared(installed), declared(generated)) << model;
    for (const auto& [name, file] : installed.Manifest.Files)
      EXPECT_EQ(readAll(installed.Directory + "/" + name), readAll((members / name).string())) << model << " " << name;

    const std::string untrusted = work_ / (std::string(model) + "-untrusted");
    EXPECT_EQ(ondalux::testing::errorOf([&] { vision::Install({}, archive, untrusted, devKey(), model, nullptr); }),
              "model pack has no valid Ondalux signature")
        << model;
    EXPECT_FALSE(fs::exists(untrusted)) << model;
  }
  for (const auto& name : names(work_.path())) EXPECT_EQ(name.find(".partial"), std::string::npos) << name;
}

TEST_F(PackToolTest, SigningAGeneratedPackWithItsOwnKeyReproducesItExactly) {
  // The folder still holds its old manifest and signature, which create ignores and replaces.
  const std::string devPEM = std::string(ONDALUX_SOURCE_DIR) + "/tools/dev-pack-key.pem";
  const std::string archive = work_ / "clip.zip";
  Result r = tool({"create", "--key", devPEM, "--model", "clip", kPacks + "/clip", archive});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, tool({"--key", devKeyText(), "verify", kPacks + "/clip"}).out);
  const vision::Pack installed = vision::Install({}, archive, work_ / "models", devKey(), "clip", nullptr);
  for (const char* name : {"manifest.json", "manifest.sig"})
    EXPECT_EQ(readAll(installed.Directory + "/" + name), readAll(kPacks + "/clip/" + name)) << name;
}

TEST_F(PackToolTest, CreateRefusesBadMembersKeysAndOutputsAndLeavesNothingBehind) {
  const fs::path members = work_ / "members";
  copyMembers("clip", members);
  const std::string goodKey = work_ / "good.pem";
  const std::string pub = tool({"keygen", goodKey}).out;
  auto write = [](const fs::path& path, const std::string& bytes) {
    fs::remove(path);
    std::ofstream(path, std::ios::binary) << bytes;
  };

  struct Case {
    const char* name;
    std::function<void(const fs::path& folder, fs::path& key, fs::path& out)> prepare;
    std::string err;  // the start of standard error; {folder}, {key} and {out} stand for the paths
    const char* model = "clip";
    int status = 1;
  };
  std::vector<Case> cases = {
      {"existing output", [&](auto&, auto&, auto& out) { write(out, "not a pack"); },
       "ondalux-pack: create {out}: File exists\n"},
      {"output folder missing", [&](auto&, auto&, auto& out) { out = out.parent_path() / "absent" / "pack.zip"; },
       "ondalux-pack: create {out}: No such file or directory\n"},
      {"unknown member", [&](auto& folder, auto&, auto&) { write(folder / "weights.bin", "x"); },
       "ondalux-pack: unexpected entry \"weights.bin\" in {folder}: a pack holds only image.onnx, image.onnx.data, "},
      {"hidden file", [&](auto& folder, auto&, auto&) { write(folder / ".DS_Store", "x"); },
       "ondalux-pack: unexpected entry \".DS_Store\" in {folder}: "},
      {"missing network", [&](auto& folder, auto&, auto&) { fs::remove(folder / "text.onnx"); },
       "ondalux-pack: pack missing text.onnx\n"},
      {"tokenizer of the other model", [&](auto&, auto&, auto&) {}, "ondalux-pack: pack missing tokenizer.model\n",
       "siglip2"},
      {"linked member",
       [&](auto& folder, auto&, auto&) {
         fs::rename(folder / "image.onnx", work_ / "image.onnx");
         fs::create_symlink(work_ / "image.onnx", folder / "image.onnx");
       },
       "ondalux-pack: \"image.onnx\" in {folder} is a symbolic link; pack members must be regular files\n"},
      {"folder as member",
       [&](auto& folder, auto&, auto&) {
         fs::remove(folder / "NOTICE.txt");
         fs::create_directory(folder / "NOTICE.txt");
       },
       "ondalux-pack: \"NOTICE.txt\" in {folder} is not a regular file\n"},
      {"named pipe as member",
       [&](auto& folder, auto&, auto&) {
         fs::remove(folder / "LICENSE.txt");
         ::mkfifo((folder / "LICENSE.txt").c_str(), 0600);
       },
       "ondalux-pack: \"LICENSE.txt\" in {folder} is not a regular file\n"},
      {"empty member", [&](auto& folder, auto&, auto&) { write(folder / "LICENSE.txt", ""); },
       "ondalux-pack: invalid pack member \"LICENSE.txt\"\n"},
      {"network of the other model",
       [&](auto& folder, auto&, auto&) {
         fs::copy_file(kPacks + "/siglip2/text.onnx", folder / "text.onnx", fs::copy_options::overwrite_existing);
       },
       "ondalux-pack: cannot run {folder} as a clip pack: "},
      {"vocabulary without the special tokens", [&](auto& folder, auto&, auto&) { write(folder / "vocab.json", "{}"); },
       "ondalux-pack: cannot run {folder} as a clip pack: wrong CLIP vocabulary\n"},
      {"public key given as private key", [&](auto&, auto& key, auto&) { write(key, pub); },
       "ondalux-pack: {key}: not an unencrypted Ed25519 private key in PEM form\n"},
      {"key of another algorithm", [&](auto&, auto& key, auto&) { write(key, otherPEM("X25519", false)); },
       "ondalux-pack: {key}: not an unencrypted Ed25519 private key in PEM form\n"},
      {"key under a passphrase", [&](auto&, auto& key, auto&) { write(key, otherPEM("ED25519", true)); },
       "ondalux-pack: {key}: not an unencrypted Ed25519 private key in PEM form\n"},
      {"key file missing", [&](auto&, auto& key, auto&) { fs::remove(key); },
       "ondalux-pack: open {key}: No such file or directory\n"},
      {"key file unreadable",
       [&](auto&, auto& key, auto&) {
         fs::remove(key);
         fs::create_directory(key);
       },
       "ondalux-pack: not a regular file: {key}\n"},
      {"no model", [&](auto&, auto&, auto&) {}, "ondalux-pack: create needs --model MODEL\n", "", 2},
      {"unknown model", [&](auto&, auto&, auto&) {}, "ondalux-pack: --model must be one of clip, siglip2\n", "clap", 2},
      {"no key", [&](auto&, auto& key, auto&) { key.clear(); },
       "ondalux-pack: create needs --key KEY_FILE, a private key written by keygen\n", "clip", 2},
  };
  if (::geteuid() != 0) {
    cases.push_back({"key file without read permission",
                     [&](auto&, auto& key, auto&) { fs::permissions(key, fs::perms::none); },
                     "ondalux-pack: open {key}: Permission denied\n"});
  }

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const fs::path folder = work_ / ("case" + std::to_string(i));
    fs::copy(members, folder);
    fs::path key = work_ / ("key" + std::to_string(i) + ".pem");
    fs::copy_file(goodKey, key);
    fs::path out = work_ / ("pack" + std::to_string(i) + ".zip");
    c.prepare(folder, key, out);
    const bool existed = fs::exists(out);
    const std::string outBefore = existed ? readAll(out) : "";
    const auto outFolder = fs::exists(out.parent_path()) ? names(out.parent_path()) : std::vector<std::string>{};

    std::vector<std::string> args = {"create"};
    if (!key.empty()) args.insert(args.end(), {"--key", key.string()});
    if (*c.model) args.insert(args.end(), {"--model", c.model});
    args.insert(args.end(), {folder.string(), out.string()});
    Result r = tool(args);

    std::string err = c.err;
    const std::pair<std::string, std::string> holes[] = {
        {"{folder}", folder.string()}, {"{key}", key.string()}, {"{out}", out.string()}};
    for (const auto& [hole, value] : holes)
      if (auto at = err.find(hole); at != std::string::npos) err.replace(at, hole.size(), value);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.substr(0, err.size()), err) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(fs::exists(out), existed) << c.name;
    if (existed) {
      EXPECT_EQ(readAll(out), outBefore) << c.name << ": the existing file was changed";
    }
    if (fs::exists(out.parent_path())) {
      EXPECT_EQ(names(out.parent_path()), outFolder) << c.name << ": left something";
    }
  }
}

TEST(WriteArchiveTest, AMemberChangedAfterSigningIsRefusedAndNothingIsPublished) {
  ondalux::testing::TempDir work;
  const fs::path members = work / "members";
  copyMembers("clip", members);
  const vision::PrivateKey key = vision::PrivateKey::generate();
  const vision::SignedPack signedPack = vision::SignFolder({}, members.string(), "clip", key);

  struct Case {
    const char* name;
    const char* member;
    std::function<void(std::string&)> change;
  };
  const Case cases[] = {
      {"one byte longer", "merges.txt", [](std::string& b) { b += 'x'; }},
      {"one byte shorter", "text.onnx", [](std::string& b) { b.pop_back(); }},
      {"same size, other bytes", "image.onnx", [](std::string& b) { b[b.size() / 2] ^= 1; }},
  };
  for (const auto& c : cases) {
    const fs::path path = members / c.member;
    const std::string original = readAll(path);
    std::string changed = original;
    c.change(changed);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << changed;
    const std::string out = work / "pack.zip";
    EXPECT_EQ(ondalux::testing::errorOf([&] { vision::WriteArchive({}, signedPack, out); }),
              std::string(c.member) + " changed while the pack archive was written")
        << c.name;
    EXPECT_EQ(names(work.path()), std::vector<std::string>{"members"}) << c.name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << original;
  }

  const std::string out = work / "pack.zip";
  vision::WriteArchive({}, signedPack, out);
  const vision::Pack installed = vision::Install({}, out, work / "models", key.publicKey(), "clip", nullptr);
  EXPECT_EQ(installed.ID, signedPack.Pack.ID);
}

}  // namespace
}  // namespace ondalux::packtool
