/* Per-step floor: spawn `sh -c CMD` N times in a row from C, standard input
 * from /dev/null, both outputs captured through pipes and drained with poll. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

/* Times process creation together with pipe capture, one child after another. main stops at the
   first step whose result is nonzero, and run_once yields the child's wait status or -1 when a
   pipe or the spawn fails. */
extern char** environ;

static int run_once(const char* cmd) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
    return -1;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  char* args[] = {"sh", "-c", (char*)cmd, NULL};
  pid_t pid;
  int rc = posix_spawnp(&pid, "sh", &fa, NULL, args, environ);
  posix_spawn_file_actions_destroy(&fa);
  /* The parent must drop its write ends, or the reads below would never see end of file. */
  close(out[1]);
  close(err[1]);
  if (rc) {
    return -1;
  }
  struct pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  char buf[65536];
  /* Draining comes before waitpid, since a child blocked on a full pipe would never exit. */
  for (int open_fds = 2; open_fds > 0;) {
    poll(p, 2, -1);
    for (int k = 0; k < 2; k++) {
      if (p[k].fd >= 0 && p[k].revents) {
        if (read(p[k].fd, buf, sizeof buf) <= 0) {
          close(p[k].fd);
          /* poll skips negative descriptors, so the other pipe can still be waited on alone. */
          p[k].fd = -1;
          open_fds--;
        }
      }
    }
  }
  int st;
  waitpid(pid, &st, 0);
  /* The raw wait status: an exit code of 1 reads as 256 here. */
  return st;
}

int main(int argc, char** argv) {
  int n = argc > 1 ? atoi(argv[1]) : 100;
  const char* cmd = argc > 2 ? argv[2] : "true";
  for (int i = 0; i < n; i++) {
    if (run_once(cmd) != 0) {
      fprintf(stderr, "spawnloop: step %d failed\n", i);
      return 1;
    }
  }
  return 0;
}
