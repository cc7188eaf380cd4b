// The floor for the exec benchmarks: the least a libssh client can do to run
// one command. Connect, authenticate with one key file, exec, copy the output
// to our standard output, exit with the command's status. No JSON, no
// known-hosts check, no capture, no recording: whatever kx-ssh costs above
// this program is the cost of our own code.
//
// Small writes leave at once (TCP_NODELAY), as kx-ssh's do. With Nagle's
// algorithm on, which libssh leaves by default, the second of two small
// packets written back to back (KEXINIT then KEX_ECDH_INIT, NEWKEYS then
// SERVICE_REQUEST) waits for the acknowledgement of the first, and a peer
// that delays its acknowledgements holds it about 40 ms on loopback: the
// floor would then carry stalls that kx-ssh does not have.
//
// Usage: bare_ssh_client HOST PORT USER KEYFILE COMMAND
#include <libssh/libssh.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

int fail(ssh_session s, const char* what) {
  std::fprintf(stderr, "bare_ssh_client: %s: %s\n", what, s ? ssh_get_error(s) : "");
  return 255;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s HOST PORT USER KEYFILE COMMAND\n", argv[0]);
    return 2;
  }
  const char* host = argv[1];
  const unsigned port = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
  const char* user = argv[3];
  const char* keyFile = argv[4];
  const char* command = argv[5];

  ssh_session s = ssh_new();
  if (!s) return fail(nullptr, "ssh_new");
  const int off = 0;
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &off);
  ssh_options_set(s, SSH_OPTIONS_HOST, host);
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, user);
  const int on = 1;
  ssh_options_set(s, SSH_OPTIONS_NODELAY, &on);
  if (ssh_connect(s) != SSH_OK) return fail(s, "connect");

  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_file(keyFile, nullptr, nullptr, nullptr, &key) != SSH_OK) {
    return fail(s, "read key");
  }
  if (ssh_userauth_publickey(s, nullptr, key) != SSH_AUTH_SUCCESS) return fail(s, "authenticate");
  ssh_key_free(key);

  ssh_channel c = ssh_channel_new(s);
  if (!c || ssh_channel_open_session(c) != SSH_OK) return fail(s, "open session");
  if (ssh_channel_request_exec(c, command) != SSH_OK) return fail(s, "exec");
  ssh_channel_send_eof(c);

  static char buf[64 * 1024];
  for (int isStderr = 0; isStderr <= 1; ++isStderr) {
    for (;;) {
      const int n = ssh_channel_read(c, buf, sizeof buf, isStderr);
      if (n < 0) return fail(s, "read");
      if (n == 0) break;
      for (int off = 0; off < n;) {
        const ssize_t w = ::write(isStderr ? STDERR_FILENO : STDOUT_FILENO, buf + off, n - off);
        if (w <= 0) return fail(s, "write");
        off += static_cast<int>(w);
      }
    }
  }
  const int status = ssh_channel_get_exit_status(c);
  ssh_channel_close(c);
  ssh_channel_free(c);
  ssh_disconnect(s);
  ssh_free(s);
  return status < 0 ? 255 : status;
}
