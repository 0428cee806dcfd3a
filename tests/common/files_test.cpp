// Reads of whole small files: only regular files, never blocking on what is not one.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>

#include "common/error.h"
#include "common/files.h"
#include "test_util.h"

namespace ondalux::common {
namespace {

using ondalux::testing::TempDir;

// Runs READ, which must not block. If it still waits after a generous while, a writer is opened
// on FIFO so that the call returns and the test can report it instead of hanging.
std::string withoutBlocking(const std::string& fifo, const std::function<std::string()>& read) {
  auto call = std::async(std::launch::async, [&] { return ondalux::testing::errorOf([&] { read(); }); });
  if (call.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return call.get();
  int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  std::string message = call.get();
  if (fd >= 0) ::close(fd);
  ADD_FAILURE() << "blocked opening " << fifo;
  return message;
}

TEST(RegularFileReads, RefuseWhatIsNotARegularFileWithoutBlocking) {
  TempDir dir;
  const std::string fifo = dir / "pipe.txt", folder = dir / "folder.txt", socket = dir / "socket.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  for (const std::string& path : {fifo, folder, std::string("/dev/zero"), socket}) {
    SCOPED_TRACE(path);
    std::string own = withoutBlocking(fifo, [&] { return readFileLimited(path, 1 << 20); });
    std::string chosen = withoutBlocking(fifo, [&] { return smallFile(path, 1 << 20); });
    // A socket cannot be opened at all: the operating system's message, still without blocking.
    if (path == socket) {
      EXPECT_EQ(own, "open " + path + ": No such device or address");
      EXPECT_EQ(chosen, own);
      continue;
    }
    EXPECT_EQ(own, "not a regular file: " + path);
    EXPECT_EQ(chosen, kUnsupportedFile);
  }
  ::close(s);
}

TEST(RegularFileReads, ReadWholeFilesUpToTheLimit) {
  TempDir dir;
  const std::string path = dir / "notes.txt";
  std::ofstream(path, std::ios::binary) << std::string(70000, 'n');
  EXPECT_EQ(readFileLimited(path, 70000), std::string(70000, 'n'));
  EXPECT_EQ(smallFile(path, 70000), std::string(70000, 'n'));
  EXPECT_EQ(ondalux::testing::errorOf([&] { readFileLimited(path, 69999); }), "file too large: " + path);
  EXPECT_EQ(ondalux::testing::errorOf([&] { smallFile(path, 69999); }), kUnsupportedFile);
  EXPECT_EQ(ondalux::testing::errorOf([&] { readFileLimited(dir / "absent", 10); }),
            "open " + (dir / "absent") + ": No such file or directory");
}

}  // namespace
}  // namespace ondalux::common
