// The process's signals: SIGPIPE ignored so that a closed pipe is a write
// error, and SIGINT, SIGTERM and SIGHUP turned into a stop of the running
// steps, after which the process ends by the same signal.
#include <errno.h>
#include <signal.h>

#include "cmd/helpers.h"
#include "runner/runner.h"

namespace fq::cmd {

namespace {

void onStopSignal(int sig) {
  int saved = errno;
  runner::Stop(sig);
  errno = saved;
}

}  // namespace

void setUpSignals() {
  signal(SIGPIPE, SIG_IGN);
  // Without the wake-up descriptor a stop could not reach a waiting step, so
  // the signals keep their default effect.
  if (!runner::InitStop()) {
    return;
  }
  struct sigaction sa = {};
  sa.sa_handler = onStopSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old;
    // A signal ignored by whoever started us (nohup, a background job)
    // stays ignored.
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
      sigaction(sig, &sa, nullptr);
    }
  }
}

void endByStopSignal() {
  int sig = runner::StopSignal();
  if (sig == 0) {
    return;
  }
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
}

}  // namespace fq::cmd
