/*
 * Carries TLS over TCP for both ends of a link. listenTcp and connectTcp turn an address into a
 * socket, makeServerContext and makeClientContext prepare keys and peer checks, and
 * serveUntilTerminated or startClientSession brings the two together in a handshake. After that
 * readUntil and writeTls move the data, and answerPing and pingDatabase are the two sides of a
 * one-line exchange built on them. Connections are blocking with send and receive timeouts, so a
 * silent peer makes a call fail instead of holding it.
 */
#include "standins/tls_link.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace qv6::standin {
namespace {

// Limit for a single send or receive, and for each connection attempt of pingDatabase; a whole
// exchange may take longer.
constexpr int kIoTimeoutSeconds = 5;

// getaddrinfo returns a linked list that is freed as a whole from its head, so an entry may be
// used only while the owning pointer lives.
struct AddrInfoFree {
  void operator()(addrinfo* ai) const noexcept { freeaddrinfo(ai); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

// An empty host becomes a null node name, which getaddrinfo takes as every address with AI_PASSIVE
// and as loopback without it. AI_NUMERICSERV keeps the port from being looked up as a service
// name.
Result<AddrInfoPtr> resolve(const std::string& host, const std::string& port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return Error(fmt::format("resolve {}:{}: {}", host, port, gai_strerror(rc)));
  return AddrInfoPtr(found);
}

// Expects an IPv4 or IPv6 address; whatever is not AF_INET6 is read as IPv4. The brackets keep the
// port apart from the colons of the address, as in [::1]:6443, a form splitHostPort reads back.
std::string formatAddress(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  const auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
  inet_ntop(AF_INET, &in4->sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(in4->sin_port));
}

void setIoTimeouts(int fd) {
  timeval tv{kIoTimeoutSeconds, 0};
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Only the verdict counts and the parsed bytes are dropped; 16 bytes hold the larger of the two
// forms.
bool isIpAddress(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The text of a failed TLS call: OpenSSL's queue, or the system's error.
std::string tlsFailure(SSL* ssl, int rc) {
  // Has to run directly after the failed call and on the same thread, since both OpenSSL's error
  // queue and errno may be changed by whatever runs in between.
  int kind = SSL_get_error(ssl, rc);
  if (kind == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return "timed out";
    return errno != 0 ? errnoText(errno) : "connection closed by peer";
  }
  if (kind == SSL_ERROR_ZERO_RETURN) return "connection closed by peer";
  return opensslError();
}

// Tries the resolved addresses in order and keeps the first that binds. `last` carries the latest
// failure, so the caller learns why the final candidate was refused.
Result<UniqueFd> listenOn(const std::string& host, const std::string& port, std::string* bound) {
  auto found = resolve(host, port, AI_PASSIVE);
  if (!found) return found.error();
  Error last("listen: no usable address");
  for (addrinfo* ai = found->get(); ai != nullptr; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) {
      last = Error::fromErrno(errno, "socket");
      continue;
    }
    // SO_REUSEADDR has to be set before bind; it lets a restarted server take its port while old
    // connections linger in TIME_WAIT.
    int one = 1, zero = 0;
    (void)setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Turning IPV6_V6ONLY off lets the "::" socket take IPv4 connections too, whatever the
    // system's default. Other IPv6 hosts keep that default.
    if (ai->ai_family == AF_INET6 && host == "::") {
      (void)setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      last = Error::fromErrno(errno, "bind", formatAddress(ai->ai_addr));
      continue;
    }
    if (::listen(fd.get(), 16) != 0) return Error::fromErrno(errno, "listen");
    if (bound != nullptr) {
      // The socket is asked because a request for port 0 lets the kernel choose, and only
      // getsockname tells the real port.
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
        *bound = formatAddress(reinterpret_cast<sockaddr*>(&ss));
      }
    }
    return fd;
  }
  return last;
}

}  // namespace

// "[::1]:6443" gives host ::1 and port 6443, and ":6443" gives an empty host. "::1:6443" is
// refused, because without brackets the last colon could belong to the address.
Result<HostPort> splitHostPort(std::string_view address) {
  HostPort hp;
  std::size_t colon;
  if (!address.empty() && address.front() == '[') {
    // The size test guards the read of the character after ']', which "[::1]" does not have.
    std::size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return Error(fmt::format("malformed address {}", address));
    }
    hp.host = address.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = address.rfind(':');
    if (colon == std::string_view::npos) return Error(fmt::format("address {} has no port", address));
    hp.host = address.substr(0, colon);
    if (hp.host.find(':') != std::string::npos) return Error(fmt::format("malformed address {}", address));
  }
  hp.port = address.substr(colon + 1);
  // The digit and length tests come before std::stoi, which throws on text without digits and on
  // overflow. At most 99999 reaches it; 65535 passes, 65536 does not, and 0 is accepted.
  if (hp.port.empty() || hp.port.find_first_not_of("0123456789") != std::string::npos || hp.port.size() > 5 ||
      std::stoi(hp.port) > 65535) {
    return Error(fmt::format("address {} has no valid port", address));
  }
  return hp;
}

Result<UniqueFd> listenTcp(std::string_view address, std::string* bound) {
  auto hp = splitHostPort(address);
  if (!hp) return hp.error();
  if (!hp->host.empty()) return listenOn(hp->host, hp->port, bound);
  // Every address: dual-stack IPv6 where the host has IPv6, else IPv4.
  auto fd = listenOn("::", hp->port, bound);
  if (fd) return fd;
  // Reached after any failure of the first try, a busy port included; the error returned is then
  // the one from this call.
  return listenOn("0.0.0.0", hp->port, bound);
}

Result<UniqueFd> connectTcp(std::string_view address, int timeoutMs) {
  auto hp = splitHostPort(address);
  if (!hp) return hp.error();
  if (hp->host.empty() || hp->host == "0.0.0.0") hp->host = "127.0.0.1";
  if (hp->host == "::") hp->host = "::1";
  auto found = resolve(hp->host, hp->port, 0);
  if (!found) return found.error();
  Error last("connect: no usable address");
  for (addrinfo* ai = found->get(); ai != nullptr; ai = ai->ai_next) {
    // Non-blocking, so that connect returns at once and poll below can enforce timeoutMs, which a
    // blocking connect would ignore.
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (!fd) {
      last = Error::fromErrno(errno, "socket");
      continue;
    }
    std::string where = formatAddress(ai->ai_addr);
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      // EINPROGRESS means the attempt is under way; other errors settle this address and the next
      // one is tried.
      if (errno != EINPROGRESS) {
        last = Error::fromErrno(errno, "connect", where);
        continue;
      }
      pollfd pfd{fd.get(), POLLOUT, 0};
      int rc;
      // An interrupted wait starts again with the full timeoutMs, and each address gets its own
      // limit.
      do rc = ::poll(&pfd, 1, timeoutMs);
      while (rc < 0 && errno == EINTR);
      if (rc == 0) {
        last = Error(fmt::format("connect {}: timed out", where));
        continue;
      }
      // The socket turns writable when the attempt ends, well or badly, so SO_ERROR has to tell
      // which.
      int soError = 0;
      socklen_t len = sizeof soError;
      if (rc < 0 || getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0) {
        last = Error::fromErrno(rc < 0 ? errno : soError, "connect", where);
        continue;
      }
    }
    // Back to blocking mode for OpenSSL: readUntil and writeTls treat a "want read" or "want
    // write" result as a failure, and a non-blocking socket would produce those in normal use.
    int flags = fcntl(fd.get(), F_GETFL);
    (void)fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    setIoTimeouts(fd.get());
    return fd;
  }
  return last;
}

