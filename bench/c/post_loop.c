/* A small keep-alive load client: CONNS connections, each on a thread of its
 * own, POST a JSON-RPC ping to PATH one after the other until COUNT requests
 * are answered in all. Checks every answer's status and prints nothing but
 * failures.
 *   post_loop PORT PATH CONNS COUNT */
#define _GNU_SOURCE
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int port, per_conn;
static const char *path;

static int connect_to(void) {
  int fd = socket(AF_INET, SOCK_STREAM, 0), one = 1;
  struct sockaddr_in addr = {0};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
    perror("connect");
    exit(1);
  }
  return fd;
}

/* Reads one response whole; returns its status, or -1. */
static int read_reply(int fd, char *buf, size_t cap) {
  size_t have = 0;
  char *end = NULL;
  while (!(end = memmem(buf, have, "\r\n\r\n", 4))) {
    ssize_t n = recv(fd, buf + have, cap - have, 0);
    if (n <= 0) return -1;
    have += n;
  }
  size_t head = end + 4 - buf, length = 0;
  char *cl = memmem(buf, head, "Content-Length: ", 16);
  if (cl) length = strtoul(cl + 16, NULL, 10);
  while (have < head + length) {
    ssize_t n = recv(fd, buf + have, cap - have, 0);
    if (n <= 0) return -1;
    have += n;
  }
  return atoi(buf + 9);
}

static void *run(void *arg) {
  long tid = (long)arg;
  int fd = connect_to();
  char req[512], buf[65536];
  for (int i = 0; i < per_conn; i++) {
    char body[128];
    int blen = snprintf(body, sizeof body, "{\"jsonrpc\":\"2.0\",\"id\":%ld,\"method\":\"ping\"}",
                        tid * 1000000000L + i);
    int len = snprintf(req, sizeof req,
                       "POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                       "Content-Type: application/json\r\n"
                       "Accept: application/json, text/event-stream\r\n"
                       "Content-Length: %d\r\n\r\n%s",
                       path, port, blen, body);
    if (send(fd, req, len, MSG_NOSIGNAL) != len || read_reply(fd, buf, sizeof buf) != 200) {
      fprintf(stderr, "post_loop: request %d on %s failed\n", i, path);
      exit(1);
    }
  }
  close(fd);
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: post_loop PORT PATH CONNS COUNT\n");
    return 2;
  }
  port = atoi(argv[1]);
  path = argv[2];
  int conns = atoi(argv[3]);
  per_conn = atoi(argv[4]) / conns;
  pthread_t threads[256];
  for (long i = 0; i < conns && i < 256; i++) pthread_create(&threads[i], NULL, run, (void *)i);
  for (int i = 0; i < conns && i < 256; i++) pthread_join(threads[i], NULL);
  return 0;
}
