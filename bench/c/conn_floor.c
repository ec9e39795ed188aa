/* The floor of a tool server that serves each connection on a thread of its
 * own: one recv and one send of a fixed 200 answer per request, no parsing.
 *   conn_floor PORT      (listens on 127.0.0.1) */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static const char kReply[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
    "Date: Wed, 16 Dec 2026 12:00:00 GMT\r\nContent-Length: 36\r\n\r\n"
    "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}";

static void *serve(void *arg) {
  int fd = (int)(long)arg, one = 1;
  char buf[65536];
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  while (recv(fd, buf, sizeof buf, 0) > 0 &&
         send(fd, kReply, sizeof kReply - 1, MSG_NOSIGNAL) > 0) {
  }
  close(fd);
  return NULL;
}

int main(int argc, char **argv) {
  int one = 1, s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = {.sin_family = AF_INET,
                             .sin_port = htons(argc > 1 ? atoi(argv[1]) : 19102),
                             .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(s, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(s, 128) != 0) {
    perror("conn_floor");
    return 1;
  }
  for (;;) {
    pthread_t t;
    int fd = accept(s, NULL, NULL);
    if (fd >= 0 && pthread_create(&t, NULL, serve, (void *)(long)fd) == 0) {
      pthread_detach(t);
    } else if (fd >= 0) {
      close(fd);
    }
  }
}
