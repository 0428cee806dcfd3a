/*
 * Runs Install on small signed archives and checks the published folder, the exact error text and
 * what remains in the models folder. A typical test makes a fresh key, builds a pack with
 * samplePack, turns it into ZIP entries, writes the archive into its own TempDir and installs it
 * with the matching public key. The refusal tests change the entries between building and writing,
 * so each archive differs from a valid one in a chosen way. ScriptedSpace stands in for the disk
 * query, both to fix the free space and to act at a known moment inside Install.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <set>

#include "common/error.h"
#include "common/util.h"
#include "test_util.h"
#include "vision/disk.h"
#include "vision/pack.h"
#include "vision/pack_fixture.h"

namespace ondalux::vision {
namespace {

using ondalux::testing::TempDir;
using testing::EntryKind;
using testing::SigningKey;
using testing::ZipEntry;

using ondalux::testing::errorOf;

// A file that cannot be opened reads as empty text, so a missing member shows up as a content
// mismatch in the caller.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses lstat so that a symbolic link reports its own type instead of its target's. If the call
// fails, the test records a failure and gets 0, because st starts zeroed.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// Comparing this number before and after a call tells whether the path still holds the same file,
// which equal contents could not show.
ino_t inodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// Answers the free-space query with a function of the test's.
class ScriptedSpace : public FreeSpace {
public:
  // The function runs on every query, so a test can change the answer later through a captured
  // variable or cause a side effect at that point.
  explicit ScriptedSpace(std::function<uint64_t(const std::string&)> fn) : fn_(std::move(fn)) {}
  uint64_t Available(const std::string& path) const override { return fn_(path); }

private:
  std::function<uint64_t(const std::string&)> fn_;
};

TEST(Install, PublishesTheVerifiedPack) {
  TempDir tmp;
  SigningKey key;
  auto files = testing::samplePack(key);
  testing::writeZip(tmp / "pack.zip", testing::zipEntries(files.all()));
  // Two levels below the temporary folder, so Install has to create both "data" and "models"; the
  // modes of both are checked below.
  const std::string models = tmp / "data/models";

  std::vector<std::string> progress;
  std::vector<std::string> during;
  Pack pack =
      Install(common::Context(), tmp / "pack.zip", models, key.publicKey(), "clip", [&](const std::string& text) {
        progress.push_back(text);
        // Each call overwrites the listing, so after Install it shows the folder as it was at the
        // last progress message, before the pack was published.
        during = testing::listFolder(models);
      });
  // Members are written into a temporary folder beside the target, then published at once.
  ASSERT_EQ(during.size(), 1u);
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test.
  EXPECT_EQ(during[0].rfind(".install-", 0), 0u) << during[0];

  // The ID is the digest of the manifest bytes and also names the folder, so the same manifest
  // always leads to the same target.
  EXPECT_EQ(pack.ID, common::sha256Hex(files.Manifest));
  EXPECT_EQ(pack.Directory, models + "/" + pack.ID);
  EXPECT_EQ(testing::listFolder(models), std::vector<std::string>{pack.ID});
  // The mask drops the file type and keeps the permission, set-ID and sticky bits.
  EXPECT_EQ(modeOf(models) & 07777, 0700u);
  EXPECT_EQ(modeOf(tmp / "data") & 07777, 0700u);
  EXPECT_EQ(modeOf(pack.Directory) & 07777, 0700u);
  // all() adds the manifest and signature to the members, so those two must also be stored byte
  // for byte.
  for (const auto& [name, data] : files.all()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(readText(pack.Directory + "/" + name), data);
    // Compared without a mask, so the file type has to be right as well as the permissions.
    EXPECT_EQ(modeOf(pack.Directory + "/" + name), S_IFREG | 0600u);
  }
  // Built from a sorted map with a common prefix, so this list is already in order. The received
  // messages are sorted to match because their order is not part of the check. The manifest and
  // signature are not in Members and must cause no message.
  std::vector<std::string> expected;
  for (const auto& [name, data] : files.Members) expected.push_back("Verifying " + name);
  std::sort(progress.begin(), progress.end());
  EXPECT_EQ(progress, expected);
  // Validating the published folder by itself must give the same Space as the install did.
  EXPECT_EQ(ValidateDirectory(common::Context(), pack.Directory, key.publicKey()).Space, pack.Space);
}

TEST(Install, EntriesWithoutUnixTypeBitsAreFiles) {
  for (EntryKind kind : {EntryKind::UnixNoType, EntryKind::DosFile}) {
    TempDir tmp;
    SigningKey key;
    auto entries = testing::zipEntries(testing::samplePack(key).all());
    for (auto& e : entries) e.Kind = kind;
    testing::writeZip(tmp / "pack.zip", entries);
    EXPECT_EQ(
        errorOf([&] { Install(common::Context(), tmp / "pack.zip", tmp / "models", key.publicKey(), "", nullptr); }),
        "");
  }
}

// Installs one archive four times: into an empty place, over the intact pack, over a damaged one
// and over a link. After the first run the target name is taken, and Install may only accept or
// refuse what it finds there.
TEST(Install, ExistingPackIsValidatedNotReplaced) {
  TempDir tmp;
  SigningKey key;
  auto files = testing::samplePack(key);
  testing::writeZip(tmp / "pack.zip", testing::zipEntries(files.all()));
  const std::string models = tmp / "models";
  Pack first = Install(common::Context(), tmp / "pack.zip", models, key.publicKey(), "", nullptr);
  ino_t before = inodeOf(first.Directory + "/image.onnx");

  int calls = 0;
  Pack again =
      Install(common::Context(), tmp / "pack.zip", models, key.publicKey(), "", [&](const std::string&) { ++calls; });
  EXPECT_EQ(again.ID, first.ID);
  EXPECT_EQ(again.Directory, first.Directory);
  // No member was announced and the inode below is unchanged, so the second run returned the
  // existing folder without copying into it.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(inodeOf(first.Directory + "/image.onnx"), before);

  // A damaged installed pack reports its damage and stays as it is.
  std::ofstream(first.Directory + "/image.onnx", std::ios::trunc) << "IMAGE network bytes";
  EXPECT_EQ(errorOf([&] { Install(common::Context(), tmp / "pack.zip", models, key.publicKey(), "", nullptr); }),
            "image.onnx: model checksum or size does not match");
  // The damaged bytes are still there: a failed validation neither repairs nor removes the
  // installed pack.
  EXPECT_EQ(readText(first.Directory + "/image.onnx"), "IMAGE network bytes");
  EXPECT_EQ(testing::listFolder(models), std::vector<std::string>{first.ID});

  // So does anything else in the way, a link included (it is not followed).
  std::filesystem::remove_all(first.Directory);
  // The link points to a real folder, so following it would not give "Not a directory"; that error
  // shows the link itself was refused.
  ASSERT_EQ(::symlink("/", first.Directory.c_str()), 0);
  EXPECT_EQ(errorOf([&] { Install(common::Context(), tmp / "pack.zip", models, key.publicKey(), "", nullptr); }),
            "open " + first.Directory + ": Not a directory");
  EXPECT_TRUE(S_ISLNK(modeOf(first.Directory)));
}

struct ArchiveCase {
  const char* name;
  // Changes the entries of a valid pack before the ZIP is written. It also receives the signing
  // key, since a case that alters the manifest must sign it again or the signature error would
  // hide the refusal under test.
  std::function<void(std::vector<ZipEntry>&, const SigningKey&)> edit;
  std::string error;
};

// Returns a reference into the vector, so cases can edit an entry in place; adding or removing
// entries may invalidate it. An unknown name throws, so a mistyped case fails instead of testing
// an unchanged archive.
ZipEntry& entry(std::vector<ZipEntry>& entries, const std::string& name) {
  for (auto& e : entries)
    if (e.Name == name) return e;
  throw std::runtime_error("no entry " + name);
}

void removeEntry(std::vector<ZipEntry>& entries, const std::string& name) {
  std::erase_if(entries, [&](const ZipEntry& e) { return e.Name == name; });
}

// Replaces the manifest with one describing MEMBERS as they are, signed by KEY.
void resign(std::vector<ZipEntry>& entries, const SigningKey& key, const std::function<void(nlohmann::json&)>& edit) {
  testing::Members members;
  // The manifest and signature are left out because the manifest does not list them. Should a
  // member name repeat, the last one wins in the map.
  for (const auto& e : entries)
    if (e.Name != "manifest.json" && e.Name != "manifest.sig") members[e.Name] = e.Data;
  nlohmann::json doc = testing::manifestFor("clip", members);
  // Runs before the text is produced, so the new signature covers the edited document.
  if (edit) edit(doc);
  std::string text = doc.dump();
  entry(entries, "manifest.json").Data = text;
  // Signs the very string stored above; the signature holds for exact bytes, not for equivalent
  // JSON.
  entry(entries, "manifest.sig").Data = key.sign(text);
}

// Runs one altered archive per case and requires both the full error text and an empty models
// folder.
TEST(Install, RefusedArchivesLeaveNothingBehind) {
  const std::vector<ArchiveCase> cases = {
      {"27 entries",
       [](auto& es, auto&) {
         // The added names are unlisted too, yet the expected error is about the count, so the
         // count has to be checked first.
         for (int i = 0; i < 20; ++i) es.push_back({"extra" + std::to_string(i), "x"});
       },
       "unexpected number of model files"},
      {"repeated name",
       [](auto& es, auto&) {
         // A ZIP can hold one name twice, and readers may differ on which copy they take, so the
         // repetition itself is refused.
         es.push_back({"NOTICE.txt", "notice\n"});
       },
       "invalid model ZIP entry"},
      {"folder entry",
       [](auto& es, auto&) {
         es.push_back({"sub", "", EntryKind::Directory});
       },
       "invalid model ZIP entry"},
      {"folder flagged by a DOS tool",
       [](auto& es, auto&) {
         es.push_back({"sub", "", EntryKind::DosDirectory});
       },
       "invalid model ZIP entry"},
      {"symbolic link", [](auto& es, auto&) { entry(es, "LICENSE.txt").Kind = EntryKind::UnixSymlink; },
       "invalid model ZIP entry"},
      {"parent path",
       [](auto& es, auto&) {
         // Joined to the target folder, this name would lead out of it.
         es.push_back({"../evil", "x"});
       },
       "invalid model ZIP entry"},
      {"nested path", [](auto& es, auto&) { entry(es, "NOTICE.txt").Name = "docs/NOTICE.txt"; },
       "invalid model ZIP entry"},
      {"no manifest", [](auto& es, auto&) { removeEntry(es, "manifest.json"); }, "missing or oversized manifest.json"},
      {"no signature", [](auto& es, auto&) { removeEntry(es, "manifest.sig"); }, "missing or oversized manifest.sig"},
      {"oversized manifest",
       [](auto& es, auto& key) {
         auto& m = entry(es, "manifest.json");
         // Pads to 49153 bytes, one more than 48 KiB. Trailing spaces keep the JSON valid and the
         // next line signs the padded text, so size is the only thing wrong.
         m.Data += std::string(49153 - m.Data.size(), ' ');
         entry(es, "manifest.sig").Data = key.sign(m.Data);
       },
       "missing or oversized manifest.json"},
      {"oversized signature", [](auto& es, auto&) { entry(es, "manifest.sig").Data += std::string(512, '\n'); },
       "missing or oversized manifest.sig"},
      {"foreign signature",
       [](auto& es, auto&) { entry(es, "manifest.sig").Data = SigningKey().sign(entry(es, "manifest.json").Data); },
       "model pack has no valid Ondalux signature"},
      {"manifest for the members of another model",
       [](auto& es, auto& key) { resign(es, key, [](nlohmann::json& m) { m["model"] = "siglip2"; }); },
       "pack missing tokenizer.model"},
      {"unlisted file",
       [](auto& es, auto&) {
         // The manifest is left as it was, so its signature still holds and only the additional
         // entry can be refused.
         es.push_back({"NOTES.txt", "x"});
       },
       "unexpected files in model ZIP"},
      {"listed member absent", [](auto& es, auto&) { removeEntry(es, "NOTICE.txt"); }, "unexpected files in model ZIP"},
      {"member swapped for an unlisted one", [](auto& es, auto&) { entry(es, "NOTICE.txt").Name = "NOTES.txt"; },
       "unexpected files in model ZIP"},
      {"member larger than declared", [](auto& es, auto&) { entry(es, "text.onnx").Data += "!"; },
       "unexpected size of text.onnx"},
      {"member changed, same size", [](auto& es, auto&) { entry(es, "text.onnx").Data[0] = 'T'; },
       "text.onnx: model checksum or size does not match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    SigningKey key;
    auto entries = testing::zipEntries(testing::samplePack(key).all());
    c.edit(entries, key);
    testing::writeZip(tmp / "pack.zip", entries);
    EXPECT_EQ(errorOf([&] {
                Install(common::Context(), tmp / "pack.zip", tmp / "models", key.publicKey(), "clip", nullptr);
              }),
              c.error);
    // listFolder also returns an empty list for a missing folder, so Install may or may not have
    // created "models" by the time it refuses.
    EXPECT_TRUE(testing::listFolder(tmp / "models").empty());
  }
}

TEST(Install, ExpectedModelMustMatch) {
  TempDir tmp;
  SigningKey key;
  testing::writeZip(tmp / "pack.zip", testing::zipEntries(testing::samplePack(key, "siglip2").all()));
  EXPECT_EQ(
      errorOf([&] { Install(common::Context(), tmp / "pack.zip", tmp / "models", key.publicKey(), "clip", nullptr); }),
      "downloaded a different model");
  EXPECT_TRUE(testing::listFolder(tmp / "models").empty());
  // The same archive installs once the expected model agrees, so the refusal above came from the
  // model choice and not from the pack.
  EXPECT_EQ(
      Install(common::Context(), tmp / "pack.zip", tmp / "models", key.publicKey(), "siglip2", nullptr).Descriptor.ID,
      "siglip2");
}

TEST(Install, NotEnoughFreeSpace) {
  TempDir tmp;
  SigningKey key;
  auto files = testing::samplePack(key);
  testing::writeZip(tmp / "pack.zip", testing::zipEntries(files.all()));
  // Sums the members only; the manifest and signature do not count towards the required space.
  uint64_t members = 0;
  for (const auto& [name, data] : files.Members) members += data.size();
  uint64_t available = 0;
  // Captures by reference, so each assignment to available below changes what the next Install
  // sees.
  ScriptedSpace fake([&](const std::string&) { return available; });

  // 100 MiB, which is 0.098 GiB and prints as 0.10; the 128 MiB headroom is 0.125 GiB and prints
  // as 0.13.
  available = 104857600;
  EXPECT_EQ(errorOf([&] {
              Install(common::Context(), tmp / "pack.zip", tmp / "models", key.publicKey(), "", nullptr, fake);
            }),
            "not enough space for this model: 0.13 GiB required, 0.10 GiB available");
  EXPECT_TRUE(testing::listFolder(tmp / "models").empty());

  // 128 MiB of headroom beyond the members, to the byte.
  available = 134217728 + members - 1;
  EXPECT_EQ(errorOf([&] {
              Install(common::Context(), tmp / "pack.zip", tmp / "models", key.publicKey(), "", nullptr, fake);
            }),
            "not enough space for this model: 0.13 GiB required, 0.13 GiB available");
  EXPECT_TRUE(testing::listFolder(tmp / "models").empty());

  available = 134217728 + members;
  EXPECT_EQ(errorOf([&] {
              Install(common::Context(), tmp / "pack.zip", tmp / "models", key.publicKey(), "", nullptr, fake);
            }),
            "");
}

// A folder that appears under the target name while the members are copied is never replaced,
// not even an empty one; it is validated instead.
TEST(Install, TargetCreatedMeanwhileIsNotReplaced) {
  TempDir tmp;
  SigningKey key;
  auto files = testing::samplePack(key);
  testing::writeZip(tmp / "pack.zip", testing::zipEntries(files.all()));
  // The folder name can be worked out in advance because it depends only on the manifest bytes.
  const std::string target = tmp / "models/" + common::sha256Hex(files.Manifest);
  // The free-space query runs after the existence test and before the copy.
  ScriptedSpace racing([&](const std::string&) -> uint64_t {
    ::mkdir(target.c_str(), 0700);
    // Claims unlimited space so the install goes on to the copy. The mkdir above creates one level
    // only, so it relies on Install having made "models" before it asks.
    return UINT64_MAX;
  });
  // An empty folder is the telling case, since a plain rename may replace an empty directory. The
  // error about the missing manifest.json shows that the folder was validated instead.
  EXPECT_EQ(errorOf([&] {
              Install(common::Context(), tmp / "pack.zip", tmp / "models", key.publicKey(), "", nullptr, racing);
            }),
            "open " + target + "/manifest.json: No such file or directory");
  // Only the racing folder is left, so the temporary install folder was cleaned up.
  EXPECT_EQ(testing::listFolder(tmp / "models"), std::vector<std::string>{target.substr(target.rfind('/') + 1)});
  EXPECT_TRUE(testing::listFolder(target).empty());
}

TEST(Install, CancelledDuringCopy) {
  TempDir tmp;
  SigningKey key;
  testing::writeZip(tmp / "pack.zip", testing::zipEntries(testing::samplePack(key).all()));
  std::stop_source stop;
  int seen = 0;
  EXPECT_THROW(Install(common::Context(stop.get_token()), tmp / "pack.zip", tmp / "models", key.publicKey(), "",
                       [&](const std::string&) {
                         // Requests the stop from inside the third progress message, while members
                         // are still left to copy.
                         if (++seen == 3) stop.request_stop();
                       }),
               common::Cancelled);
  // No further member is announced after the stop, and the partly filled temporary folder is gone.
  EXPECT_EQ(seen, 3);
  EXPECT_TRUE(testing::listFolder(tmp / "models").empty());
}

TEST(Install, NotAnArchive) {
  TempDir tmp;
  SigningKey key;
  // The unnamed stream closes at the end of the statement, so the text is on disk before Install
  // opens the file.
  std::ofstream(tmp / "pack.zip") << "not a zip archive";
  std::string message =
      errorOf([&] { Install(common::Context(), tmp / "pack.zip", tmp / "models", key.publicKey(), "", nullptr); });
  EXPECT_EQ(message, "open " + (tmp / "pack.zip") + ": Not a zip archive");
  EXPECT_TRUE(testing::listFolder(tmp / "models").empty());
  message =
      errorOf([&] { Install(common::Context(), tmp / "absent.zip", tmp / "models", key.publicKey(), "", nullptr); });
  EXPECT_EQ(message, "open " + (tmp / "absent.zip") + ": No such file");
}

}  // namespace
}  // namespace ondalux::vision
