// qv6-webrest: stand-in for the product's Web/REST server.
//
// Its folders are fixed relative to the program: the data folder is
// <program folder>/../data (the database configuration marlod.toml and the
// client certificate qv6.crt/qv6.key/ca.crt live there), and its own state is
// kept in <data>/webrest (0700, files 0600):
//   ssc.sha256           SHA-256 (hex) of the current setup security code
//   init.json            the initialisation from a backup (password as a
//                        PBKDF2 hash, never in clear)
//   https.crt/https.key  the HTTPS certificate: self-signed, for the host
//                        name, localhost, 127.0.0.1 and ::1; made by genssc,
//                        initfrombak or serve, whichever runs first
//
//   qv6-webrest genssc
//       Prints the hand-over text with a fresh setup security code and the
//       address https://<host>:6443/init/setup?ssc=<code>.
//   qv6-webrest initfrombak --bakfile F --nodename N --saname U --sapass P --saemail E
//       Checks that F is a file and records the initialisation.
//   qv6-webrest dbcmd --all
//       Pings the database at marlod.toml's [dbserver] bind address over
//       mutual TLS. While a test control folder exists, the database is only
//       contacted when qv6-webrest.dbcmd.connect exists there.
//   qv6-webrest serve
//       HTTPS on port 6443 (every address; $QV6_STANDIN_WEBREST_LISTEN
//       overrides the address for tests): GET / and GET /superadmin give a
//       small page, GET /init/setup?ssc=CODE gives 200 when CODE is the
//       current setup security code and 403 otherwise; until SIGTERM/SIGINT,
//       or, when the program carries a "qv6-standin-exit-after=<seconds>"
//       trailer (standins/trailer.h), until that long after it listens, then
//       exit status 1.
//
// Exit status 0 on success, 1 on failure (with a message on standard error),
// 2 for a malformed command line. Test control: standins/control.h.
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/unique_fd.h"
#include "standins/control.h"
#include "standins/files.h"
#include "standins/marlod_config.h"
#include "standins/secrets.h"
#include "standins/tls_link.h"
#include "standins/trailer.h"
#include "standins/x509.h"

namespace {

using qv6::Error;
using qv6::Result;
namespace si = qv6::standin;

constexpr const char* kProgram = "qv6-webrest";
constexpr const char* kDefaultListen = ":6443";

void say(int fd, const std::string& text) { (void)qv6::writeAll(fd, text.data(), text.size()); }

int fail(std::string_view command, const Error& err) {
  say(STDERR_FILENO, fmt::format("{}: {}: {}\n", kProgram, command, err.text()));
  return 1;
}

struct Folders {
  std::string data;   // <program folder>/../data
  std::string state;  // <data>/webrest
};

Result<Folders> folders() {
  auto bin = si::programFolder();
  if (!bin) return bin.error();
  std::string data = si::joinPath(*bin, "../data");
  return Folders{data, data + "/webrest"};
}

Result<Folders> stateFolders() {
  auto dirs = folders();
  if (!dirs) return dirs;
  if (auto err = si::makeFolders(dirs->state, 0700)) return err;
  return dirs;
}

bool plainHostName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// The machine's host name; "localhost" when it has none usable in a URL.
std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || !plainHostName(buf)) return "localhost";
  return buf;
}

// The HTTPS certificate of the state folder, made when missing or unusable.
Error ensureHttpsMaterial(const Folders& dirs) {
  std::string cert = dirs.state + "/https.crt", key = dirs.state + "/https.key";
  if (si::loadCertPair(cert, key)) return {};
  std::string host = hostName();
  si::CertRequest request{.kind = si::CertKind::server,
                          .commonName = host,
                          .dnsNames = {host},
                          .ipAddresses = {"127.0.0.1", "::1"},
                          .validDays = 1825};
  if (host != "localhost") request.dnsNames.push_back("localhost");
  auto made = si::issueCertificate(request, nullptr);
  if (!made) return made.error();
  if (auto err = si::writePrivateKey(key, made->key.get())) return err;
  return si::writeCertificate(cert, made->cert.get());
}

int genssc() {
  constexpr const char* kCommand = "genssc";
  auto dirs = stateFolders();
  if (!dirs) return fail(kCommand, dirs.error());
  auto code = si::newSetupCode();
  if (!code) return fail(kCommand, code.error());
  if (auto err = si::writeFileAtomic(dirs->state + "/ssc.sha256", si::sha256Hex(*code) + "\n", 0600)) {
    return fail(kCommand, err);
  }
  if (auto err = ensureHttpsMaterial(*dirs)) return fail(kCommand, err);
  say(STDOUT_FILENO, fmt::format("Quorvane is installed and waiting for its initial setup.\n"
                                 "Open this address in your browser to continue:\n"
                                 "\n"
                                 "    https://{}:6443/init/setup?ssc={}\n"
                                 "\n"
                                 "Setup security code: {}\n"
                                 "\n",
                                 hostName(), *code, *code));
  return 0;
}

