#pragma once
// Starting other programs (xdg-open, xdg-user-dir, tesseract) and waiting for them, or starting
// one that outlives the call (the window opened from desktop search).

#include <cstddef>
#include <string>
#include <vector>

#include "common/context.h"

namespace ondalux::common {

/// One program to run.
struct Command {
  std::string Program;            // a name searched on PATH, or a path containing "/"
  std::vector<std::string> Args;  // the arguments after the program's name
  /// Keep the program's standard output; otherwise it goes to /dev/null.
  bool CaptureOutput = false;
  /// Bytes of output kept at most; whatever arrives beyond is read and dropped.
  size_t OutputLimit = 1 << 20;
  /// Bytes the program reads as its standard input; empty: /dev/null.
  std::string Input{};
  /// NAME=VALUE entries set for the program on top of our environment.
  std::vector<std::string> Environment{};
};

/// How a program ended.
struct ProcessResult {
  int ExitStatus = 0;  // when it exited
  int Signal = 0;      // the signal that ended it; 0 when it exited
  std::string Output;  // captured standard output, at most the limit
  bool OutputTruncated = false;

  bool succeeded() const { return Signal == 0 && ExitStatus == 0; }
  /// "exit status N" or "signal N".
  std::string describe() const;
};

/// Runs programs; tests substitute one that answers from a script.
class ProcessStarter {
public:
  virtual ~ProcessStarter() = default;
  /// Runs COMMAND and waits until it has exited. The program gets /dev/null as standard input
  /// and error (and output unless captured) and none of our other descriptors. Throws
  /// common::Error "start PROGRAM: REASON" when it cannot be started, and common::Cancelled
  /// when CTX is cancelled or its deadline passes first, after killing and reaping it.
  /// Children the program leaves behind are not waited for.
  virtual ProcessResult Run(const Context& ctx, const Command& command) = 0;
  /// Starts COMMAND detached and returns at once: the program runs in a session of its own
  /// with every signal at its default, standard input on /dev/null, our standard output and
  /// error (what it reports reaches our log) and none of our other descriptors; CaptureOutput
  /// and Input are not used. A thread of its own reaps it when it exits, however long it runs,
  /// so it leaves no zombie. Throws common::Error "start PROGRAM: REASON" when it cannot be
  /// started.
  virtual void Start(const Command& command) = 0;
};

/// Real processes of the operating system.
ProcessStarter& systemProcesses();

}  // namespace ondalux::common
