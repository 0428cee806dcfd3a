#pragma once
// The service's library for the benchmarks that drive its operations: no one answers its dialogs
// or hears its events. Apart from bench_util.h, which benchmarks without the app library include.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "app/library.h"
#include "common/environment.h"

namespace ondalux::bench {

struct NoDialogs : app::Dialogs {
  std::vector<std::string> Ask(const app::DialogRequest&) override { return {}; }
};

struct NoEvents : app::Events {
  void Emit(const std::string&, const nlohmann::json&) override {}
};

/// The library over the data folder WORK, started as the service starts it.
struct StartedLibrary {
  explicit StartedLibrary(const std::string& work) : lib(dialogs, events, work, common::Environment::current()) {
    lib.ServiceStartup();
  }

  NoDialogs dialogs;
  NoEvents events;
  app::Library lib;
};

}  // namespace ondalux::bench
