#pragma once
// Splitting one large piece of work (a resize, a file read, page faults) into shares on a few
// threads.

#include <cstddef>
#include <functional>

namespace ondalux::media {

/// How many shares TOTAL units of work are worth when each share should hold at least PER
/// units: from 1 up to the machine's cores, at most 16.
unsigned shareCount(double total, double per);

/// Runs WORK(0) .. WORK(COUNT - 1): share 0 on the calling thread, the others on threads of
/// their own (or on the calling thread when none can be started). Returns when every share has
/// finished, rethrowing the first failure of a share.
void runShares(unsigned count, const std::function<void(unsigned share)>& work);

}  // namespace ondalux::media
