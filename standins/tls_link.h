// TCP and TLS plumbing of the stand-ins: listening, connecting, a serve loop
// that ends on SIGTERM, and the database's ping exchange.
//
// The serve loop handles one connection at a time (the stand-ins see a
// handful of requests, never load) and gives every connection 5 seconds for
// each read and write, so a silent peer cannot stall it for long.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"
#include "standins/x509.h"

namespace qv6::standin {

struct HostPort {
  std::string host;  // without brackets; empty means every address
  std::string port;
};

// Splits "127.0.0.1:57888", "[::1]:6443", ":6443" or "localhost:80".
Result<HostPort> splitHostPort(std::string_view address);

// A listening TCP socket on `address` (an empty host binds every address,
// IPv6 and IPv4 where possible). `bound` receives the address actually bound,
// with the port the system chose for port 0.
Result<UniqueFd> listenTcp(std::string_view address, std::string* bound = nullptr);

// A TCP connection to `address` within `timeoutMs`; an empty or unspecified
// host (0.0.0.0, ::) means the local machine.
Result<UniqueFd> connectTcp(std::string_view address, int timeoutMs);

// A TLS server context with `certPath`/`keyPath`. With `clientCaPath`, peers
// must present a client certificate issued by that authority.
Result<SslCtxPtr> makeServerContext(const std::string& certPath, const std::string& keyPath,
                                    const std::string& clientCaPath = {});

// A TLS client context that trusts `caPath` only and presents
// `certPath`/`keyPath` when given.
Result<SslCtxPtr> makeClientContext(const std::string& caPath, const std::string& certPath = {},
                                    const std::string& keyPath = {});

// A TLS session over the connected `socket` (owned by the session from then
// on); the server's certificate must name `host` (a DNS name or an IP).
struct TlsSession {
  UniqueFd socket;
  SslPtr ssl;
};
Result<TlsSession> startClientSession(SSL_CTX* ctx, UniqueFd socket, const std::string& host);

// Accepts connections on `listener` and hands each, after its TLS handshake,
// to `handle`, until SIGTERM or SIGINT arrives (both are blocked from the
// call on and read through a signalfd). A failed handshake is reported on
// standard error with `program` and the loop goes on. Returns the name of the
// signal that ended it, or an error.
Result<std::string> serveUntilTerminated(int listener, SSL_CTX* ctx, std::string_view program,
                                         const std::function<void(SSL*)>& handle);

// Reads until `terminator` has arrived (included in the result) or the peer
// closes; fails beyond `limit` bytes or on a read error or time-out.
Result<std::string> readUntil(SSL* ssl, std::string_view terminator, std::size_t limit);

// Writes all of `data`.
Error writeTls(SSL* ssl, std::string_view data);

// The database's ping exchange: the client sends "PING\n", the server
// answers "PONG\n". `answerPing` serves one connection; `pingDatabase`
// connects to `address` with the client pair, checks the server certificate
// against `caPath`, and expects the answer.
void answerPing(SSL* ssl);
Error pingDatabase(const std::string& address, const std::string& caPath, const std::string& certPath,
                   const std::string& keyPath);

}  // namespace qv6::standin
