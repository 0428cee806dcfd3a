// ondalux-pack as a real process against the generated signed packs, checked against the same
// library calls made in this process.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/media.h"
#include "test_util.h"
#include "vision/encoder.h"
#include "vision/pack.h"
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
  auto bytes = vision::decodeBase64(devKeyText());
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
      {"damaged member", {"--key", key, "verify", damaged.string()}, 1,
       "ondalux-pack: image.onnx: model checksum or size does not match"},
      {"damaged member blocks tokenize too", {"--key", key, "tokenize", damaged.string(), "red"}, 1,
       "ondalux-pack: image.onnx: model checksum or size does not match"},
      {"another signer's key", {"--key", otherKey, "verify", kPacks + "/clip.zip"}, 1,
       "ondalux-pack: model pack has no valid Ondalux signature"},
      {"no such pack", {"--key", key, "verify", work_ / "absent"}, 1,
       "ondalux-pack: " + (work_ / "absent") + ": No such file or directory"},
      {"key too short", {"--key", "AAAA", "verify", kPacks + "/clip"}, 2,
       "ondalux-pack: --key must be a 32-byte Ed25519 public key in base64"},
      {"no command", {}, 2, "ondalux-pack: a command and a pack are required"},
      {"unknown command", {"sign", kPacks + "/clip"}, 2, "ondalux-pack: unknown command sign"},
      {"tokenize without text", {"tokenize", kPacks + "/clip"}, 2,
       "ondalux-pack: tokenize takes a pack and one or more texts"},
      {"embed with both inputs", {"embed", kPacks + "/clip", "--text", "a", "--image", "b.png"}, 2,
       "ondalux-pack: embed takes a pack and exactly one of --text or --image"},
      {"unknown option", {"--force", "verify", kPacks + "/clip"}, 2, "ondalux-pack: unknown option --force"},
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
    const auto image = encoder->Image({}, media::Decode(file.bytes, photo).image);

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

}  // namespace
}  // namespace ondalux::packtool
