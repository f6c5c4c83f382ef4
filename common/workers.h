// Work spread over the processor's cores: a list of items taken in order by a few threads.
#pragma once

#include <cstddef>
#include <functional>

namespace dorv {

// How many threads file work and compression use here: the cores this process may run on,
// at most 2 (one core: everything runs on the calling thread).
unsigned WorkThreads();

// Runs job(i) for every i from 0 to count - 1 on up to `threads` threads, the caller's among
// them, each taking the next item in ascending order. No new item is taken once Interrupted()
// holds or a job has thrown; when all threads are done, the exception of the lowest item that
// threw is rethrown. Jobs that run at the same time must write different files, or different
// ranges of one file.
void ForEachItem(size_t count, unsigned threads, const std::function<void(size_t)>& job);

}  // namespace dorv
