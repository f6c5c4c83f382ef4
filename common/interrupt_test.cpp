/*
 * Checks that SetInterrupted sets and clears the flag, and, on POSIX, that a first SIGINT or
 * SIGTERM only sets it.
 */
#include "common/interrupt.h"

#include <gtest/gtest.h>

#include <csignal>

namespace dorv {
namespace {

TEST(Interrupt, FlagIsSetByARequestAndClearedForTests) {
  SetInterrupted(false);
  EXPECT_FALSE(Interrupted());
  SetInterrupted(true);
  EXPECT_TRUE(Interrupted());
  SetInterrupted(false);
  EXPECT_FALSE(Interrupted());
#ifndef _WIN32
  CatchInterrupts();
  std::raise(SIGINT);  // the first request only sets the flag
  EXPECT_TRUE(Interrupted());
  SetInterrupted(false);
  std::raise(SIGTERM);
  EXPECT_TRUE(Interrupted());
  SetInterrupted(false);
  // Puts the default handlers back so that later tests in this process keep the usual signal
  // behaviour.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGHUP, SIG_DFL);
#endif
}

}  // namespace
}  // namespace dorv
