// Writes the names of the operations the service registers, with the wire types of every
// operation, as a TypeScript module, so that the page's client is type-checked against the
// real table. The file is rewritten only when its text changes, which keeps the web interface
// from being rebuilt for nothing.
//
//   ondalux_list_operations OUTPUT.ts

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "app/library.h"
#include "app/operation_types.h"

namespace {

// Registering the operations needs neither dialogs nor events; nothing here calls one.
class NoDialogs : public ondalux::app::Dialogs {
public:
  std::vector<std::string> Ask(const ondalux::app::DialogRequest&) override { return {}; }
};

class NoEvents : public ondalux::app::Events {
public:
  void Emit(const std::string&, const nlohmann::json&) override {}
};

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: ondalux_list_operations OUTPUT.ts\n";
    return 2;
  }
  const std::string path = argv[1];
  NoDialogs dialogs;
  NoEvents events;
  std::string text;
  {
    // Never started: only the registered operations are read.
    ondalux::app::Library lib(dialogs, events, "", {});
    text = ondalux::app::typeScriptModule(lib.operations().names());
  }
  if (readAll(path) == text) return 0;

  // Write beside the target and rename, so a reader never sees half a file.
  const std::string partial = path + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
      std::cerr << "ondalux_list_operations: cannot write " << partial << "\n";
      return 1;
    }
  }
  if (std::rename(partial.c_str(), path.c_str()) != 0) {
    std::cerr << "ondalux_list_operations: cannot replace " << path << "\n";
    std::remove(partial.c_str());
    return 1;
  }
  return 0;
}
