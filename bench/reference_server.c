/* The loopback ceiling for /health: a minimal HTTP/1.0 server whose reused
 * threads accept on one listening socket, read a request head and write a
 * fixed answer of the status record's size, closing every connection. */
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int listen_fd;
static char answer[2048];
static size_t answer_len;

static void* worker(void* arg) {
  (void)arg;
  char buf[8192];
  for (;;) {
    int fd = accept(listen_fd, NULL, NULL);
    if (fd < 0) continue;
    size_t got = 0;
    while (got < sizeof buf - 1) {
      ssize_t n = read(fd, buf + got, sizeof buf - 1 - got);
      if (n <= 0) break;
      got += (size_t)n;
      buf[got] = 0;
      if (strstr(buf, "\r\n\r\n")) break;
    }
    ssize_t w = write(fd, answer, answer_len);
    (void)w;
    close(fd);
  }
  return NULL;
}

int main(int argc, char** argv) {
  int port = argc > 1 ? atoi(argv[1]) : 48732;
  int threads = argc > 2 ? atoi(argv[2]) : 16;
  const char* body =
      "{\"ok\":true,\"service\":\"vorn-agent\",\"state\":\"running\",\"version\":\"0.1.40-backup-"
      "audit-fix\",\"host\":\"127.0.0.1\",\"port\":48731,\"local_api\":\"http://127.0.0.1:48731\","
      "\"platform\":\"Linux 6.1.0 #1 SMP PREEMPT_DYNAMIC Debian 6.1.0 "
      "x86_64\",\"system\":\"Linux\","
      "\"python\":\"12.2.0\",\"pid\":1234,\"cwd\":\"/work/main\",\"uptime_seconds\":12,"
      "\"capabilities\":[\"wb_preflight\",\"wb_audit\",\"spruthub_discovery\",\"spruthub_audit\","
      "\"spruthub_structure\",\"spruthub_preview\",\"wb_backup\",\"connect_existing\","
      "\"install_new\",\"replace_after_backup\",\"remove_gateway\",\"local_dashboard\"],\"logs\":[]"
      "}";
  answer_len =
      (size_t)snprintf(answer, sizeof answer,
                       "HTTP/1.0 200 OK\r\nServer: ref\r\nDate: Sun, 20 Dec 2026 20:00:00 GMT\r\n"
                       "Content-Type: application/json; charset=utf-8\r\n"
                       "Content-Length: %zu\r\n\r\n%s",
                       strlen(body), body);
  listen_fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr = {0};
  addr.sin_family = AF_INET;
  addr.sin_port = htons((unsigned short)port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_fd, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(listen_fd, 1024) != 0) {
    perror("bind");
    return 1;
  }
  for (int i = 1; i < threads; ++i) {
    pthread_t t;
    pthread_create(&t, NULL, worker, NULL);
  }
  worker(NULL);
  return 0;
}
