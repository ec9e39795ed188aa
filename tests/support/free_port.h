// Ports on 127.0.0.1 for servers a test starts.
#pragma once

#include <cstdint>

namespace fq::test {

// A socket listening on an ephemeral port of 127.0.0.1; fd is -1 when none
// could be had. The caller closes fd.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
};

Listener listenOnLoopback(int backlog);

// A port that was free a moment ago; 0 when none could be had.
uint16_t freePort();

}  // namespace fq::test
