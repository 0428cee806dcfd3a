/*
 * Decides whether the session can use desktop search, and writes or removes the files that
 * announce the service. Register checks the session, finds the data directory and then replaces or
 * unlinks the entries of registrationFiles. Both directions take their paths from that one
 * function, so removal finds what was written as long as the data directory stays the same. The
 * files are handled one after another, so an error leaves the earlier ones already changed.
 */
#include "desktop/registration.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/error.h"
#include "common/file_descriptor.h"
#include "common/files.h"
#include "desktop/names.h"

namespace ondalux::desktop {

using common::Error;

namespace {

void replaceFile(const RegistrationFile& file) {
  std::string dir = common::parentDir(file.Path);
  // 0755, so that the bus daemon, the shell and KRunner can read what is inside.
  common::makeDirs(dir, 0755);
  // The temporary lies in the target's directory because rename cannot cross file systems.
  // mkostemp fills in the six X in place, so temp then holds the real name.
  std::string temp = dir + "/.ondalux-XXXXXX";
  common::FileDescriptor fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid()) throw Error(common::osError("create", temp, errno));
  try {
    // mkostemp creates the file for its owner alone; fchmod sets the mode regardless of the umask.
    if (::fchmod(fd.get(), 0644) != 0) throw Error(common::osError("chmod", temp, errno));
    if (int err = common::writeAll(fd.get(), file.Content)) throw Error(common::osError("write", temp, err));
    // Synced before the rename, or a crash could leave the target's name on a file whose data
    // never reached the disk.
    if (::fsync(fd.get()) != 0) throw Error(common::osError("sync", temp, errno));
    // Closed by hand because a destructor could not report the error.
    if (int err = fd.close()) throw Error(common::osError("close", temp, err));
    if (::rename(temp.c_str(), file.Path.c_str()) != 0) throw Error(common::osError("rename", file.Path, errno));
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
}

}  // namespace

Session Session::of(const common::Environment& env) {
  Session s;
  s.DataDirOverride = env.DataDirOverride;
  s.BusAddress = env.BusAddress;
  s.DataHome = env.DataHome;
  s.Home = env.Home;
  if (s.Home.empty()) {
    // getpwuid returns static storage that a later call may overwrite, so the directory is copied
    // at once.
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) s.Home = pw->pw_dir;
  }
  return s;
}

bool Available(const Session& session) { return session.DataDirOverride.empty() && !session.BusAddress.empty(); }

std::string dataHome(const Session& session) {
  // Tested first, so even an absolute DataHome does not help when the home directory is unknown or
  // relative.
  if (session.Home.empty() || session.Home[0] != '/') throw Error("home directory is not known");
  if (!session.DataHome.empty() && session.DataHome[0] == '/') return session.DataHome;
  return session.Home + "/.local/share";
}

std::vector<RegistrationFile> registrationFiles(const std::string& home, const std::string& executable) {
  std::string bus = kBusName;
  return {
      {home + "/dbus-1/services/" + bus + ".service",
       "[D-BUS Service]\nName=" + bus + "\nExec=\"" + executable + "\" " + kServiceSwitch + "\n"},
      {home + "/gnome-shell/search-providers/" + std::string(kApplicationID) + ".desktop.ini",
       std::string("[Shell Search Provider]\nDesktopId=") + kApplicationID + ".desktop\nBusName=" + bus +
           "\nObjectPath=" + kShellPath + "\nVersion=2\n"},
      {home + "/krunner/dbusplugins/ondalux.desktop",
       std::string("[Desktop Entry]\nName=Ondalux\nComment=Search indexed photos\nIcon=") + kApplicationID +
           "\nType=Service\nX-KDE-ServiceTypes=Plasma/Runner\nX-KDE-PluginInfo-Name=ondalux\nX-Plasma-API=DBus\n"
           "X-Plasma-DBusRunner-Service=" +
           bus + "\nX-Plasma-DBusRunner-Path=" + kRunnerPath + "\n"},
  };
}

void Register(const Session& session, bool enable, const std::string& executable) {
  if (!Available(session)) throw Error(kUnavailable);
  std::string home = dataHome(session);
  if (!enable) {
    // Removal uses the paths alone, so the executable can stay empty.
    for (const auto& file : registrationFiles(home, "")) {
      // A file that is already gone counts as removed, so disabling twice succeeds.
      if (::unlink(file.Path.c_str()) != 0 && errno != ENOENT) throw Error(common::osError("remove", file.Path, errno));
    }
    return;
  }
  // The service file quotes the path; these characters would end or escape the quoted text.
  if (executable.empty() || executable[0] != '/' || executable.find_first_of("\n\r\\\"") != std::string::npos)
    throw Error(kUnsupportedPath);
  for (const auto& file : registrationFiles(home, executable)) replaceFile(file);
}

}  // namespace ondalux::desktop
