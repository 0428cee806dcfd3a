#pragma once
// Splitting one large piece of work (a resize, a file read, page faults) into shares on a few
// threads.

#include <cstddef>
#include <exception>
#include <functional>
#include <thread>

namespace ondalux::media {

/// How many shares TOTAL units of work are worth when each share should hold at least PER
/// units: from 1 up to the machine's cores, at most 16.
unsigned shareCount(double total, double per);

/// Runs WORK(0) .. WORK(COUNT - 1): share 0 on the calling thread, the others on threads of
/// their own (or on the calling thread when none can be started). Returns when every share has
/// finished, rethrowing the first failure of a share.
void runShares(unsigned count, const std::function<void(unsigned share)>& work);

/// One piece of work on a thread of its own, alongside the caller's.
class Background {
public:
  /// Starts WORK; when no thread can be had, started() is false and WORK never runs.
  explicit Background(std::function<void()> work);
  /// Waits for the work (its failure, if join() was not called, is dropped).
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  bool started() const { return thread_.joinable(); }
  /// Waits for the work to end and rethrows its failure. Only once, and only when started().
  void join();

private:
  std::function<void()> work_;
  std::exception_ptr failure_;
  std::thread thread_;
};

}  // namespace ondalux::media
