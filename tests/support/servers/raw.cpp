// The raw SSH server: the transport written here on OpenSSL's primitives.
//
// One thread accepts one connection and serves it with blocking socket
// calls; stop() shuts the listener and the connection down, which ends any
// of them, and joins. The transport: version lines, one key exchange
// (curve25519-sha256 with an Ed25519 host key made at start), then
// aes128-ctr with hmac-sha2-256 both ways (RFC 4253, 4344, 8731, 8709). Only
// the choices above are offered, so a client that cannot use them fails its
// key exchange and the test sees it. Authentication takes any public key.
#include "support/servers/raw.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "support/posix.h"

namespace kxtest {
namespace {

// Message numbers (RFC 4250).
enum : unsigned char {
  // Only the messages this server sends or dispatches on are listed.
  msgKexinit = 20,
  msgNewkeys = 21,
  msgKexEcdhInit = 30,
  msgKexEcdhReply = 31,
  msgServiceRequest = 5,
  msgServiceAccept = 6,
  msgUserauthRequest = 50,
  msgUserauthFailure = 51,
  msgUserauthSuccess = 52,
  msgUserauthPkOk = 60,
  msgGlobalRequest = 80,
  msgRequestFailure = 82,
  msgChannelOpen = 90,
  msgChannelOpenConfirmation = 91,
  msgChannelData = 94,
  msgChannelExtendedData = 95,
  msgChannelEof = 96,
  msgChannelClose = 97,
  msgChannelRequest = 98,
  msgChannelSuccess = 99,
  msgChannelFailure = 100,
};

// Sent with CR LF appended, and hashed into H without it.
constexpr const char* serverVersion = "SSH-2.0-kxtest_raw";
// Padding granularity and the size of the first read once keys are in use.
constexpr std::size_t blockBytes = 16;  // aes128-ctr
constexpr std::size_t macBytes = 32;    // hmac-sha2-256
// Upper bound on the packet_length field recvPacket accepts; a larger value drops the connection.
constexpr std::uint32_t maxPacketBytes = 256 * 1024;
// What the server grants the client on the session channel.
constexpr std::uint32_t serverWindowBytes = 2 * 1024 * 1024;
// Largest data packet the client may send on the channel, as advertised.
constexpr std::uint32_t serverMaxPacketBytes = 32 * 1024;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// SHA-256 as 32 raw bytes; used for the exchange hash and for every derived key.
std::string sha256(const std::string& data) {
  unsigned char out[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

// SSH mpint of an unsigned big-endian magnitude: leading zero bytes are dropped, and a 0x00 is put
// back when the top bit is set so the value stays positive. Example: 00 00 9a 01 becomes 9a 01,
// then 00 9a 01, sent as length 3. An all-zero input gives an empty string, which encodes zero.
std::string mpint(const std::string& magnitude) {
  std::size_t skip = 0;
  while (skip < magnitude.size() && magnitude[skip] == '\0') ++skip;
  std::string m = magnitude.substr(skip);
  if (!m.empty() && (static_cast<unsigned char>(m[0]) & 0x80) != 0) m.insert(m.begin(), '\0');
  return rawString(m);
}

// Reads SSH wire fields off a payload; a read past the end fails and every
// later read fails too.
class Reader {
 public:
  // Keeps a reference, so the string must outlive the Reader.
  explicit Reader(const std::string& s) : s_(s) {}
  bool u8(unsigned char& v) {
    if (!need(1)) return false;
    v = static_cast<unsigned char>(s_[pos_++]);
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (!need(4)) return false;
    v = 0;
    // Big-endian, as every SSH uint32 is.
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s_[pos_++]);
    return true;
  }
  bool string(std::string& v) {
    std::uint32_t n = 0;
    // The length prefix is checked against the bytes remaining, so a prefix of 1000 on a 10-byte
    // remainder fails instead of reading past the end.
    if (!u32(n) || !need(n)) return false;
    v = s_.substr(pos_, n);
    pos_ += n;
    return true;
  }

 private:
  bool need(std::size_t n) {
    // ok_ is sticky: after one short read every later read fails, even one that would fit.
    if (ok_ && s_.size() - pos_ >= n) return true;
    ok_ = false;
    return false;
  }
  const std::string& s_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace

// Big-endian four bytes; 300 becomes 00 00 01 2c.
std::string rawU32(std::uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  return std::string(b, 4);
}

// SSH string: a uint32 length followed by the bytes themselves.
std::string rawString(const std::string& s) { return rawU32(static_cast<std::uint32_t>(s.size())) + s; }

// One client's transport state; owned by the serving thread.
struct RawSshServer::Connection {
  int fd = -1;
  // Both sequence numbers count every packet from the first, keyed or not, and wrap at 2^32; they
  // enter each MAC.
  std::uint32_t sendSeq = 0;
  std::uint32_t recvSeq = 0;
  Cipher encrypt;  // server to client, once keyed
  Cipher decrypt;  // client to server, once keyed
  std::string sendMac;
  std::string recvMac;
  // The client's sender channel from CHANNEL_OPEN, used as recipient in every channel message this
  // server sends.
  std::uint32_t clientChannel = 0;

  bool sendAll(const std::string& bytes) const {
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, sendNoSignal);
      // EINTR is retried; a zero-byte send or any other error ends the link.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  bool recvAll(char* out, std::size_t n) const {
    for (std::size_t done = 0; done < n;) {
      const ssize_t got = ::recv(fd, out + done, n - done, 0);
      if (got < 0 && errno == EINTR) continue;
      // got == 0 is the peer closing, which fails like an error.
      if (got <= 0) return false;
      done += static_cast<std::size_t>(got);
    }
    return true;
  }

  bool sendPacket(const std::string& payload) {
    // Before keys the block is 8, the RFC 4253 minimum; with aes128-ctr it is the 16-byte cipher
    // block.
    const std::size_t block = encrypt ? blockBytes : 8;
    // packet_length, padding byte, payload and padding must add up to a multiple of the block,
    // with at least 4 padding bytes. Example: payload 10, block 8: 15 % 8 = 7 gives 1, below 4, so
    // 9, and 4 + 1 + 10 + 9 = 24.
    std::size_t padding = block - (4 + 1 + payload.size()) % block;
    if (padding < 4) padding += block;
    std::string packet = rawU32(static_cast<std::uint32_t>(1 + payload.size() + padding));
    packet += static_cast<char>(padding);
    packet += payload;
    std::string pad(padding, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(pad.data()), static_cast<int>(pad.size()));
    packet += pad;
    std::string wire = packet;
    if (encrypt) {
      // Encrypt-and-MAC: the MAC covers the sequence number and the plaintext packet and is
      // appended after the ciphertext.
      const std::string mac = hmac(sendMac, sendSeq, packet);
      int len = 0;
      // CTR output has the input's length, and the context carries the counter from packet to
      // packet, so packets must be encrypted in sending order.
      EVP_EncryptUpdate(encrypt.get(), reinterpret_cast<unsigned char*>(wire.data()), &len,
                        reinterpret_cast<const unsigned char*>(packet.data()), static_cast<int>(packet.size()));
      wire += mac;
    }
    // Incremented even for packets sent before keys, as the MAC sequence requires.
    ++sendSeq;
    return sendAll(wire);
  }

  // The next packet's payload, or false when the link broke or the packet
  // is not one this server can read.
  bool recvPacket(std::string& payload) {
    // Unkeyed, the 4-byte length and the padding byte are read; keyed, a whole cipher block, since
    // the length can only be read after decrypting it.
    const std::size_t first = decrypt ? blockBytes : 5;
    std::string head(first, '\0');
    if (!recvAll(head.data(), first)) return false;
    std::string plain = head;
    // Decrypting the first block advances the CTR stream, so the rest continues from the right
    // counter.
    if (decrypt) crypt(decrypt.get(), head, plain);
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<unsigned char>(plain[i]);
    // Rejects lengths too short for a padding byte and four padding bytes, above maxPacketBytes,
    // or shorter than what was already read. Example: keyed, first = 16 and length 8 gives 12 <
    // 16, refused.
    if (length < 5 || length > maxPacketBytes || 4 + length < first) return false;
    std::string rest(4 + length - first, '\0');
    if (!recvAll(rest.data(), rest.size())) return false;
    if (decrypt) {
      std::string clear(rest.size(), '\0');
      crypt(decrypt.get(), rest, clear);
      plain += clear;
      std::string mac(macBytes, '\0');
      // The MAC covers the sequence number and the whole decrypted packet; a mismatch ends the
      // link.
      if (!recvAll(mac.data(), mac.size()) || mac != hmac(recvMac, recvSeq, plain)) return false;
    } else {
      plain += rest;
    }
    // Counted only for packets read in full.
    ++recvSeq;
    const auto padding = static_cast<unsigned char>(plain[4]);
    // The padding must fit inside the packet after the padding byte, or the payload length below
    // would underflow.
    if (padding + 1u > length) return false;
    // Payload starts after the 5 header bytes and runs for length − 1 − padding bytes.
    payload = plain.substr(5, length - 1 - padding);
    return true;
  }

  // In CTR mode decryption is the same keystream XOR; `out` must already be as long as `in`.
  static void crypt(EVP_CIPHER_CTX* c, const std::string& in, std::string& out) {
    int len = 0;
    EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &len,
                      reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  }

  static std::string hmac(const std::string& key, std::uint32_t seq, const std::string& packet) {
    const std::string input = rawU32(seq) + packet;
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
         input.size(), out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
  }
};

RawSshServer::RawSshServer(RawScript script) : script_(std::move(script)) {}

RawSshServer::~RawSshServer() { stop(); }

testing::AssertionResult RawSshServer::start() {
  // loopbackSocket chooses the port and stores it in port_.
  listenFd_ = loopbackSocket({}, &port_);
  if (listenFd_ < 0) return testing::AssertionFailure() << "cannot listen on 127.0.0.1: " << std::strerror(errno);
  thread_ = std::thread([this] { serve(); });
  return testing::AssertionSuccess();
}

void RawSshServer::stop() {
  // Not joinable when start never made a thread or stop already ran, so a second stop only makes
  // sure the listener is closed.
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      // Setting stopping_ and reading liveFd_ under mu_ pairs with serve's registration below:
      // either serve sees stopping_ or this shutdown reaches its descriptor.
      if (liveFd_ >= 0) ::shutdown(liveFd_, SHUT_RDWR);
    }
    // Wakes an accept that is still waiting.
    ::shutdown(listenFd_, SHUT_RDWR);
    thread_.join();
  }
  // Closed only after the join, when serve can no longer be in accept on it.
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
}

std::string RawSshServer::problem() const {
  std::lock_guard<std::mutex> lock(mu_);
  return problem_;
}

void RawSshServer::note(const std::string& what) {
  std::lock_guard<std::mutex> lock(mu_);
  // Keeps only the first problem, and none that arrive once stop() has begun, since stopping
  // breaks the link on purpose.
  if (problem_.empty() && !stopping_) problem_ = what;
}

void RawSshServer::serve() {
  // Serves exactly one connection; accept fails once stop shuts the listener down.
  const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    liveFd_ = fd;
    // Covers stop() running between accept and this registration.
    if (stopping_) ::shutdown(fd, SHUT_RDWR);
  }
  Connection c;
  c.fd = fd;
  const auto finish = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    // liveFd_ is cleared under mu_ before the close, so stop never shuts down a descriptor number
    // that may already be reused.
    liveFd_ = -1;
    ::close(fd);
  };

  // Version lines: ours first, then the client's (other lines before it are
  // allowed to a server only, so the first line is the client's).
  if (!c.sendAll(std::string(serverVersion) + "\r\n")) return finish();
  std::string clientVersion;
  for (char ch = 0; ch != '\n';) {
    // A line of more than 255 characters, not counting CR and LF, is refused.
    if (!c.recvAll(&ch, 1) || clientVersion.size() > 255) {
      note("no version line");
      return finish();
    }
    // CR and LF are left out, since H takes the version without them.
    if (ch != '\r' && ch != '\n') clientVersion += ch;
  }

  // Key exchange.
  std::string cookie(16, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(cookie.data()), 16);
  std::string serverKexinit(1, static_cast<char>(msgKexinit));
  serverKexinit += cookie;
  // KEXINIT's ten name-lists in order: kex, host key, cipher both ways, MAC both ways, compression
  // both ways, and two empty language lists.
  for (const char* list : {"curve25519-sha256", "ssh-ed25519", "aes128-ctr", "aes128-ctr", "hmac-sha2-256",
                           "hmac-sha2-256", "none", "none", "", ""}) {
    serverKexinit += rawString(list);
  }
  // first_kex_packet_follows false, then the reserved uint32 zero.
  serverKexinit += std::string(1, '\0') + rawU32(0);
  if (!c.sendPacket(serverKexinit)) return finish();
  std::string clientKexinit, ecdhInit;
  // The client's KEXINIT is kept only for the hash and never parsed; ECDH_INIT must come right
  // after it.
  if (!c.recvPacket(clientKexinit) || clientKexinit.empty() || clientKexinit[0] != msgKexinit ||
      !c.recvPacket(ecdhInit) || ecdhInit.empty() || ecdhInit[0] != msgKexEcdhInit) {
    note("no KEXINIT and ECDH_INIT from the client");
    return finish();
  }
  std::string clientPublic;
  {
    const std::string body = ecdhInit.substr(1);
    Reader r(body);
    // A curve25519 public value is exactly 32 bytes.
    if (!r.string(clientPublic) || clientPublic.size() != 32) {
      note("bad ECDH_INIT");
      return finish();
    }
  }
  // Fresh host and ephemeral keys for the one connection; a null result fails the key exchange
  // through ok.
  Pkey hostKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  Pkey ephemeral(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                        reinterpret_cast<const unsigned char*>(clientPublic.data()), 32));
  std::string hostPublic(32, '\0'), serverPublic(32, '\0'), shared(32, '\0');
  std::size_t len = 32;
  // len is in/out and is reset to 32 before each call.
  bool ok = hostKey && ephemeral && peer &&
            EVP_PKEY_get_raw_public_key(hostKey.get(), reinterpret_cast<unsigned char*>(hostPublic.data()), &len) == 1;
  len = 32;
  ok = ok && EVP_PKEY_get_raw_public_key(ephemeral.get(), reinterpret_cast<unsigned char*>(serverPublic.data()),
                                         &len) == 1;
  if (ok) {
    EVP_PKEY_CTX* derive = EVP_PKEY_CTX_new(ephemeral.get(), nullptr);
    len = 32;
    ok = derive != nullptr && EVP_PKEY_derive_init(derive) == 1 && EVP_PKEY_derive_set_peer(derive, peer.get()) == 1 &&
         EVP_PKEY_derive(derive, reinterpret_cast<unsigned char*>(shared.data()), &len) == 1;
    EVP_PKEY_CTX_free(derive);
  }
  const std::string hostBlob = rawString("ssh-ed25519") + rawString(hostPublic);
  // K enters the hash and key derivation as an mpint, not as raw bytes.
  const std::string k = mpint(shared);
  // Exchange hash in RFC 8731 order: V_C, V_S, I_C, I_S, K_S, Q_C, Q_S, then K.
  const std::string h = sha256(rawString(clientVersion) + rawString(serverVersion) + rawString(clientKexinit) +
                               rawString(serverKexinit) + rawString(hostBlob) + rawString(clientPublic) +
                               rawString(serverPublic) + k);
  std::string signature(64, '\0');
  if (ok) {
    EVP_MD_CTX* sign = EVP_MD_CTX_new();
    len = 64;
    // Ed25519 signs H itself with no separate digest, hence the null digest; the signature is 64
    // bytes.
    ok = sign != nullptr && EVP_DigestSignInit(sign, nullptr, nullptr, nullptr, hostKey.get()) == 1 &&
         EVP_DigestSign(sign, reinterpret_cast<unsigned char*>(signature.data()), &len,
                        reinterpret_cast<const unsigned char*>(h.data()), h.size()) == 1;
    EVP_MD_CTX_free(sign);
  }
  if (!ok) {
    note("key exchange arithmetic failed");
    return finish();
  }
  // ECDH_REPLY: host key blob, server public value, and the signature as a string of algorithm
  // name and signature bytes.
  const std::string reply = std::string(1, static_cast<char>(msgKexEcdhReply)) + rawString(hostBlob) +
                            rawString(serverPublic) + rawString(rawString("ssh-ed25519") + rawString(signature));
  std::string newkeys;
  // encrypt and decrypt are still empty here, so both NEWKEYS messages travel in the clear.
  if (!c.sendPacket(reply) || !c.sendPacket(std::string(1, static_cast<char>(msgNewkeys))) ||
      !c.recvPacket(newkeys) || newkeys != std::string(1, static_cast<char>(msgNewkeys))) {
    note("no NEWKEYS from the client");
    return finish();
  }
  // Keys: HASH(K || H || letter || session id), the session id being H.
  const auto derived = [&](char letter) { return sha256(k + h + std::string(1, letter) + h); };
  c.encrypt.reset(EVP_CIPHER_CTX_new());
  c.decrypt.reset(EVP_CIPHER_CTX_new());
  // A and C are client to server, so they key decrypt; B and D key encrypt.
  const std::string ivIn = derived('A'), ivOut = derived('B'), keyIn = derived('C'), keyOut = derived('D');
  c.recvMac = derived('E');
  c.sendMac = derived('F');
  EVP_EncryptInit_ex(c.encrypt.get(), EVP_aes_128_ctr(), nullptr,
                     reinterpret_cast<const unsigned char*>(keyOut.data()),
                     reinterpret_cast<const unsigned char*>(ivOut.data()));
  EVP_DecryptInit_ex(c.decrypt.get(), EVP_aes_128_ctr(), nullptr,
                     reinterpret_cast<const unsigned char*>(keyIn.data()),
                     reinterpret_cast<const unsigned char*>(ivIn.data()));

  // Service, authentication (any public key), the session channel, and for
  // a server that reads, the exec request.
  const auto byte = [](unsigned char b) { return std::string(1, static_cast<char>(b)); };
  // Runs until the channel is open and an exec was seen; with deafAfterOpen execDone starts true,
  // so the loop ends once the channel is open.
  for (bool opened = false, execDone = script_.deafAfterOpen; !opened || !execDone;) {
    std::string p;
    if (!c.recvPacket(p) || p.empty()) {
      note("the link ended during the set-up");
      return finish();
    }
    const std::string body = p.substr(1);
    Reader r(body);
    switch (static_cast<unsigned char>(p[0])) {
      case msgServiceRequest: {
        std::string service;
        // Read results are not checked; a failed read leaves the field empty.
        r.string(service);
        if (!c.sendPacket(byte(msgServiceAccept) + rawString(service))) return finish();
        break;
      }
      case msgUserauthRequest: {
        std::string user, service, method, algorithm, blob;
        unsigned char hasSignature = 0;
        r.string(user);
        r.string(service);
        r.string(method);
        // The default reply is a failure that offers publickey as the method to try.
        std::string answer = byte(msgUserauthFailure) + rawString("publickey") + byte(0);
        if (method == "publickey" && r.u8(hasSignature) && r.string(algorithm) && r.string(blob)) {
          // A request with a signature succeeds without verification; one without gets PK_OK
          // echoing its algorithm and blob.
          answer = hasSignature != 0 ? byte(msgUserauthSuccess)
                                : byte(msgUserauthPkOk) + rawString(algorithm) + rawString(blob);
        }
        if (!c.sendPacket(answer)) return finish();
        break;
      }
      case msgChannelOpen: {
        std::string type;
        std::uint32_t window = 0, maxPacket = 0;
        r.string(type);
        // The client's window and maximum packet are read and then not used.
        r.u32(c.clientChannel);
        r.u32(window);
        r.u32(maxPacket);
        // The server's own channel number is always 0.
        if (!c.sendPacket(byte(msgChannelOpenConfirmation) + rawU32(c.clientChannel) + rawU32(0) +
                          rawU32(serverWindowBytes) + rawU32(serverMaxPacketBytes))) {
          return finish();
        }
        opened = true;
        break;
      }
      case msgChannelRequest: {
        std::uint32_t recipient = 0;
        std::string name;
        unsigned char wantReply = 0;
        r.u32(recipient);
        r.string(name);
        r.u8(wantReply);
        // Any command counts; other requests are refused when they want a reply.
        if (name == "exec") {
          sawExec_ = true;
          execDone = true;
        }
        if (wantReply != 0 && !c.sendPacket(byte(name == "exec" ? msgChannelSuccess : msgChannelFailure) +
                                             rawU32(c.clientChannel))) {
          return finish();
        }
        break;
      }
      default:
        break;  // window adjusts and anything else: nothing to do
    }
  }

  // Builds the payload of one scripted packet; extended data type 1 is stderr, and exit-status
  // never asks for a reply.
  const auto packetFor = [&](const RawPacket& p) {
    const std::string channel = rawU32(c.clientChannel);
    switch (p.kind) {
      case RawPacket::Kind::channelRequest:
        // p.bytes is appended as given, so the script supplies the request's fields already
        // encoded.
        return byte(msgChannelRequest) + channel + rawString(p.name) + byte(p.wantReply ? 1 : 0) + p.bytes;
      case RawPacket::Kind::globalRequest:
        return byte(msgGlobalRequest) + rawString(p.name) + byte(p.wantReply ? 1 : 0) + p.bytes;
      case RawPacket::Kind::data:
        return byte(msgChannelData) + channel + rawString(p.bytes);
      case RawPacket::Kind::extendedData:
        return byte(msgChannelExtendedData) + channel + rawU32(1) + rawString(p.bytes);
      case RawPacket::Kind::eof:
        return byte(msgChannelEof) + channel;
      case RawPacket::Kind::exitStatus:
        return byte(msgChannelRequest) + channel + rawString("exit-status") + byte(0) + rawU32(p.status);
      case RawPacket::Kind::close:
        return byte(msgChannelClose) + channel;
    }
    // Reached only for a kind outside the listed ones.
    return std::string();
  };
  for (const RawPacket& p : script_.packets) {
    // Stops once stop() has begun or a send fails; packetsSent_ counts what left the socket.
    if (stopping_ || !c.sendPacket(packetFor(p))) return finish();
    ++packetsSent_;
  }
  if (!script_.flood.empty()) {
    std::vector<std::string> flood;
    for (const RawPacket& p : script_.flood) flood.push_back(packetFor(p));
    // The flood repeats until stop() or a failed send, which ends the link through finish.
    while (!stopping_) {
      for (const std::string& p : flood) {
        if (!c.sendPacket(p)) return finish();
        ++packetsSent_;
      }
    }
  }
  if (!script_.deafAfterOpen) {
    // Reads until the link ends or stop() begins, counting refusals of channel and global requests
    // so tests can see what the client refused.
    for (std::string p; !stopping_ && c.recvPacket(p);) {
      if (p.empty()) continue;
      if (static_cast<unsigned char>(p[0]) == msgChannelFailure) ++channelFailures_;
      if (static_cast<unsigned char>(p[0]) == msgRequestFailure) ++globalFailures_;
    }
  } else {
    // Holds the connection open, unread, until stop().
    while (!stopping_) ::usleep(50 * 1000);
  }
  // Every path ends here or in an earlier finish, so the descriptor is always closed and liveFd_
  // cleared.
  finish();
}

}  // namespace kxtest
