/*
 * ForEachItem hands item numbers out through one atomic counter to the caller and up to threads -
 * 1 helper threads, keeping the exception of the lowest failing item under a lock; TFirstFailure
 * applies the same lowest-item rule for callers that share items out themselves.
 */
#include "common/workers.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "common/interrupt.h"
#include "common/platform.h"

namespace dorv {

unsigned WorkThreads() { return std::min(CoreCount(), 2u); }

unsigned FileWorkThreads() {
  const unsigned threads = WorkThreads();
  if (threads < 2) return threads;
  const int others = OthersRunning();
  // A negative OthersRunning is taken as unknown and keeps both threads; with 4 cores and 3 others
  // running, the result is 1.
  return others >= 0 && static_cast<unsigned>(others) >= CoreCount() - 1 ? 1 : threads;
}

void ForEachItem(size_t count, unsigned threads, const std::function<void(size_t)>& job) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex lock;
  size_t failed_item = count;
  std::exception_ptr failure;
  auto work = [&] {
    for (;;) {
      if (failed.load() || Interrupted()) return;
      const size_t i = next.fetch_add(1);
      if (i >= count) return;
      try {
        job(i);
      } catch (...) {
        std::lock_guard<std::mutex> hold(lock);
        if (i < failed_item) {
          failed_item = i;
          failure = std::current_exception();
        }
        failed.store(true);
      }
    }
  };
  std::vector<std::thread> helpers;
  // Never more threads than items; with count 0 none start and the caller's loop returns at once.
  const size_t wanted = std::min<size_t>(threads, count);
  for (size_t t = 1; t < wanted; ++t) {
    // A thread the OS cannot start leaves its share to the others.
    try {
      helpers.emplace_back(work);
    } catch (const std::exception&) {
      break;
    }
  }
  work();
  for (std::thread& t : helpers) t.join();
  if (failure) std::rethrow_exception(failure);
}

void TFirstFailure::Note(int64_t item) {
  std::lock_guard<std::mutex> hold(lock_);
  if (item >= item_.load()) return;
  item_ = item;
  failure_ = std::current_exception();
}

void TFirstFailure::Rethrow() const {
  if (failure_) std::rethrow_exception(failure_);
}

}  // namespace dorv
