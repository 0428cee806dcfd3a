/*
 * Checks how a path becomes a catalog root, using real files and symbolic links in a temporary
 * directory: folders and supported photos are accepted under their resolved paths, and anything
 * else throws.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "common/util.h"
#include "library/discover.h"
#include "library/fixtures.h"
#include "test_util.h"

namespace ondalux::library {
namespace {

using catalog::Root;
using ondalux::testing::TempDir;
namespace fs = std::filesystem;

TEST(RecognizePathTest, FoldersAndSupportedFilesThroughTheirResolvedPaths) {
  TempDir tmp;
  fs::create_directories(tmp / "dir");
  ondalux::testing::writeJpeg(tmp / "a.jpg");
  ondalux::testing::writeBytes(tmp / "notes.txt", "x");
  fs::create_symlink(tmp / "a.jpg", tmp / "link.jpg");
  fs::create_directory_symlink(tmp / "dir", tmp / "alias");

  Root dir = RecognizePath(tmp / "alias");
  EXPECT_FALSE(dir.Individual);
  EXPECT_TRUE(dir.Available);
  EXPECT_TRUE(common::ValidID(dir.ID));
  EXPECT_EQ(dir.Path, fs::canonical(tmp / "dir").string());
  Root file = RecognizePath(tmp / "link.jpg");
  EXPECT_TRUE(file.Individual);
  EXPECT_EQ(file.Path, fs::canonical(tmp / "a.jpg").string());
  // Each recognised path gets an id of its own.
  EXPECT_NE(file.ID, dir.ID);

  EXPECT_EQ(ondalux::testing::errorOf([&] { RecognizePath(tmp / "notes.txt"); }), kNotASource);
  // The system's reason is matched as a substring, since the message also holds text that varies
  // with the path.
  EXPECT_NE(ondalux::testing::errorOf([&] { RecognizePath(tmp / "missing"); }).find("No such file"), std::string::npos);
}

}  // namespace
}  // namespace ondalux::library
