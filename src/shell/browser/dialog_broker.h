#pragma once
// Native dialogs turned into requests that the page (or a test) lists and answers over HTTP.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell.h"

namespace ondalux::shell::browser {

inline constexpr const char* kDialogBusy = "another file dialog is waiting for an answer: answer or cancel it first";

/// One dialog waits at a time, as a modal native dialog would: every waiting operation holds a
/// worker of the server, and the page shows only one.
class DialogBroker : public app::Dialogs {
public:
  /// EVENTS receives "dialog" with the request each time one opens; a request naming no folder
  /// starts in HOME when that is absolute. CALLER_GONE, asked now and then on the waiting
  /// thread, tells when the operation's caller has gone away.
  DialogBroker(app::Events& events, std::string home, std::function<bool()> callerGone = {})
      : events_(events), home_(std::move(home)), callerGone_(std::move(callerGone)) {}

  /// Announces the request and blocks until it is answered, its caller goes away or the broker
  /// closes; the chosen paths, empty when cancelled. Throws common::Error while another
  /// request waits.
  std::vector<std::string> Ask(const app::DialogRequest& request) override;

  /// Every pending request, oldest first, as the page receives them.
  nlohmann::json pending();

  /// Answers request ID with PATHS (empty = cancelled); false when no such request waits.
  bool answer(const std::string& id, std::vector<std::string> paths);

  /// Cancels every pending request; later ones are cancelled at once.
  void close();

private:
  struct Pending {
    nlohmann::json Request;
    std::optional<std::vector<std::string>> Paths;
    uint64_t Order = 0;
  };

  app::Events& events_;
  const std::string home_;
  std::function<bool()> callerGone_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  uint64_t next_ = 0;
  std::map<std::string, std::shared_ptr<Pending>> pending_;
};

/// The wire form of a dialog request: id, kind, title, filters, defaultName, defaultDirectory
/// (and defaultDirectoryBytes when it is not UTF-8, see wire.h), canCreateFolders and
/// shortcuts ([{"label", "path"}], with "bytes" for a path that is not UTF-8).
nlohmann::json dialogJSON(const std::string& id, const app::DialogRequest& request);

}  // namespace ondalux::shell::browser
