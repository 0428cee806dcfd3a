/*
 * Spreads work over threads and carries exceptions back to the thread that waits. Failures are
 * stored where they occur and rethrown only after a join, because one escaping a thread would end
 * the program.
 */
#include "media/parallel.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace ondalux::media {

unsigned shareCount(double total, double per) {
  // hardware_concurrency may return 0 when the count is unknown.
  const unsigned cores = std::max(1u, std::min(std::thread::hardware_concurrency(), 16u));
  const double wanted = per > 0 ? total / per : 1.0;
  // The cast rounds down, keeping shares at least PER large: 20 units at 8 each give 2.5, so 2
  // shares.
  return static_cast<unsigned>(std::clamp(wanted, 1.0, static_cast<double>(cores)));
}

void runShares(unsigned count, const std::function<void(unsigned share)>& work) {
  if (count <= 1) {
    work(0);
    return;
  }
  // One slot per share, so no lock is needed.
  std::vector<std::exception_ptr> errors(count);
  auto guarded = [&](unsigned i) {
    try {
      work(i);
    } catch (...) {
      errors[i] = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < count; i++) {
    try {
      pool.emplace_back(guarded, i);
    } catch (const std::system_error&) {
      guarded(i);  // no thread to be had: this share runs here
    }
  }
  guarded(0);
  for (auto& t : pool) t.join();
  for (auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

Background::Background(std::function<void()> work) : work_(std::move(work)) {
  try {
    // The thread uses this object's members, so the destructor has to wait for it.
    thread_ = std::thread([this] {
      try {
        work_();
      } catch (...) {
        failure_ = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    // started() tells the caller to do without.
  }
}

Background::~Background() {
  if (thread_.joinable()) thread_.join();
}

void Background::join() {
  thread_.join();
  if (failure_) std::rethrow_exception(failure_);
}

}  // namespace ondalux::media
