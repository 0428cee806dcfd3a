#pragma once
// A started Library on a fresh data directory, with dialogs answered from a script.

#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/categorize_session.h"
#include "app/export_session.h"
#include "app/job_hooks.h"
#include "app/library.h"
#include "app/model_session.h"
#include "app/model_system.h"
#include "app/review_session.h"
#include "app/search_session.h"
#include "app/shell.h"
#include "catalog/store.h"
#include "library/runner.h"
#include "test_util.h"

namespace ondalux::testing {

/// Answers each dialog with the next scripted answer and records what was asked.
class ScriptedDialogs : public app::Dialogs {
public:
  std::vector<std::string> Ask(const app::DialogRequest& request) override {
    std::lock_guard lock(mu);
    asked.push_back(request);
    if (answers.empty()) return {};
    auto a = std::move(answers.front());
    answers.pop_front();
    return a;
  }
  std::mutex mu;
  std::deque<std::vector<std::string>> answers;
  std::vector<app::DialogRequest> asked;
};

class RecordedEvents : public app::Events {
public:
  void Emit(const std::string& name, const nlohmann::json& datum) override {
    std::lock_guard lock(mu);
    events.emplace_back(name, datum);
  }
  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::json>> events;
};

/// A Library on a fresh data directory; start-up is left to the test.
class LibraryFixture {
public:
  explicit LibraryFixture(common::ProcessStarter& processes = common::systemProcesses(),
                          common::Environment environment = common::Environment::current())
      : lib(dialogs, events, data.path(), std::move(environment), processes) {}
  ~LibraryFixture() { lib.ServiceShutdown(); }

  TempDir data;
  TempDir files;
  ScriptedDialogs dialogs;
  RecordedEvents events;
  app::Library lib;
};

}  // namespace ondalux::testing