Result<SslCtxPtr> makeServerContext(const std::string& certPath, const std::string& keyPath,
                                    const std::string& clientCaPath) {
  auto pair = loadCertPair(certPath, keyPath);
  if (!pair) return pair.error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  // The context takes its own references, so `pair` may go out of scope. With the certificate set
  // first, OpenSSL refuses a private key that does not belong to it.
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate(ctx.get(), pair->cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), pair->key.get()) != 1) {
    return Error("TLS server context: " + opensslError());
  }
  if (!clientCaPath.empty()) {
    auto ca = loadCertificate(clientCaPath);  // a clear message for a missing file
    if (!ca) return ca.error();
    // Two separate uses: the verify locations are what client certificates are checked against,
    // while the client CA list is only sent to the client as a hint which certificate to offer.
    if (SSL_CTX_load_verify_locations(ctx.get(), clientCaPath.c_str(), nullptr) != 1 ||
        SSL_CTX_add_client_CA(ctx.get(), ca->get()) != 1) {
      return Error("TLS client authority " + clientCaPath + ": " + opensslError());
    }
    // Without SSL_VERIFY_FAIL_IF_NO_PEER_CERT a client that sends no certificate at all would
    // pass.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return ctx;
}

Result<SslCtxPtr> makeClientContext(const std::string& caPath, const std::string& certPath,
                                    const std::string& keyPath) {
  if (auto ca = loadCertificate(caPath); !ca) return ca.error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_load_verify_locations(ctx.get(), caPath.c_str(), nullptr) != 1) {
    return Error("TLS client context: " + opensslError());
  }
  // Covers the certificate chain only; the match with the host is set per session in
  // startClientSession.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // An empty certPath leaves the client anonymous, which a server built with a clientCaPath turns
  // away.
  if (!certPath.empty()) {
    auto pair = loadCertPair(certPath, keyPath);
    if (!pair) return pair.error();
    if (SSL_CTX_use_certificate(ctx.get(), pair->cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), pair->key.get()) != 1) {
      return Error("TLS client certificate: " + opensslError());
    }
  }
  return ctx;
}

