/* The physical limit for the benchmarks: a receiver that does nothing but
 * append what arrives to the current minute's file, opening and closing the
 * file for every read, with one thread per connection.
 *
 *   minrecv PORT DIRECTORY
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static const char *directory;

static void *serve(void *argument) {
  int fd = (int)(long)argument;
  enum { kBuffer = 409600 };
  char *buffer = malloc(kBuffer);
  char path[4096];
  for (;;) {
    ssize_t got = read(fd, buffer, kBuffer);
    if (got <= 0) break;
    time_t now = time(NULL);
    struct tm local;
    localtime_r(&now, &local);
    snprintf(path, sizeof path, "%s/%04d%02d%02d-%02d%02d.log", directory, local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
    int out = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      ssize_t written = write(out, buffer, (size_t)got);
      (void)written;
      close(out);
    }
  }
  close(fd);
  free(buffer);
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  directory = argv[2];
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in address = {0};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons((unsigned short)atoi(argv[1]));
  if (bind(listener, (struct sockaddr *)&address, sizeof address) != 0 || listen(listener, 4096) != 0) {
    perror("listen");
    return 1;
  }
  for (;;) {
    int fd = accept(listener, NULL, NULL);
    if (fd < 0) continue;
    pthread_t thread;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&thread, &attributes, serve, (void *)(long)fd) != 0) close(fd);
    pthread_attr_destroy(&attributes);
  }
}
