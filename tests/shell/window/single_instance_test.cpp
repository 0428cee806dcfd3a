// The single-instance id, its wire format and its socket, without a display.

#include <gtest/gtest.h>
#include <glib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/error.h"
#include "shell/window/origin.h"
#include "shell/window/single_instance.h"

namespace ondalux::shell::window {
namespace {

// The digest's hex digits are themselves written as hex character codes, so a digest starting "e3"
// gives "6533" after the prefix.
TEST(InstanceID, SpellsTheDigestPrefixAsCharacterCodes) {
  struct Case {
    std::string dir;
    std::string digestPrefix;  // first 16 hex digits of SHA-256(dir), from published test vectors
  };
  const Case cases[] = {{"", "e3b0c44298fc1c14"}, {"abc", "ba7816bf8f01cfea"}};
  for (const auto& c : cases) {
    std::string want = "ondalux-desktop-";
    for (char ch : c.digestPrefix) {
      char pair[3];
      std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(ch));
      want += pair;
    }
    EXPECT_EQ(InstanceID(c.dir), want) << c.dir;
  }
}

// The directory is hashed as spelled, with no path clean-up: a trailing slash alone gives another
// id, and so a separate instance.
TEST(InstanceID, DiffersPerDataDirectory) {
  std::string a = InstanceID("/home/u/.config/Ondalux Desktop"), b = InstanceID("/home/u/.config/Ondalux Desktop/");
  EXPECT_NE(a, b);
  // The prefix "ondalux-desktop-" has 16 characters, and 16 digest digits at two characters each
  // add 32.
  ASSERT_EQ(a.size(), 16u + 32u);
  for (size_t i = 16; i < a.size(); i += 2) {
    // Each pair is the code of a hex digit: "30"-"39" or "61"-"66".
    std::string pair = a.substr(i, 2);
    EXPECT_TRUE((pair[0] == '3' && pair[1] >= '0' && pair[1] <= '9') ||
                (pair[0] == '6' && pair[1] >= '1' && pair[1] <= '6'))
        << pair;
  }
  // The leading NUL puts the name in Linux's abstract socket namespace, so no file is left behind.
  // The explicit length 8 is needed because a plain C string would end at that NUL.
  EXPECT_EQ(socketName("id", 1000), std::string("\0id/1000", 8));
}

// The match is on the exact user id in both directions, so even root (0) is refused as a peer of
// user 1000.
TEST(PeerCheck, AcceptsOnlyOurOwnUser) {
  EXPECT_TRUE(sameUser(1000, 1000));
  EXPECT_FALSE(sameUser(0, 1000));
  EXPECT_FALSE(sameUser(1000, 0));

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // Both ends of a socketpair belong to this process, so the peer's credentials are our own.
  EXPECT_TRUE(peerAllowed(pair[0]));
  ::close(pair[0]);
  ::close(pair[1]);
  // Not a socket: no credentials, so no hand-over.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  EXPECT_FALSE(peerAllowed(pipeFds[0]));
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

TEST(HandOverFormat, RoundTripsAndRejectsWhatCannotBeOne) {
  const std::vector<std::vector<std::string>> lists = {
      {}, {""}, {"ondalux://asset/x", "--flag", std::string("a\0b", 3)}};
  for (const auto& args : lists) {
    std::string wire = encodeArguments(args);
    // The stale entry shows that decoding replaces the output list instead of appending to it.
    std::vector<std::string> out{"stale"};
    ASSERT_EQ(decodeArguments(wire, out), DecodeState::Complete);
    EXPECT_EQ(out, args);
    // Every shorter prefix is still waiting for more bytes.
    for (size_t n = 0; n < wire.size(); ++n)
      EXPECT_EQ(decodeArguments(std::string_view(wire).substr(0, n), out), DecodeState::Incomplete) << n;
  }
  std::vector<std::string> out;
  struct Case {
    const char* name;
    std::string bytes;
  };
  // These must be Invalid, not Incomplete, or a server would go on waiting for bytes. The second
  // row holds only a count, 0x00010001 or 65537, and the third only a count of 1 and a length of
  // 0x7fffffff, so both are refused before any argument data arrives.
  const Case bad[] = {
      {"bytes after the end", encodeArguments({"a"}) + "x"},
      {"too many arguments", std::string("\x00\x01\x00\x01", 4)},
      {"one argument too long", std::string("\x00\x00\x00\x01\x7f\xff\xff\xff", 8)},
      {"more than a megabyte", encodeArguments({std::string((1 << 20) + 1, 'a')})},
  };
  for (const auto& c : bad) EXPECT_EQ(decodeArguments(c.bytes, out), DecodeState::Invalid) << c.name;
}

// The process id and a random number keep test runs at the same time from meeting on one socket
// name.
std::string uniqueID() {
  return "ondalux-desktop-test-" + std::to_string(::getpid()) + "-" + std::to_string(g_random_int());
}

TEST(InstanceSocket, SecondListenerDefersAndHandsOver) {
  const std::string id = uniqueID();
  EXPECT_FALSE(HandOver(id, {"a"}, std::chrono::milliseconds(1000))) << "nobody listens yet";

  // The id has one listener at a time: the second Listen fails while the first server holds the
  // name, which is how a later launch learns that it should hand over.
  InstanceServer first;
  ASSERT_TRUE(first.Listen(id));
  InstanceServer second;
  EXPECT_FALSE(second.Listen(id));

  std::vector<std::vector<std::string>> received;
  first.Watch([&](const std::vector<std::string>& args) { received.push_back(args); });
  const std::vector<std::string> args = {"ondalux://asset/0f8fad5b-d9cb-469f-a165-70867728950e", "é"};
  bool acked = false;
  // HandOver blocks until it is acknowledged, and the server answers from the main context. It
  // therefore runs on its own thread while this one serves the loop, which also means the callback
  // fills the received list on this thread without a lock.
  std::thread client([&] { acked = HandOver(id, args, std::chrono::milliseconds(10000)); });
  while (received.empty()) g_main_context_iteration(nullptr, TRUE);
  // The flag is a plain bool written by the client thread, so it may be read only after the join.
  client.join();
  EXPECT_TRUE(acked);
  EXPECT_EQ(received, std::vector<std::vector<std::string>>{args});
}

TEST(InstanceSocket, GarbageGetsNoAcknowledgement) {
  const std::string id = uniqueID();
  InstanceServer server;
  ASSERT_TRUE(server.Listen(id));
  int calls = 0;
  server.Watch([&](const std::vector<std::string>&) { ++calls; });

  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  std::string name = socketName(id, ::getuid());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name.data(), name.size());
  // The length must cover exactly the name's bytes. In the abstract namespace every counted byte
  // is part of the name, so passing the whole structure's size would address a different socket.
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), socklen_t(offsetof(sockaddr_un, sun_path) + name.size())),
            0);
  std::string wire = encodeArguments({"a"}) + "trailing";
  ASSERT_EQ(::send(fd, wire.data(), wire.size(), 0), ssize_t(wire.size()));
  char ack = 0;
  // Starts at -1 to mean that recv has not returned yet. The loop below polls without blocking
  // because the reader finishing does not wake the main context.
  std::atomic<ssize_t> n = -1;
  std::thread reader([&] { n = ::recv(fd, &ack, 1, 0); });
  // The server closes the connection without answering once it sees the bytes are no hand-over.
  while (n < 0) g_main_context_iteration(nullptr, FALSE), std::this_thread::yield();
  reader.join();
  ::close(fd);
  // A result of 0 is an orderly close with no acknowledgement byte; 1 would mean the server had
  // accepted the message.
  EXPECT_EQ(n.load(), 0);
  EXPECT_EQ(calls, 0);
}

TEST(AppOrigin, AllowsOnlyTheInterfacesOwnOrigin) {
  struct Case {
    const char* uri;
    bool allowed;
  };
  // Scheme and host must match exactly, while path, query, fragment and even the final slash are
  // free. A port, user info or a longer host such as app.example makes it another origin, and the
  // photo address scheme is not the interface's either.
  const Case cases[] = {
      {"ondalux-app://app/", true},
      {"ondalux-app://app/assets/index.js?v=2#top", true},
      {"ondalux-app://app", true},
      {"ondalux-app://app.example/", false},
      {"ondalux-app://apps/", false},
      {"ondalux-app://app:8080/", false},
      {"ondalux-app://user@app/", false},
      {"https://example.com/", false},
      {"file:///etc/passwd", false},
      {"ondalux://asset/0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"about:blank", false},
  };
  for (const auto& c : cases) EXPECT_EQ(appOrigin(c.uri), c.allowed) << c.uri;
}

}  // namespace
}  // namespace ondalux::shell::window