Result<TlsSession> startClientSession(SSL_CTX* ctx, UniqueFd socket, const std::string& host) {
  // SSL_set_fd does not take over the descriptor, so the session keeps socket and SSL together for
  // the same lifetime.
  TlsSession session{std::move(socket), SslPtr(SSL_new(ctx))};
  if (!session.ssl || SSL_set_fd(session.ssl.get(), session.socket.get()) != 1) {
    return Error("TLS session: " + opensslError());
  }
  // Must precede the handshake, which does the check. An address is compared with the
  // certificate's IP entries; a name is compared with its DNS names and also sent as SNI, which
  // does not allow addresses.
  bool named = isIpAddress(host) ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session.ssl.get()), host.c_str()) == 1
                                 : SSL_set1_host(session.ssl.get(), host.c_str()) == 1 &&
                                       SSL_set_tlsext_host_name(session.ssl.get(), host.c_str()) == 1;
  if (!named) return Error("TLS session: cannot check the name " + host + ": " + opensslError());
  int rc = SSL_connect(session.ssl.get());
  if (rc != 1) {
    // A rejected certificate is reported with its own reason, which says more than the general
    // handshake error. The queue is cleared so that its entries are not blamed on a later call.
    long verify = SSL_get_verify_result(session.ssl.get());
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return Error(fmt::format("TLS handshake: certificate verify failed: {}", X509_verify_cert_error_string(verify)));
    }
    return Error("TLS handshake: " + tlsFailure(session.ssl.get(), rc));
  }
  return session;
}

