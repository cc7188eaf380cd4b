/* How a native host starts kx-ssh with an SSH agent: posix_spawn with the
 * agent connection duplicated to descriptor 3, the request written and
 * standard input closed, the one response line read back. Native macOS
 * hosts need this because Foundation's Process cannot hand a child any
 * descriptor beyond 0, 1 and 2.
 *
 *   spawn_with_agent KX_SSH_PATH AGENT_SOCKET < request.json > response.json
 *
 * The request (at most 1 MiB) comes from standard input and must name
 * "agentFD": 3. The response goes to standard output. Exit status 0 when
 * the helper answered with one line (whatever it says), 1 otherwise. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

enum { agentFd = 3, maxRequestBytes = 1048576, maxResponseBytes = 256 * 1048576 };

/* Moves `fd` to a close-on-exec descriptor numbered 10 or above, so that
 * none of ours is already 0, 1 or 3 when the file actions below dup2 onto
 * those numbers (dup2 of a descriptor onto itself would leave it
 * close-on-exec), and none leaks into the helper. */
static int high(int fd) {
  if (fd < 0) return -1;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  close(fd);
  return moved;
}

static int connectAgent(const char* path) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  strcpy(addr.sun_path, path);
  int fd = high(socket(AF_UNIX, SOCK_STREAM, 0));
  if (fd < 0) return -1;
  if (connect(fd, (const struct sockaddr*)&addr, sizeof addr) != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

static int writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    data += n;
    size -= (size_t)n;
  }
  return 0;
}

/* Reads `fd` to its end into a new buffer of at most `limit` bytes; NULL on
 * a read error or when there is more. */
static char* readAll(int fd, size_t limit, size_t* size) {
  size_t used = 0, room = 4096;
  char* buf = malloc(room);
  if (buf == NULL) return NULL;
  for (;;) {
    if (used == room) {
      char* grown = room < limit + 1 ? realloc(buf, room * 2) : NULL;
      if (grown == NULL) {
        free(buf);
        return NULL;
      }
      buf = grown;
      room *= 2;
    }
    ssize_t n = read(fd, buf + used, room - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || used + (size_t)n > limit) {
      free(buf);
      return NULL;
    }
    if (n == 0) break;
    used += (size_t)n;
  }
  *size = used;
  return buf;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s KX_SSH_PATH AGENT_SOCKET < request.json\n", argv[0]);
    return 2;
  }
  size_t requestSize = 0;
  char* request = readAll(STDIN_FILENO, maxRequestBytes, &requestSize);
  if (request == NULL) {
    fprintf(stderr, "cannot read the request (at most %d bytes)\n", maxRequestBytes);
    return 1;
  }

  int agent = connectAgent(argv[2]);
  if (agent < 0) {
    fprintf(stderr, "connect %s: %s\n", argv[2], strerror(errno));
    return 1;
  }
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) {
    perror("pipe");
    return 1;
  }
  in[0] = high(in[0]);
  in[1] = high(in[1]);
  out[0] = high(out[0]);
  out[1] = high(out[1]);
  if (in[0] < 0 || in[1] < 0 || out[0] < 0 || out[1] < 0) {
    perror("fcntl");
    return 1;
  }

  /* The helper gets the request pipe as 0, the response pipe as 1, this
   * process's standard error as 2, and the agent as 3: dup2 clears
   * close-on-exec on each target, and every other descriptor of ours is
   * close-on-exec. */
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, agent, agentFd);

  /* This process ignores SIGPIPE (a helper that ends before it has read
   * the request must not kill us), and a host may block signals in the
   * spawning thread. The helper needs the defaults: SIGTERM, SIGINT and
   * SIGHUP make it cancel and answer. */
  signal(SIGPIPE, SIG_IGN);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGHUP);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
  /* macOS: only the descriptors named in the file actions are inherited,
   * whatever else the host has open without close-on-exec. */
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  posix_spawnattr_setflags(&attr, flags);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  char* childArgv[] = {argv[1], NULL};
  pid_t pid;
  int rc = posix_spawn(&pid, argv[1], &actions, &attr, childArgv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  /* The child holds its own copies now. */
  close(in[0]);
  close(out[1]);
  close(agent);
  if (rc != 0) {
    fprintf(stderr, "posix_spawn %s: %s\n", argv[1], strerror(rc));
    return 1;
  }

  /* The helper reads to the end of its input: close the pipe after the
   * request, or it waits forever. */
  int wrote = writeAll(in[1], request, requestSize);
  close(in[1]);
  memset(request, 0, requestSize); /* it may hold a key */
  free(request);
  if (wrote != 0) fprintf(stderr, "write the request: %s\n", strerror(errno));

  size_t responseSize = 0;
  char* response = readAll(out[0], maxResponseBytes, &responseSize);
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (response == NULL || responseSize == 0 || response[responseSize - 1] != '\n' ||
      memchr(response, '\n', responseSize) != response + responseSize - 1) {
    fprintf(stderr, "no response line from the helper (status %d)\n", status);
    free(response);
    return 1;
  }
  int printed = writeAll(STDOUT_FILENO, response, responseSize);
  free(response);
  return printed == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
