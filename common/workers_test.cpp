/*
 * Tests of ForEachItem: each item runs exactly once for 1 to 3 threads and none runs for zero
 * items, the lowest item that throws wins and stops further work, and an interrupt stops new
 * items.
 */
#include "common/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/interrupt.h"

namespace dorv {
namespace {

TEST(Workers, EveryItemRunsOnceWhateverTheThreadCount) {
  for (unsigned threads : {1u, 2u, 3u}) {
    SCOPED_TRACE(threads);
    std::vector<std::atomic<int>> runs(1000);
    ForEachItem(runs.size(), threads, [&](size_t i) { ++runs[i]; });
    for (size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(1, runs[i].load()) << i;
  }
  ForEachItem(0, 2, [](size_t) { FAIL() << "no item to run"; });
}

TEST(Workers, TheLowestItemThatThrowsIsReportedAndNoNewItemStarts) {
  for (unsigned threads : {1u, 2u}) {
    SCOPED_TRACE(threads);
    std::atomic<size_t> highest{0};
    try {
      ForEachItem(10000, threads, [&](size_t i) {
        size_t seen = highest.load();
        // Raises highest to i unless a larger item was already seen; compare_exchange_weak reloads
        // seen when it fails.
        while (i > seen && !highest.compare_exchange_weak(seen, i)) {
        }
        if (i == 3 || i == 4) throw std::runtime_error(std::to_string(i));
      });
      FAIL() << "nothing thrown";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ("3", e.what());
    }
    EXPECT_LT(highest.load(), 100u);  // the work stopped soon after the failures
  }
}

TEST(Workers, AnInterruptStopsTheWorkBeforeTheNextItem) {
  std::atomic<size_t> ran{0};
  ForEachItem(1000, 2, [&](size_t i) {
    ++ran;
    if (i == 10) SetInterrupted(true);
  });
  SetInterrupted(false);
  // Items are taken in ascending order, so item 10 running means items 0 to 9 ran too; the other
  // thread may take a few more before it sees the flag.
  EXPECT_GE(ran.load(), 11u);
  EXPECT_LT(ran.load(), 20u);
}

}  // namespace
}  // namespace dorv
