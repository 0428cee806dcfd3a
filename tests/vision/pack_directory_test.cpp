/*
 * Exercises the checks that stand between a model pack on disk and its use. The folder tests write
 * a signed sample pack into a temporary folder, change it or its surroundings, and compare the
 * error from ValidateDirectory, where an empty message means acceptance. The copy and limit tests
 * work in memory instead, with a source that counts the bytes taken from it, so they check how far
 * the code reads as well as what it answers. The last test pins the paths of the runtime files
 * relative to the executable.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "common/error.h"
#include "common/util.h"
#include "test_util.h"
#include "vision/pack.h"
#include "vision/pack_fixture.h"

namespace ondalux::vision {
namespace {

using ondalux::testing::TempDir;
using testing::SigningKey;

using ondalux::testing::errorOf;

// Replaces the whole file. Binary mode keeps the size on disk equal to text.size(), which the
// same-size damage case depends on.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

TEST(ValidateDirectory, AcceptsACompletePack) {
  TempDir tmp;
  SigningKey key;
  auto files = testing::samplePack(key, "siglip2");
  testing::writeFolder(tmp / "pack", files.all());
  Pack pack = ValidateDirectory(common::Context(), tmp / "pack", key.publicKey());
  EXPECT_EQ(pack.Directory, tmp / "pack");
  EXPECT_EQ(pack.Descriptor.ID, "siglip2");
  // The pack's ID must equal the one obtained by checking the manifest and signature texts
  // directly, so reading from a folder adds nothing to the identity.
  EXPECT_EQ(pack.ID, manifest(files.Manifest, files.Signature, key.publicKey()).ID);
}

// Each case damages a valid pack folder in one way.
TEST(ValidateDirectory, RefusesDamagedFolders) {
  struct Case {
    const char* name;
    // Receives the path of a complete, correctly signed folder and spoils it in place.
    std::function<void(const std::string& dir)> damage;
    const char* error;
  };
  const std::string outsider = "outside the pack";
  // The messages tell the checks apart. Renaming NOTICE.txt keeps the number of entries, so it
  // gets a different answer from an extra or missing file. "TEXT network bytes" has the same 18
  // bytes of length as the original, so only the digest can catch it. One space added to the
  // manifest breaks the signature; 49152 spaces break it too, yet the size error is reported, so
  // the limit comes first.
  const std::vector<Case> cases = {
      {"extra harmless file", [](const std::string& d) { writeText(d + "/README", "hi"); },
       "unexpected files in model directory"},
      {"extra subfolder", [](const std::string& d) { ::mkdir((d + "/sub").c_str(), 0700); },
       "unexpected files in model directory"},
      {"member missing", [](const std::string& d) { ::unlink((d + "/NOTICE.txt").c_str()); },
       "unexpected files in model directory"},
      {"subfolder instead of a member",
       [](const std::string& d) {
         ::unlink((d + "/NOTICE.txt").c_str());
         ::mkdir((d + "/NOTICE.txt").c_str(), 0700);
       },
       "pack contains a non-regular member"},
      {"symbolic link instead of a member",
       [](const std::string& d) {
         // The link leads to the genuine licence text, moved just outside the folder. Its contents
         // would still match the manifest, so the type of the entry is all there is to refuse.
         std::string copy = d + "/../licence-copy";
         std::rename((d + "/LICENSE.txt").c_str(), copy.c_str());
         ::symlink(copy.c_str(), (d + "/LICENSE.txt").c_str());
       },
       "pack contains a non-regular member"},
      {"named pipe instead of a member",
       [](const std::string& d) {
         ::unlink((d + "/NOTICE.txt").c_str());
         ::mkfifo((d + "/NOTICE.txt").c_str(), 0600);
       },
       "pack contains a non-regular member"},
      {"unlisted file in a member's place",
       [](const std::string& d) { std::rename((d + "/NOTICE.txt").c_str(), (d + "/NOTES.txt").c_str()); },
       "unexpected model file"},
      {"member changed, same size", [](const std::string& d) { writeText(d + "/text.onnx", "TEXT network bytes"); },
       "text.onnx: model checksum or size does not match"},
      {"member truncated", [](const std::string& d) { ::truncate((d + "/image.onnx").c_str(), 3); },
       "image.onnx: model checksum or size does not match"},
      {"member grown", [](const std::string& d) { std::ofstream(d + "/image.onnx", std::ios::app) << "more"; },
       "image.onnx: model checksum or size does not match"},
      {"manifest edited", [](const std::string& d) { std::ofstream(d + "/manifest.json", std::ios::app) << " "; },
       "model pack has no valid Ondalux signature"},
      {"manifest too long",
       [](const std::string& d) { std::ofstream(d + "/manifest.json", std::ios::app) << std::string(49152, ' '); },
       "document exceeds allowed size"},
      {"signature too long",
       [](const std::string& d) { std::ofstream(d + "/manifest.sig", std::ios::app) << std::string(512, ' '); },
       "document exceeds allowed size"},
  };
  // A new folder, key and pack for each case keep one kind of damage from reaching the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    SigningKey key;
    testing::writeFolder(tmp / "pack", testing::samplePack(key).all());
    c.damage(tmp / "pack");
    EXPECT_EQ(errorOf([&] { ValidateDirectory(common::Context(), tmp / "pack", key.publicKey()); }), c.error);
  }
}

TEST(ValidateDirectory, ManifestFilesAreNeverFollowedOutOfTheFolder) {
  TempDir tmp;
  SigningKey key;
  auto files = testing::samplePack(key);
  testing::writeFolder(tmp / "pack", files.Members);
  // The manifest outside the folder is genuine and fits the signature and members inside. If the
  // link were followed, the pack would be complete, so an error shows that it was not.
  writeText(tmp / "manifest.json", files.Manifest);
  writeText(tmp / "pack/manifest.sig", files.Signature);
  // The first target climbs out by a relative path, the second goes through a link under /proc.
  for (const char* target : {"../manifest.json", "/proc/self/cwd/../manifest.json"}) {
    SCOPED_TRACE(target);
    ::unlink((tmp / "pack/manifest.json").c_str());
    // The unlink above removes the link of the previous pass, without which symlink() would fail
    // because the name exists. In the first pass there is nothing to remove.
    ASSERT_EQ(::symlink(target, (tmp / "pack/manifest.json").c_str()), 0);
    std::string message = errorOf([&] { ValidateDirectory(common::Context(), tmp / "pack", key.publicKey()); });
    // rfind with position 0 tests for a prefix. The system's reason after the colon is left open
    // and only printed on failure.
    EXPECT_EQ(message.rfind("open " + tmp.path() + "/pack/manifest.json: ", 0), 0u) << message;
  }
  // A manifest that is a folder is refused as well.
  ::unlink((tmp / "pack/manifest.json").c_str());
  ::mkdir((tmp / "pack/manifest.json").c_str(), 0700);
  EXPECT_EQ(errorOf([&] { ValidateDirectory(common::Context(), tmp / "pack", key.publicKey()); }),
            "pack contains a non-regular member");
}

TEST(ValidateDirectory, MissingFolderOrManifest) {
  TempDir tmp;
  SigningKey key;
  EXPECT_EQ(errorOf([&] { ValidateDirectory(common::Context(), tmp / "none", key.publicKey()); }),
            "open " + (tmp / "none") + ": No such file or directory");
  // With just the members present, the answer names the manifest that could not be opened, not the
  // "unexpected files" message a missing member gets.
  auto files = testing::samplePack(key);
  testing::writeFolder(tmp / "pack", files.Members);
  EXPECT_EQ(errorOf([&] { ValidateDirectory(common::Context(), tmp / "pack", key.publicKey()); }),
            "open " + (tmp / "pack/manifest.json") + ": No such file or directory");
}

TEST(ValidateDirectory, StopsWhenCancelled) {
  TempDir tmp;
  SigningKey key;
  testing::writeFolder(tmp / "pack", testing::samplePack(key).all());
  std::stop_source stop;
  stop.request_stop();
  // The pack is valid, so the cancelled token is the only reason to throw.
  EXPECT_THROW(ValidateDirectory(common::Context(stop.get_token()), tmp / "pack", key.publicKey()), common::Cancelled);
}

// A source that hands out its text in small pieces and counts what was asked of it.
class PieceSource : public Source {
public:
  explicit PieceSource(std::string text) : text_(std::move(text)) {}
  size_t read(char* buffer, size_t size) override {
    // At most three bytes per call, however much is asked for, so callers must cope with short
    // reads. The 15 bytes of "member contents" take five calls, and the next returns 0 for the
    // end. pos_ never passes the text size, so the subtraction cannot wrap.
    size_t n = std::min({size, text_.size() - pos_, size_t{3}});
    std::copy_n(text_.data() + pos_, n, buffer);
    pos_ += n;
    return n;
  }
  size_t consumed() const { return pos_; }

private:
  std::string text_;
  size_t pos_ = 0;
};

class StringSink : public Sink {
public:
  void write(const char* data, size_t size) override { text.append(data, size); }
  std::string text;
};

TEST(VerifyCopy, SizeAndDigestMustMatch) {
  const std::string data = "member contents";
  const std::string sha = common::sha256Hex(data);
  // Hex digests are to be compared without regard to case, which the second case checks.
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string source;
    uint64_t size;
    std::string digest;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"exact", data, data.size(), sha, true},
      {"upper-case digest", data, data.size(), upper, true},
      {"source shorter", data.substr(1), data.size(), sha, false},
      {"source longer", data + "!", data.size(), sha, false},
      {"other digest", data, data.size(), common::sha256Hex("x"), false},
      {"empty digest", data, data.size(), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PieceSource src(c.source);
    StringSink sink;
    std::string message = errorOf([&] { verifyCopy(common::Context(), sink, src, c.size, c.digest); });
    EXPECT_EQ(message, c.ok ? "" : "model checksum or size does not match");
    // The sink is compared only on success; after a failure it may already hold part of the data.
    if (c.ok) {
      EXPECT_EQ(sink.text, data);
    }
    // One byte past the expected size is enough to tell a longer source from an exact one.
    EXPECT_LE(src.consumed(), c.size + 1);
  }
  // A very long source is read no further than one byte past the expected size.
  PieceSource endless(std::string(100000, 'x'));
  // Three reads of 3 bytes give 9, so the copy may ask for no more than 2 further bytes to stop at
  // 11. A request for a full buffer would take 12.
  StringSink sink;
  EXPECT_THROW(verifyCopy(common::Context(), sink, endless, 10, sha), common::Error);
  EXPECT_EQ(endless.consumed(), 11u);
}

TEST(VerifyCopy, CancelledBeforeReading) {
  PieceSource src("abc");
  StringSink sink;
  std::stop_source stop;
  stop.request_stop();
  // Size and digest are right for this source, so nothing but the cancel can cause the exception.
  EXPECT_THROW(verifyCopy(common::Context(stop.get_token()), sink, src, 3, common::sha256Hex("abc")),
               common::Cancelled);
  EXPECT_EQ(src.consumed(), 0u);
}

TEST(ReadLimit, RefusesMoreThanTheLimit) {
  struct Case {
    size_t length, limit;
    bool ok;
  };
  // The limit is inclusive: 10 bytes pass a limit of 10 and 11 do not. A limit of 0 accepts only
  // an empty source.
  for (const auto& c :
       std::vector<Case>{{0, 0, true}, {10, 10, true}, {11, 10, false}, {5000, 512, false}, {1, 0, false}}) {
    PieceSource src(std::string(c.length, 'a'));
    std::string out;
    std::string message = errorOf([&] { out = readLimit(src, c.limit); });
    EXPECT_EQ(message, c.ok ? "" : "document exceeds allowed size") << c.length << "/" << c.limit;
    if (c.ok) {
      EXPECT_EQ(out.size(), c.length);
    }
    // For 5000 bytes and a limit of 512, at most 513 are read before the refusal.
    EXPECT_LE(src.consumed(), c.limit + 1);
  }
}

TEST(RuntimePaths, BesideTheExecutable) {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  ASSERT_GT(n, 0);
  // readlink() adds no terminating null, so the string is built from the returned length.
  std::string exe(buf, static_cast<size_t>(n));
  std::string dir = exe.substr(0, exe.rfind('/'));
  EXPECT_EQ(RuntimePath(), dir + "/runtime/libonnxruntime.so.1.31.1");
  EXPECT_EQ(AuxPath("yunet"), dir + "/runtime/yunet.onnx");
}

}  // namespace
}  // namespace ondalux::vision
