#pragma once
// A private session bus (a real dbus-daemon) whose activation directory is the test's data
// home, a client connection to it, and child processes with their standard error kept.

#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_util.h"

namespace ondalux::testing {

/// A started program; killed and reaped when it goes, unless it already ended.
class Child {
public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> envText;
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : envText) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(err[1]);
    if (rc != 0) {
      ::close(err[0]);
      throw std::runtime_error("cannot start " + argv[0]);
    }
    err_ = err[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (err_ >= 0) ::close(err_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  /// Reads standard error until it closes (the program and its children have ended or closed it).
  std::string errors() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(err_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  /// Waits for the exit status.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  int errorFD() const { return err_; }
  pid_t pid() const { return pid_; }

private:
  pid_t pid_ = -1;
  int err_ = -1;
};

/// True when the process PID ends within SECONDS (waited for through a pidfd, not by polling).
inline bool endsWithin(pid_t pid, int seconds) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int rc = ::poll(&p, 1, seconds * 1000);
  ::close(fd);
  return rc == 1;
}

/// dbus-daemon on a socket of its own, started with ENV (the environment activated services get).
class TestBus {
public:
  TestBus(const TempDir& tmp, const std::string& serviceDir, std::map<std::string, std::string> env) {
    std::string config = tmp / "bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir=" << tmp.path()
                          << "</listen><auth>EXTERNAL</auth><servicedir>" << serviceDir
                          << "</servicedir><policy context=\"default\"><allow send_destination=\"*\" "
                             "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                             "</busconfig>\n";
    env["PATH"] = "/usr/bin:/bin";
    daemon_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--nofork", "--print-address=2", "--config-file=" + config},
        env);
    // The address is the first line the daemon writes.
    char c;
    while (::read(daemon_->errorFD(), &c, 1) == 1 && c != '\n') address_ += c;
    if (address_.empty()) throw std::runtime_error("dbus-daemon gave no address");
    GError* error = nullptr;
    client_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!client_) throw std::runtime_error(error->message);
  }
  ~TestBus() {
    if (client_) {
      g_dbus_connection_close_sync(client_, nullptr, nullptr);
      g_object_unref(client_);
    }
  }

  const std::string& address() const { return address_; }

  /// The reply of METHOD (owned by the caller), or nullptr with ERROR set to the D-Bus error.
  GVariant* call(const char* path, const char* interface, const char* method, GVariant* params,
                 std::string* error = nullptr, const char* destination = "com.brightfold.Ondalux.Search") {
    GError* e = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(client_, destination, path, interface, method, params, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &e);
    if (!reply) {
      std::string text = e->message;
      if (char* name = g_dbus_error_get_remote_error(e)) {
        text = std::string(name) + ": " + text;
        g_free(name);
      }
      g_error_free(e);
      if (error) *error = text;
    }
    return reply;
  }

  /// The process that owns NAME, or 0 when nobody does.
  pid_t owner(const char* name = "com.brightfold.Ondalux.Search") {
    GVariant* r = call("/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                       g_variant_new("(s)", name), nullptr, "org.freedesktop.DBus");
    if (!r) return 0;
    guint32 pid = 0;
    g_variant_get(r, "(u)", &pid);
    g_variant_unref(r);
    return static_cast<pid_t>(pid);
  }

private:
  std::unique_ptr<Child> daemon_;
  std::string address_;
  GDBusConnection* client_ = nullptr;
};

}  // namespace ondalux::testing
