// Which names are photos, and opening and reading them without links or changing files.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <stop_token>

#include "fixtures.h"
#include "media/media.h"
#include "test_util.h"

namespace ondalux::media {
namespace {

using ondalux::testing::TempDir;

using ondalux::testing::errorOf;

// Pins down which paths count as photos and how such files are opened, read and hashed. OpenPhoto
// checks a path and returns an open descriptor with the file's size, inode and modification time;
// ReadOpen takes that over and must notice a file changed since, while Read starts from the path
// alone. The PhotoFiles tests get a fresh 16-byte photo each. Refusals arrive as exceptions,
// compared by message and, for ReadError, by the file information it may carry.
TEST(Supported, ByExtensionOfTheLastElement) {
  // Letter case is ignored and the text after the last dot decides: a.b.PnG passes, a.jpg.zip does
  // not. A dot in a folder name does not count, so photos.jpg/noext is refused, while a bare .jpg
  // is accepted.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"/p/a.jpg", true},  {"/p/a.JPG", true},      {"/p/a.jpeg", true}, {"/p/a.png", true},
      {"/p/a.gif", true},  {"/p/a.bmp", true},      {"/p/a.tif", true},  {"/p/a.tiff", true},
      {"/p/a.webp", true}, {"/p/a.heic", true},     {"/p/a.Heif", true}, {"/p/a.b.PnG", true},
      {"/p/.jpg", true},   {"/p/a.jpg.zip", false}, {"/p/noext", false}, {"/p/photos.jpg/noext", false},
      {"/p/a.", false},    {"/p/a.jpgx", false},    {"", false},         {"/p/a.svg", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(Supported(path), want) << path;
}

class PhotoFiles : public ::testing::Test {
protected:
  void SetUp() override {
    // OpenPhoto refuses paths that run through a linked folder, as OpenRefusals shows, so a
    // temporary folder reached through a link would make the good paths fail without this step.
    root = std::filesystem::canonical(dir.path()).string();
    photo = root + "/photo.jpg";
    fixtures::writeFile(photo, "some photo bytes");
  }
  TempDir dir;
  std::string root;
  std::string photo;
};

TEST_F(PhotoFiles, OpenRefusals) {
  ::mkdir((root + "/real").c_str(), 0700);
  fixtures::writeFile(root + "/real/inner.jpg", "x");
  // The target is the good photo, so a refusal can only come from the link itself.
  ASSERT_EQ(::symlink(photo.c_str(), (root + "/link.jpg").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/real").c_str(), (root + "/via").c_str()), 0);
  // Opening a FIFO for plain reading blocks until a writer appears, so this case would hang rather
  // than fail if OpenPhoto waited on the open.
  ASSERT_EQ(::mkfifo((root + "/pipe.jpg").c_str(), 0600), 0);

  const std::string unavailable = "original is unavailable or is not a regular file";
  const std::string moved = "original location has changed; relink it first";
  // The first message is for a last element that is a link, missing, a folder or a pipe. The
  // second is for paths that do reach a regular file but are not spelled in resolved form: through
  // a linked folder, a dot element or a doubled slash.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {root + "/link.jpg", unavailable}, {root + "/missing.jpg", unavailable},
      {root + "/real", unavailable},     {root + "/pipe.jpg", unavailable},
      {root + "/via/inner.jpg", moved},  {root + "/real/../photo.jpg", moved},
      {root + "/./photo.jpg", moved},    {root + "//photo.jpg", moved},
      {"photo.jpg", unavailable},  // relative to the test's working folder: not there
  };
  for (const auto& [path, message] : cases) EXPECT_EQ(errorOf([&] { OpenPhoto(path); }), message) << path;
}

TEST_F(PhotoFiles, OpenReturnsTheFileAndItsInformation) {
  OpenedPhoto p = OpenPhoto(photo);
  ASSERT_TRUE(p.File.valid());
  struct stat st {};
  ASSERT_EQ(::stat(photo.c_str(), &st), 0);
  EXPECT_EQ(p.Info.Size, 16);
  EXPECT_EQ(p.Info.Inode, st.st_ino);
  // Whole seconds and nanoseconds joined into one count: 2 s and 5 ns give 2000000005.
  EXPECT_EQ(p.Info.Modified, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
  EXPECT_TRUE(fcntl(p.File.get(), F_GETFD) & FD_CLOEXEC);
  // F_GETFL returns other status flags too, so the access bits are isolated before comparing.
  EXPECT_EQ(fcntl(p.File.get(), F_GETFL) & O_ACCMODE, O_RDONLY);
}

TEST_F(PhotoFiles, OpenErrorIsReturnedUnchanged) {
  if (::geteuid() == 0) GTEST_SKIP() << "root opens unreadable files";
  ::chmod(photo.c_str(), 0);
  EXPECT_EQ(errorOf([&] { OpenPhoto(photo); }), "open " + photo + ": Permission denied");
}

TEST_F(PhotoFiles, ReadReturnsBytesAndInformation) {
  ReadResult r = Read(common::Context(), photo);
  EXPECT_EQ(r.Bytes, "some photo bytes");
  EXPECT_EQ(r.Info.Size, 16);
}

TEST(SHA, StandardVectors) {
  EXPECT_EQ(SHA(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SHA("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The size cap holds at exactly 128 MiB (sparse files keep the test cheap).
TEST_F(PhotoFiles, SizeCap) {
  // The limit is inclusive: 134217728 bytes are read, 134217729 are refused.
  const std::vector<std::pair<int64_t, bool>> cases = {{kMaxFileBytes, true}, {kMaxFileBytes + 1, false}};
  for (const auto& [size, readable] : cases) {
    const std::string path = root + "/big" + std::to_string(size) + ".jpg";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    if (readable) {
      EXPECT_EQ(static_cast<int64_t>(Read(common::Context(), path).Bytes.size()), size);
    } else {
      try {
        Read(common::Context(), path);
        ADD_FAILURE() << "read over the cap";
      } catch (const ReadError& e) {
        EXPECT_STREQ(e.what(), "image exceeds 128 MiB");
        ASSERT_TRUE(e.info().has_value());
        EXPECT_EQ(e.info()->Size, size);
      }
    }
    ::unlink(path.c_str());
  }
}

// Large files are read in shares; every byte must land in its place, and a large file that
// grew or shrank after opening is still noticed.
TEST_F(PhotoFiles, LargeFileReadsWholeAndNoticesChanges) {
  const std::string path = root + "/large.jpg";
  // 41943163 bytes: the odd 123 at the end keep the length from being a multiple of a round share
  // size.
  std::string content(static_cast<size_t>(40u << 20) + 123, '\0');
  for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>((i * 2654435761u) >> 13);
  fixtures::writeFile(path, content);
  const ReadResult r = Read(common::Context(), path);
  EXPECT_EQ(r.Bytes.size(), content.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print 40 MiB of bytes.
  EXPECT_TRUE(r.Bytes == content);

  // One change adds 4 bytes past the original end; the other cuts the file to 17825797 bytes, so
  // data runs out part-way through the read.
  const std::vector<std::pair<const char*, std::string>> changes = {{"grown", content + "more"},
                                                                    {"shrunk", content.substr(0, (17u << 20) + 5)}};
  for (const auto& [name, changed] : changes) {
    SCOPED_TRACE(name);
    fixtures::writeFile(path, content);
    OpenedPhoto opened = OpenPhoto(path);
    fixtures::writeFile(path, changed);
    try {
      ReadOpen(common::Context(), std::move(opened));
      ADD_FAILURE() << "change not noticed";
    } catch (const ReadError& e) {
      EXPECT_STREQ(e.what(), "original changed during read");
    }
  }
}

// A file rewritten between the first look and the end of the read.
TEST_F(PhotoFiles, ChangedDuringRead) {
  struct Change {
    const char* name;
    std::function<void(const std::string&)> apply;
  };
  const std::vector<Change> cases = {
      {"grown", [](const std::string& p) { fixtures::writeFile(p, "some photo bytes, and more"); }},
      {"shrunk", [](const std::string& p) { fixtures::writeFile(p, "some"); }},
      {"same size, new time",
       [](const std::string& p) {
         fixtures::writeFile(p, "SOME PHOTO BYTES");
         // With the length still 16, the time has to give the change away. It is set by hand
         // because two quick writes can share a timestamp on a coarse clock; UTIME_OMIT leaves the
         // access time alone.
         const timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 5}};
         ::utimensat(AT_FDCWD, p.c_str(), times, 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::writeFile(photo, "some photo bytes");
    OpenedPhoto opened = OpenPhoto(photo);
    c.apply(photo);  // rewritten in place: the open file sees the change
    try {
      ReadOpen(common::Context(), std::move(opened));
      ADD_FAILURE() << "change not noticed";
    } catch (const ReadError& e) {
      EXPECT_STREQ(e.what(), "original changed during read");
      EXPECT_TRUE(e.info().has_value());
    }
  }
}

TEST_F(PhotoFiles, CancelledReadReadsNothing) {
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(Read(common::Context(stop.get_token()), photo), common::Cancelled);

  // The reader itself asks before each read.
  OpenedPhoto p = OpenPhoto(photo);
  // The token is already stopped when the context is built. The Reader below is given only the
  // descriptor number, so p must stay alive until the lseek.
  common::Context ctx(stop.get_token());
  Reader reader(ctx, p.File.get());
  char buf[4];
  EXPECT_TRUE(reader.cancelled());
  EXPECT_THROW(reader.read(buf, sizeof buf), common::Cancelled);
  EXPECT_EQ(::lseek(p.File.get(), 0, SEEK_CUR), 0);  // nothing consumed
}

}  // namespace
}  // namespace ondalux::media
