/* Load generator for the benchmarks.
 *
 *   loadgen bulk  HOST PORT CLIENTS BYTES_PER_CLIENT [WRITE_BYTES]
 *       CLIENTS connections in parallel, each sending BYTES_PER_CLIENT bytes
 *       of ~200-byte RFC 5424 lines in writes of WRITE_BYTES (64 KiB when
 *       not given).
 *   loadgen lines HOST PORT COUNT
 *       one connection with TCP_NODELAY writing COUNT lines, one write each.
 *   loadgen idle  HOST PORT COUNT
 *       COUNT connections that each send one line and stay open until
 *       standard input closes.
 *   bulk-tls and idle-tls: the same over TLS (TLS 1.3 where the peer has it;
 *       the receiver's certificate is not checked: a benchmark client).
 *
 * Prints "start <ns>" (CLOCK_REALTIME) just before the first byte is sent
 * and "sent <bytes>" when every byte has been handed to the kernel.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static const char* host;
static const char* port;
static SSL_CTX* tls; /* set: every connection is TLS */

/* A connection: its socket, and its TLS session when tls is set. */
struct conn {
  int fd;
  SSL* ssl;
};

static int connect_to_service(void) {
  struct addrinfo hints = {0}, *found = NULL;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  if (getaddrinfo(host, port, &hints, &found) != 0) return -1;
  int fd = socket(found->ai_family, SOCK_STREAM, 0);
  if (fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  return fd;
}

static struct conn open_conn(void) {
  struct conn c = {connect_to_service(), NULL};
  if (c.fd < 0 || tls == NULL) return c;
  c.ssl = SSL_new(tls);
  SSL_set_fd(c.ssl, c.fd);
  if (SSL_connect(c.ssl) != 1) {
    ERR_print_errors_fp(stderr);
    SSL_free(c.ssl);
    close(c.fd);
    c.fd = -1;
    c.ssl = NULL;
  }
  return c;
}

static void close_conn(struct conn c) {
  if (c.ssl != NULL) {
    SSL_shutdown(c.ssl);
    SSL_free(c.ssl);
  }
  close(c.fd);
}

static int send_all(struct conn c, const char* data, size_t size) {
  while (size > 0) {
    ssize_t sent =
        c.ssl != NULL ? SSL_write(c.ssl, data, (int)size) : send(c.fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return -1;
    data += sent;
    size -= (size_t)sent;
  }
  return 0;
}

static uint64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

/* Fills the buffer with whole ~200-byte lines; returns the bytes used. */
static size_t fill_lines(char* buffer, size_t size, unsigned client) {
  size_t used = 0;
  unsigned sequence = 0;
  char line[256];
  for (;;) {
    int length = snprintf(line, sizeof line,
                          "<14>1 2024-05-01T12:00:00.000+00:00 host%02u app 4242 ID47 - "
                          "client %u message %08u lorem ipsum dolor sit amet, consectetur "
                          "adipiscing elit, sed do eiusmod tempor incididunt ut labore\n",
                          client, client, sequence++);
    if (used + (size_t)length > size) return used;
    memcpy(buffer + used, line, (size_t)length);
    used += (size_t)length;
  }
}

struct bulk_job {
  unsigned client;
  size_t bytes;
  size_t write_bytes;
  struct conn conn;
  pthread_barrier_t* ready;
};

static void* bulk_client(void* argument) {
  struct bulk_job* job = argument;
  char* block = malloc(job->write_bytes);
  size_t block_size = fill_lines(block, job->write_bytes, job->client);
  pthread_barrier_wait(job->ready);
  size_t left = job->bytes;
  while (left > 0) {
    size_t n = left < block_size ? left : block_size;
    if (send_all(job->conn, block, n) != 0) break;
    left -= n;
  }
  close_conn(job->conn);
  free(block);
  return NULL;
}

static int run_bulk(unsigned clients, size_t bytes, size_t write_bytes) {
  pthread_t threads[256];
  struct bulk_job jobs[256];
  pthread_barrier_t ready;
  if (clients > 256) return 2;
  pthread_barrier_init(&ready, NULL, clients + 1);
  for (unsigned i = 0; i < clients; ++i) {
    jobs[i] = (struct bulk_job){i, bytes, write_bytes, open_conn(), &ready};
    if (jobs[i].conn.fd < 0) {
      perror("connect");
      return 1;
    }
  }
  for (unsigned i = 0; i < clients; ++i) pthread_create(&threads[i], NULL, bulk_client, &jobs[i]);
  uint64_t start = now_ns();
  pthread_barrier_wait(&ready);
  for (unsigned i = 0; i < clients; ++i) pthread_join(threads[i], NULL);
  printf("start %llu\nsent %zu\n", (unsigned long long)start, bytes * clients);
  return 0;
}

static int run_lines(unsigned count) {
  struct conn c = open_conn();
  if (c.fd < 0) return 1;
  int on = 1;
  setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  char line[256];
  size_t total = 0;
  uint64_t start = now_ns();
  for (unsigned i = 0; i < count; ++i) {
    int length =
        snprintf(line, sizeof line,
                 "<14>1 2024-05-01T12:00:00.000+00:00 host app 4242 ID47 - line %08u\n", i);
    if (send_all(c, line, (size_t)length) != 0) return 1;
    total += (size_t)length;
  }
  close_conn(c);
  printf("start %llu\nsent %zu\n", (unsigned long long)start, total);
  return 0;
}

static int run_idle(unsigned count) {
  struct conn* conns = calloc(count, sizeof *conns);
  static const char kLine[] = "<14>1 2024-05-01T12:00:00.000+00:00 host app 1 - - idle\n";
  for (unsigned i = 0; i < count; ++i) {
    conns[i] = open_conn();
    if (conns[i].fd < 0 || send_all(conns[i], kLine, sizeof kLine - 1) != 0) {
      perror("connect");
      return 1;
    }
  }
  printf("open %u\n", count);
  fflush(stdout);
  char ignored[16];
  while (read(STDIN_FILENO, ignored, sizeof ignored) > 0) {
  }
  for (unsigned i = 0; i < count; ++i) close_conn(conns[i]);
  free(conns);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: loadgen bulk|lines|idle HOST PORT ...\n");
    return 2;
  }
  host = argv[2];
  port = argv[3];
  char mode[16];
  snprintf(mode, sizeof mode, "%s", argv[1]);
  char* suffix = strstr(mode, "-tls");
  if (suffix != NULL && suffix[4] == '\0') {
    *suffix = '\0';
    tls = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(tls, SSL_VERIFY_NONE, NULL);
  }
  if (strcmp(mode, "bulk") == 0 && (argc == 6 || argc == 7)) {
    size_t write_bytes = argc == 7 ? (size_t)strtoull(argv[6], NULL, 10) : 64 * 1024;
    if (write_bytes < 256) return 2;
    return run_bulk((unsigned)atoi(argv[4]), (size_t)strtoull(argv[5], NULL, 10), write_bytes);
  }
  if (strcmp(mode, "lines") == 0) return run_lines((unsigned)atoi(argv[4]));
  if (strcmp(mode, "idle") == 0) return run_idle((unsigned)atoi(argv[4]));
  fprintf(stderr, "unknown mode %s\n", argv[1]);
  return 2;
}