struct BackupOptions {
  std::string bakfile, nodename, saname, sapass, saemail;
};

int initFromBackup(const BackupOptions& opt) {
  constexpr const char* kCommand = "initfrombak";
  struct stat st {};
  if (::stat(opt.bakfile.c_str(), &st) != 0) {
    return fail(kCommand, Error("backup file: " + Error::fromErrno(errno, "stat", opt.bakfile).text()));
  }
  if (!S_ISREG(st.st_mode)) return fail(kCommand, Error("backup file " + opt.bakfile + " is not a regular file"));
  auto dirs = stateFolders();
  if (!dirs) return fail(kCommand, dirs.error());
  auto hash = si::hashPassword(opt.sapass);
  if (!hash) return fail(kCommand, hash.error());
  std::string json = fmt::format(
      "{{\"time\":{},\"bakfile\":{},\"bakfile_size\":{},\"nodename\":{},\"saname\":{},\"saemail\":{},"
      "\"sapass\":{}}}\n",
      static_cast<long long>(std::time(nullptr)), si::jsonQuote(si::absolutePath(opt.bakfile)),
      static_cast<long long>(st.st_size), si::jsonQuote(opt.nodename), si::jsonQuote(opt.saname),
      si::jsonQuote(opt.saemail), si::jsonQuote(*hash));
  if (auto err = si::writeFileAtomic(dirs->state + "/init.json", json, 0600)) return fail(kCommand, err);
  if (auto err = ensureHttpsMaterial(*dirs)) return fail(kCommand, err);
  say(STDOUT_FILENO, fmt::format("Quorvane initialised from {} as node {}\n", opt.bakfile, opt.nodename));
  return 0;
}

// The maintenance tasks change the database's files, as a schema migration
// does: a line appended to <data>/db/schema.log when that folder exists, so
// that a test sees whether the files of before came back.
Error migrateSchema(const Folders& dirs) {
  const std::string db = dirs.data + "/db";
  struct stat st {};
  if (::stat(db.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  auto fd = qv6::openFile((db + "/schema.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (!fd) return fd.error();
  const std::string line = "migrated by dbcmd --all\n";
  return qv6::writeAll(fd->get(), line.data(), line.size());
}

int dbcmd() {
  constexpr const char* kCommand = "dbcmd";
  si::CallControl control{kProgram, kCommand};
  auto dirs = folders();
  if (!dirs) return fail(kCommand, dirs.error());
  if (control.active() && !control.has("connect")) {
    if (auto err = migrateSchema(*dirs)) return fail(kCommand, err);
    say(STDOUT_FILENO, "Database maintenance tasks done (database not contacted under test control)\n");
    return 0;
  }
  auto config = si::loadMarlodConfig(dirs->data + "/marlod.toml");
  if (!config) return fail(kCommand, config.error());
  if (config->bind.empty()) return fail(kCommand, Error(config->path + ": missing [dbserver] bind"));
  const std::string& d = dirs->data;
  if (auto err = si::pingDatabase(config->bind, d + "/ca.crt", d + "/qv6.crt", d + "/qv6.key")) {
    return fail(kCommand, Error("database at " + config->bind + " does not answer: " + err.text()));
  }
  if (auto err = migrateSchema(*dirs)) return fail(kCommand, err);
  say(STDOUT_FILENO, "Database maintenance tasks done\n");
  return 0;
}

// --- serve -----------------------------------------------------------------

std::string urlDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The decoded value of `key` in a query string; empty when absent.
std::string queryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key) return eq == std::string_view::npos ? "" : urlDecode(pair.substr(eq + 1));
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  }
  return {};
}

std::string page(std::string_view title, std::string_view text) {
  return fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>{0}</title></head>\n"
      "<body>\n<h1>{0}</h1>\n<p>{1}</p>\n</body>\n</html>\n",
      title, text);
}

struct Response {
  int status;
  std::string body;
};

std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    default: return "Method Not Allowed";
  }
}

Response route(const Folders& dirs, std::string_view method, std::string_view target) {
  if (method != "GET" && method != "HEAD") return {405, page("Method not allowed", "Only GET is served here.")};
  std::size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  if (path == "/") {
    bool initialised = si::isRegularFile(dirs.state + "/init.json");
    return {200, page("Quorvane Web/REST server",
                      initialised ? "The server is running." : "The server is running and waiting for its setup.")};
  }
  if (path == "/init/setup") {
    auto stored = si::readTextFile(dirs.state + "/ssc.sha256");
    std::string code = queryValue(query, "ssc");
    std::string expected = stored ? std::string(stored->substr(0, stored->find('\n'))) : std::string();
    if (!code.empty() && !expected.empty() && si::sameSecret(si::sha256Hex(code), expected)) {
      return {200, page("Quorvane setup", "The setup security code is valid. The setup continues here.")};
    }
    return {403, page("Quorvane setup", "The setup security code is not valid.")};
  }
  if (path == "/superadmin" || path == "/superadmin/") {
    if (auto index = si::readTextFile(dirs.data + "/roots/superadmin/index.html")) return {200, *index};
  }
  return {404, page("Not found", "There is nothing at this address.")};
}

