/* The physical limit for the benchmarks: a receiver that does nothing but
 * append what arrives to the current minute's file, opening and closing the
 * file for every read, with one thread per connection. Given a certificate
 * and its key, it speaks TLS (OpenSSL's defaults, TLS 1.2 and 1.3): as the
 * service does, one read gathers into the same 409,600-byte buffer every
 * record that has already arrived (an SSL_read, then more while OpenSSL or
 * the socket holds bytes), and is stored as one chunk, as each read() is in
 * clear text; no session tickets or cache, as in the service. Nothing else:
 * no logging, no counting, no limits.
 *
 *   minrecv PORT DIRECTORY [CERTIFICATE KEY]
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static const char* directory;
static SSL_CTX* tls; /* set: every connection is TLS */

static void append(const char* buffer, size_t size) {
  char path[4096];
  time_t now = time(NULL);
  struct tm local;
  localtime_r(&now, &local);
  snprintf(path, sizeof path, "%s/%04d%02d%02d-%02d%02d.log", directory, local.tm_year + 1900,
           local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
  int out = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (out >= 0) {
    ssize_t written = write(out, buffer, size);
    (void)written;
    close(out);
  }
}

/* Whether the socket has bytes to read now. */
static int readable(int fd) {
  struct pollfd ask = {fd, POLLIN, 0};
  return poll(&ask, 1, 0) == 1 && (ask.revents & POLLIN) != 0;
}

/* One read over TLS: what has arrived, up to the buffer's size. */
static int read_tls(SSL* session, int fd, char* buffer, int size) {
  int got = SSL_read(session, buffer, size);
  if (got <= 0) return got;
  while (got < size && (SSL_pending(session) > 0 || readable(fd))) {
    int more = SSL_read(session, buffer + got, size - got);
    if (more <= 0) break;
    got += more;
  }
  return got;
}

static void* serve(void* argument) {
  int fd = (int)(long)argument;
  enum { kBuffer = 409600 };
  char* buffer = malloc(kBuffer);
  SSL* session = NULL;
  if (tls != NULL) {
    session = SSL_new(tls);
    SSL_set_fd(session, fd);
    if (SSL_accept(session) != 1) goto done;
  }
  for (;;) {
    int got = session != NULL ? read_tls(session, fd, buffer, kBuffer) : (int)read(fd, buffer, kBuffer);
    if (got <= 0) break;
    append(buffer, (size_t)got);
  }
done:
  SSL_free(session);
  close(fd);
  free(buffer);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) return 2;
  directory = argv[2];
  if (argc == 5) {
    tls = SSL_CTX_new(TLS_server_method());
    if (tls == NULL || SSL_CTX_use_certificate_chain_file(tls, argv[3]) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls, argv[4], SSL_FILETYPE_PEM) != 1) {
      fprintf(stderr, "minrecv: cannot load %s and %s\n", argv[3], argv[4]);
      return 1;
    }
    /* No session tickets: a client that never reads them (a log sender
     * reads nothing) would close with them unread, and the reset that
     * follows would discard what it sent last. The service sends none
     * either. */
    SSL_CTX_set_num_tickets(tls, 0);
    SSL_CTX_set_session_cache_mode(tls, SSL_SESS_CACHE_OFF);
  }
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in address = {0};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons((unsigned short)atoi(argv[1]));
  if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
      listen(listener, 4096) != 0) {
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
    if (pthread_create(&thread, &attributes, serve, (void*)(long)fd) != 0) close(fd);
    pthread_attr_destroy(&attributes);
  }
}
