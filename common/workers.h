// Work spread over the processor's cores: a list of items taken in order by a few threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>

namespace dorv {

// How many threads file work and compression use here: the cores this process may run on,
// at most 2 (one core: everything runs on the calling thread).
unsigned WorkThreads();
// The same for work that creates and fills many files (unpacking, building an archive,
// extracting): one thread where the other cores are busy at this moment, as a second thread
// there only waits on the file system for the first.
unsigned FileWorkThreads();

// Runs job(i) for every i from 0 to count - 1 on up to `threads` threads, the caller's among
// them, each taking the next item in ascending order. No new item is taken once Interrupted()
// holds or a job has thrown; when all threads are done, the exception of the lowest item that
// threw is rethrown. Jobs that run at the same time must write different files, or different
// ranges of one file.
void ForEachItem(size_t count, unsigned threads, const std::function<void(size_t)>& job);

// The failure of the lowest item among those that failed, for jobs that share items out
// themselves and so must not throw out of ForEachItem. Safe to use from several threads.
class TFirstFailure {
 public:
  // Keeps the exception being handled when `item` is lower than every item noted before.
  void Note(int64_t item);
  // The lowest item noted; INT64_MAX when none.
  int64_t Item() const { return item_.load(); }
  // Throws the kept exception, if any.
  void Rethrow() const;

 private:
  std::mutex lock_;
  std::atomic<int64_t> item_{INT64_MAX};
  std::exception_ptr failure_;
};

}  // namespace dorv
