// POSIX body of the interrupt requests: SIGINT, SIGTERM and SIGHUP; SIGPIPE and SIGXFSZ are
// ignored.
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "common/interrupt.h"

namespace dorv {
namespace {

std::atomic<int> requests{0};
static_assert(std::atomic<int>::is_always_lock_free, "the flag is set inside a signal handler");

extern "C" void OnInterruptSignal(int) {
  if (requests.fetch_add(1) == 0) return;
  static const char kLine[] = "Interrupted again: stopped at once\n";
  ssize_t ignored = ::write(STDOUT_FILENO, kLine, sizeof kLine - 1);
  (void)ignored;
  ::_exit(1);
}

}  // namespace

void CatchInterrupts() {
  struct sigaction sa {};
  sa.sa_handler = OnInterruptSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  // A closed pipe on the console and a file-size limit end nothing by themselves: the write
  // that meets them fails, and is reported as any failed write.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}

bool Interrupted() { return requests.load(std::memory_order_relaxed) > 0; }

void SetInterrupted(bool on) { requests.store(on ? 1 : 0); }

}  // namespace dorv
