// Stands in for the program on the test bus: with --desktop-search-service it is the search
// service; started in any other way it is the application, and reports its arguments as one
// line to the pipe named by $ONDALUX_TEST_LAUNCHES.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/data_dir.h"
#include "common/file_descriptor.h"
#include "common/util.h"
#include "desktop/names.h"
#include "desktop/service.h"

int main(int argc, char** argv) {
  using namespace ondalux;
  if (argc == 2 && std::string(argv[1]) == desktop::kServiceSwitch) {
    try {
      desktop::Run(common::DataDir(common::Environment::current()));
      return 0;
    } catch (const std::exception& e) {
      common::printError(e.what());
      return 1;
    }
  }
  std::string line;
  for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
  if (argc == 1) line = "(none)";
  const char* pipe = std::getenv("ONDALUX_TEST_LAUNCHES");
  if (!pipe) return 2;
  common::FileDescriptor fd(::open(pipe, O_WRONLY | O_CLOEXEC));
  line += "\n";
  return fd.valid() && common::writeAll(fd.get(), line) == 0 ? 0 : 3;
}