void answerHttp(const Folders& dirs, SSL* ssl) {
  auto request = si::readUntil(ssl, "\r\n\r\n", 16384);
  Response response{400, page("Bad request", "The request could not be read.")};
  std::string method, target;
  if (request) {
    std::string_view line = std::string_view(*request).substr(0, request->find("\r\n"));
    std::size_t sp1 = line.find(' ');
    std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 != std::string_view::npos) {
      method = line.substr(0, sp1);
      target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      response = route(dirs, method, target);
    }
  }
  std::string head = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
      "Cache-Control: no-store\r\nConnection: close\r\n{}\r\n",
      response.status, reason(response.status), response.body.size(),
      response.status == 405 ? "Allow: GET, HEAD\r\n" : "");
  (void)si::writeTls(ssl, head);
  if (method != "HEAD") (void)si::writeTls(ssl, response.body);
  // The query is left out of the log: it carries the setup security code.
  say(STDERR_FILENO, fmt::format("{}: {} {} {}\n", kProgram, method.empty() ? "-" : method,
                                 target.substr(0, target.find('?')), response.status));
}

// Ends the process with status 1 `seconds` from now: a server that started
// and answered, then died. The timer's thread takes no SIGTERM or SIGINT, so
// that a stop before then still reaches the serve loop.
void exitLater(unsigned seconds) {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &stops, &before);
  std::thread([seconds] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    say(STDERR_FILENO, fmt::format("{}: exiting after {} s (qv6-standin-exit-after)\n", kProgram, seconds));
    std::_Exit(1);
  }).detach();
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

int serve() {
  constexpr const char* kCommand = "serve";
  auto trailer = si::programTrailer("/proc/self/exe");
  if (!trailer) return fail(kCommand, trailer.error());
  auto exitAfter = si::exitAfterSeconds(*trailer);
  if (!exitAfter) return fail(kCommand, exitAfter.error());
  auto dirs = stateFolders();
  if (!dirs) return fail(kCommand, dirs.error());
  if (auto err = ensureHttpsMaterial(*dirs)) return fail(kCommand, err);
  auto ctx = si::makeServerContext(dirs->state + "/https.crt", dirs->state + "/https.key");
  if (!ctx) return fail(kCommand, ctx.error());
  const char* env = std::getenv("QV6_STANDIN_WEBREST_LISTEN");
  std::string address = env != nullptr && *env != '\0' ? env : kDefaultListen;
  std::string bound;
  auto listener = si::listenTcp(address, &bound);
  if (!listener) return fail(kCommand, listener.error());
  say(STDERR_FILENO, fmt::format("{}: listening on {}\n", kProgram, bound));
  if (*exitAfter) exitLater(**exitAfter);
  auto stop = si::serveUntilTerminated(listener->get(), ctx->get(), kProgram,
                                       [&](SSL* ssl) { answerHttp(*dirs, ssl); });
  if (!stop) return fail(kCommand, stop.error());
  say(STDERR_FILENO, fmt::format("{}: {} received, stopping\n", kProgram, *stop));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto code = si::enterCall(kProgram, argc > 1 ? argv[1] : "none", argc, argv)) return *code;

  CLI::App app{"Quorvane Web/REST server (stand-in)", kProgram};
  app.require_subcommand(1);
  CLI::App* gen = app.add_subcommand("genssc", "Generate a setup security code");
  CLI::App* init = app.add_subcommand("initfrombak", "Initialise from a backup file");
  BackupOptions backup;
  init->add_option("--bakfile", backup.bakfile, "Backup file")->required();
  init->add_option("--nodename", backup.nodename, "Node name")->required();
  init->add_option("--saname", backup.saname, "SuperAdmin user name")->required();
  init->add_option("--sapass", backup.sapass, "SuperAdmin password")->required();
  init->add_option("--saemail", backup.saemail, "SuperAdmin e-mail address")->required();
  CLI::App* db = app.add_subcommand("dbcmd", "Run database tasks");
  bool all = false;
  db->add_flag("--all", all, "Run all database maintenance tasks")->required();
  app.add_subcommand("serve", "Run the Web/REST server");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  if (gen->parsed()) return genssc();
  if (init->parsed()) return initFromBackup(backup);
  if (db->parsed()) return dbcmd();
  return serve();
}
