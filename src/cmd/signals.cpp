// The process's signals: SIGPIPE ignored so that a closed pipe is a write
// error, and SIGINT, SIGTERM, SIGQUIT and SIGHUP ending the process, at once
// or, while a run executes, after a stop of its steps.
#include <errno.h>
#include <signal.h>

#include "cmd/helpers.h"
#include "engine/engine.h"
#include "runner/runner.h"

namespace fq::cmd {

namespace {

// With no run to stop, nothing is lost by ending now: the signal, blocked
// while this handler runs, ends the process as soon as it returns.
void onStopSignal(int sig) {
  int saved = errno;
  if (!engine::RunsUnderWay()) {
    signal(sig, SIG_DFL);
    raise(sig);
  } else {
    runner::Stop(sig);
  }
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
  // No SA_RESTART: a call blocked when a stop comes returns EINTR.
  sa.sa_flags = 0;
  sigfillset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) {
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
