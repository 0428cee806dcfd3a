// The owned descriptor and the write-all loop over pipes and sockets.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "common/file_descriptor.h"

namespace ondalux::common {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(FileDescriptor, ClosesWhatItOwnsExactlyOnce) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  {
    FileDescriptor a(fds[0]);
    FileDescriptor b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), fds[0]);
    a = std::move(b);
    EXPECT_TRUE(isOpen(fds[0]));
  }
  EXPECT_FALSE(isOpen(fds[0]));

  ASSERT_EQ(::pipe(fds), 0);
  FileDescriptor kept(fds[0]);
  EXPECT_EQ(kept.release(), fds[0]);
  kept.reset(fds[1]);
  EXPECT_EQ(kept.close(), 0);
  EXPECT_FALSE(isOpen(fds[1]));
  EXPECT_TRUE(isOpen(fds[0]));
  ::close(fds[0]);
}

// More than a pipe holds: the writer must go on after short writes until all is taken.
TEST(WriteAll, DeliversEveryByteThroughAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FileDescriptor in(fds[0]), out(fds[1]);
  std::string sent(1 << 20, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 4096);
  std::string got;
  std::thread reader([&] {
    char buf[8192];
    for (ssize_t n; (n = ::read(in.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_EQ(writeAll(out.get(), sent), 0);
  out.close();
  reader.join();
  EXPECT_EQ(got, sent);
}

TEST(WriteAll, FailsOnAClosedPeerWithoutASignal) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  FileDescriptor mine(pair[0]);
  ::close(pair[1]);
  EXPECT_EQ(writeAll(mine.get(), "hand-over"), EPIPE);  // SIGPIPE would end the test run here
  EXPECT_EQ(writeAll(-1, "x"), EBADF);
}

}  // namespace
}  // namespace ondalux::common
