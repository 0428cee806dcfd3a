// ondaluxctl: the catalog's statistics and categories as JSON for scripts, and the restore of a
// catalog backup. It shares only the catalog code with the desktop program.

#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "catalog/store.h"
#include "common/context.h"
#include "common/data_dir.h"
#include "common/error.h"
#include "common/util.h"

namespace {

using ondalux::common::Error;

constexpr const char* kUsage = "usage: ondaluxctl (stats|categories) --json | restore-backup <file>";

// The same text the desktop program's shells send for a value.
void print(const nlohmann::ordered_json& value) {
  // The indent of -1 keeps the JSON on one line, and the replace handler keeps dump from throwing
  // on a string that is not UTF-8.
  std::string text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  // The output is buffered, so a write error may show only at the flush.
  if (std::fflush(stdout) != 0) throw Error("write standard output failed");
}

int run(int argc, char** argv) {
  // argc counts the program's name, so a command takes exactly one argument: the file for
  // restore-backup, --json for the others.
  if (argc != 3) throw Error(kUsage);
  std::string command = argv[1];
  std::string argument = argv[2];
  std::string dir = ondalux::common::DataDir(ondalux::common::Environment::current());
  ondalux::common::Context ctx;

  if (command == "restore-backup") {
    std::string snapshot;
    try {
      snapshot = ondalux::catalog::RestoreBackup(ctx, dir, argument);
    } catch (const ondalux::catalog::RestoreError& e) {
      // main prints nothing but what(), so the snapshot has to become part of the message or the
      // user would not learn of it.
      throw Error(std::string(e.what()) + " (current catalog snapshot: " + e.snapshot() + ")");
    }
    std::string line = snapshot + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
  }
  if (argument != "--json") throw Error("use --json with stats or categories");

  ondalux::catalog::requireCatalog(dir);
  auto store = ondalux::catalog::Store::connect(dir, true);
  nlohmann::ordered_json result;
  try {
    if (command == "stats") {
      result = store->Stats(ctx);
    } else if (command == "categories") {
      result = store->Categories(ctx);
    } else {
      // The command is checked with the store already open, so this error also leaves through the
      // catch that closes it.
      throw Error("unknown subcommand");
    }
  } catch (...) {
    store->Close();
    throw;
  }
  // The result is complete by now, so the catalog is not held open while the output is written.
  store->Close();
  print(result);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    ondalux::common::printError(e.what());
    return 1;
  }
}
