// Asks the kernel for an ephemeral port on 127.0.0.1.
#include "support/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fq::test {

// Binds a TCP socket to port 0 on loopback so that the kernel picks the port, then reads the
// choice back with getsockname; freePort closes that socket and keeps the number.
Listener listenOnLoopback(int backlog) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // When socket itself failed there is no descriptor to close.
    if (fd >= 0) {
      close(fd);
    }
    return {};
  }
  return {fd, ntohs(addr.sin_port)};
}

uint16_t freePort() {
  Listener probe = listenOnLoopback(1);
  if (probe.fd >= 0) {
    close(probe.fd);
  }
  return probe.port;
}

}  // namespace fq::test