// Serves one connection at a time on the calling thread, so a stop signal takes effect once the
// current `handle` has returned. The SSL passed to `handle` is valid only during that call.
// SIGPIPE is ignored for the whole process, so writing to a peer that has left gives an error
// instead of ending the program.
Result<std::string> serveUntilTerminated(int listener, SSL_CTX* ctx, std::string_view program,
                                         const std::function<void(SSL*)>& handle) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // The signals must be blocked to stay pending for signalfd; otherwise their default action would
  // end the process. The mask covers this thread and those it starts later, so threads already
  // running need to block them themselves.
  if (sigprocmask(SIG_BLOCK, &stopSignals, nullptr) != 0) return Error::fromErrno(errno, "sigprocmask");
  UniqueFd signals(::signalfd(-1, &stopSignals, SFD_CLOEXEC));
  if (!signals) return Error::fromErrno(errno, "signalfd");
  (void)std::signal(SIGPIPE, SIG_IGN);

  for (;;) {
    pollfd fds[2] = {{signals.get(), POLLIN, 0}, {listener, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno, "poll");
    }
    // Checked before the listener, so a stop wins over connections still waiting.
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(signals.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
        return Error::fromErrno(errno, "read signal");
      }
      return std::string(info.ssi_signo == SIGTERM ? "SIGTERM" : "SIGINT");
    }
    if (!(fds[1].revents & POLLIN)) continue;
    UniqueFd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;  // the peer went away before we took it
    setIoTimeouts(conn.get());
    // Declared after conn and so destroyed before it, while the descriptor is still held.
    SslPtr ssl(SSL_new(ctx));
    if (!ssl || SSL_set_fd(ssl.get(), conn.get()) != 1) {
      ERR_clear_error();
      continue;
    }
    int rc = SSL_accept(ssl.get());
    // A failed handshake costs only this connection; the loop goes on to the next.
    if (rc != 1) {
      std::string why = tlsFailure(ssl.get(), rc);
      std::string line = fmt::format("{}: TLS handshake failed: {}\n", program, why);
      (void)writeAll(STDERR_FILENO, line.data(), line.size());
      continue;
    }
    handle(ssl.get());
    (void)SSL_shutdown(ssl.get());
  }
}

// The result may hold bytes beyond the terminator, as data arrives in blocks. The limit is tested
// after each block, so a request over it is refused even if its terminator has come.
Result<std::string> readUntil(SSL* ssl, std::string_view terminator, std::size_t limit) {
  std::string data;
  char buf[4096];
  while (data.find(terminator) == std::string::npos) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) {
      int kind = SSL_get_error(ssl, n);
      // An orderly close returns what has arrived, perhaps nothing, without the terminator;
      // callers have to check for it.
      if (kind == SSL_ERROR_ZERO_RETURN) break;
      return Error("read: " + tlsFailure(ssl, n));
    }
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > limit) return Error("read: request too large");
  }
  return data;
}

// Drops the written part and repeats until nothing is left; empty data succeeds without a call to
// OpenSSL.
Error writeTls(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
    if (n <= 0) return Error("write: " + tlsFailure(ssl, n));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void answerPing(SSL* ssl) {
  auto request = readUntil(ssl, "\n", 1024);
  if (!request) return;
  // Compares everything received, so text after the newline makes the request unknown.
  bool ping = *request == "PING\n" || *request == "PING\r\n";
  (void)writeTls(ssl, ping ? "PONG\n" : "ERR unknown request\n");
}

Error pingDatabase(const std::string& address, const std::string& caPath, const std::string& certPath,
                   const std::string& keyPath) {
  auto ctx = makeClientContext(caPath, certPath, keyPath);
  if (!ctx) return ctx.error();
  auto hp = splitHostPort(address);
  if (!hp) return hp.error();
  std::string host = hp->host.empty() || hp->host == "0.0.0.0" ? "127.0.0.1" : hp->host == "::" ? "::1" : hp->host;
  auto fd = connectTcp(address, kIoTimeoutSeconds * 1000);
  if (!fd) return fd.error();
  auto session = startClientSession(ctx->get(), std::move(*fd), host);
  if (!session) return session.error();
  if (auto err = writeTls(session->ssl.get(), "PING\n")) return err;
  // Under TLS 1.3 the client's handshake can finish before the server has judged its certificate,
  // so a refusal may surface only at this read.
  auto answer = readUntil(session->ssl.get(), "\n", 1024);
  if (!answer) return answer.error();
  // An early close ends up here too, as an empty or partial answer. {:?} prints it quoted and
  // escaped, which keeps line breaks out of the message.
  if (*answer != "PONG\n") return Error(fmt::format("unexpected answer {:?}", *answer));
  (void)SSL_shutdown(session->ssl.get());
  return {};
}

}  // namespace qv6::standin
