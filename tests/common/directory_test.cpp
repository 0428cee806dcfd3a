// Folder listings: names in byte order, types without following links, failures reported.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "common/directory.h"
#include "common/file_descriptor.h"
#include "test_util.h"

namespace ondalux::common {
namespace {

using ondalux::testing::TempDir;

std::vector<std::pair<std::string, EntryType>> listed(Directory& d) {
  std::vector<std::pair<std::string, EntryType>> out;
  for (const auto& e : d.entries()) out.emplace_back(e.Name, e.Type);
  return out;
}

TEST(Directory, ListsAFifoLinksAndFoldersWithoutFollowingOrBlocking) {
  TempDir tmp;
  std::ofstream(tmp / "b.jpg") << "x";
  ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("b.jpg", (tmp / "link").c_str()), 0);
  ASSERT_EQ(::symlink("gone", (tmp / "dangling").c_str()), 0);
  ASSERT_EQ(::mkdir((tmp / "A folder").c_str(), 0700), 0);
  std::ofstream(tmp / "caf\xe9") << "not UTF-8";
  std::ofstream(tmp / "vanishes") << "x";

  Directory d(tmp.path());
  ASSERT_TRUE(d.opened());
  // Removed after the folder opened, before it was read: the listing holds what is there.
  ASSERT_EQ(::unlink((tmp / "vanishes").c_str()), 0);
  const std::vector<std::pair<std::string, EntryType>> want = {
      {"A folder", EntryType::Directory}, {"b.jpg", EntryType::Regular}, {"caf\xe9", EntryType::Regular},
      {"dangling", EntryType::Link},      {"link", EntryType::Link},     {"pipe", EntryType::Other},
  };
  EXPECT_EQ(listed(d), want);
  EXPECT_EQ(d.error(), 0);
  // A second read starts again from the top and sees the folder as it is now.
  ASSERT_EQ(::unlink((tmp / "pipe").c_str()), 0);
  EXPECT_EQ(d.names(), (std::vector<std::string>{"A folder", "b.jpg", "caf\xe9", "dangling", "link"}));
  EXPECT_GE(d.fd(), 0);
}

TEST(Directory, ReadsAnOpenFolderThroughItsOwnDescriptor) {
  TempDir tmp;
  std::ofstream(tmp / "one") << "1";
  FileDescriptor folder(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());
  {
    Directory first(folder.get());
    EXPECT_EQ(first.names(), std::vector<std::string>{"one"});
  }
  // The caller's descriptor outlives the listing and lists again in full.
  EXPECT_EQ(::fcntl(folder.get(), F_GETFD), FD_CLOEXEC);
  std::ofstream(tmp / "two") << "2";
  Directory again(folder.get());
  EXPECT_EQ(again.names(), (std::vector<std::string>{"one", "two"}));
}

TEST(Directory, WhatCannotBeOpenedTellsWhy) {
  TempDir tmp;
  std::ofstream(tmp / "file") << "x";
  ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);
  const std::vector<std::pair<std::string, int>> cases = {
      {tmp / "missing", ENOENT}, {tmp / "file", ENOTDIR}, {tmp / "pipe", ENOTDIR}};
  for (const auto& [path, err] : cases) {
    Directory d(path);
    EXPECT_FALSE(d.opened()) << path;
    EXPECT_EQ(d.error(), err) << path;
    EXPECT_TRUE(d.entries().empty()) << path;
    EXPECT_EQ(d.fd(), -1) << path;
  }
  Directory closed(-1);
  EXPECT_FALSE(closed.opened());
  EXPECT_EQ(closed.error(), EBADF);
}

}  // namespace
}  // namespace ondalux::common
