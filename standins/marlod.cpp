// marlod: stand-in for the product's database daemon.
//
//   marlod svc install -s NAME -c CONF [-a USER -p PASS] [-i]
//       Writes the systemd unit NAME.service that runs `marlod serve -c CONF`
//       (in /etc/systemd/system, or in $QV6_STANDIN_UNIT_DIR for tests); it
//       does not run systemctl. Sets the web-interface administrator (kept as
//       a PBKDF2 hash in <workdir>/webadmin.json) and, with -i, creates the
//       certificate authority (ca.crt, ca.key; an existing one is kept) and
//       the server certificate for 127.0.0.1/localhost (server.crt,
//       server.key) in the work folder of CONF, made 0700 when missing.
//   marlod makeclientcert -c DIR -o OUT -u USER
//       Writes OUT/USER.crt and OUT/USER.key, issued by the authority in DIR,
//       and the authority's certificate OUT/ca.crt.
//   marlod serve -c CONF
//       Listens on CONF's [dbserver] bind address with TLS (client
//       certificates of the authority required when [dbserver] secure is not
//       false) and answers "PING\n" with "PONG\n" until SIGTERM or SIGINT.
//
// Exit status 0 on success, 1 on failure (with a message on standard error),
// 2 for a malformed command line. Test control: standins/control.h.
#include <cstdlib>
#include <string>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/unique_fd.h"
#include "standins/control.h"
#include "standins/files.h"
#include "standins/marlod_config.h"
#include "standins/secrets.h"
#include "standins/tls_link.h"
#include "standins/x509.h"

namespace {

using qv6::Error;
using qv6::Result;
namespace si = qv6::standin;

constexpr const char* kProgram = "marlod";
constexpr int kLeafDays = 1825;

void say(int fd, const std::string& text) { (void)qv6::writeAll(fd, text.data(), text.size()); }

int fail(std::string_view command, const Error& err) {
  say(STDERR_FILENO, fmt::format("{}: {}: {}\n", kProgram, command, err.text()));
  return 1;
}

std::string commandName(int argc, char** argv) {
  if (argc < 2) return "none";
  std::string first = argv[1];
  if (first == "svc" && argc >= 3) return "svc-" + std::string(argv[2]);
  return first;
}

std::string unitFolder() {
  const char* env = std::getenv("QV6_STANDIN_UNIT_DIR");
  return env != nullptr && *env != '\0' ? env : "/etc/systemd/system";
}

// A unit name of the characters systemd allows, so that it stays a file
// name inside the unit folder.
bool validUnitName(const std::string& name) {
  if (name.empty() || name.size() > 200 || name.front() == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.' || c == '@' || c == ':';
    if (!ok) return false;
  }
  return true;
}

bool hasControlChar(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// One word of an ExecStart= line: quoted when it holds anything but plain
// path characters; specifiers (%) and variables ($) are escaped.
std::string execWord(std::string_view word) {
  bool plain = !word.empty();
  for (char c : word) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
              c == '_' || c == '-' || c == '+' || c == ':' || c == '@' || c == '=' || c == ',';
    plain = plain && ok;
  }
  std::string out;
  for (char c : word) {
    if (c == '%') out += "%%";
    else if (c == '$') out += "$$";
    else if (!plain && (c == '\\' || c == '"')) out += std::string("\\") + c;
    else out += c;
  }
  return plain ? out : "\"" + out + "\"";
}

std::string escapeSpecifiers(std::string_view text) {
  std::string out;
  for (char c : text) out += c == '%' ? std::string("%%") : std::string(1, c);
  return out;
}

std::string unitText(const std::string& name, const std::string& exe, const std::string& conf) {
  return fmt::format(
      "[Unit]\n"
      "Description=MarloDB database server ({})\n"
      "After=network.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={} serve -c {}\n"
      "WorkingDirectory={}\n"
      "Restart=on-failure\n"
      "RestartSec=5s\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      name, execWord(exe), execWord(conf), escapeSpecifiers(si::parentFolder(exe)));
}

Error writeAdministrator(const std::string& workdir, const std::string& user, const std::string& password) {
  auto hash = si::hashPassword(password);
  if (!hash) return hash.error();
  std::string json = fmt::format("{{\"user\":{},\"password\":{}}}\n", si::jsonQuote(user), si::jsonQuote(*hash));
  return si::writeFileAtomic(workdir + "/webadmin.json", json, 0600);
}

// The authority of `workdir` (kept when present) and a fresh server
// certificate issued by it.
Error createSecurityMaterial(const std::string& workdir) {
  std::string caCert = workdir + "/ca.crt", caKey = workdir + "/ca.key";
  si::CertPair ca;
  if (si::isRegularFile(caCert) && si::isRegularFile(caKey)) {
    auto existing = si::loadCertPair(caCert, caKey);
    if (!existing) return existing.error();
    ca = std::move(*existing);
  } else {
    auto made = si::issueCertificate(
        {.kind = si::CertKind::authority, .commonName = "MarloDB CA", .dnsNames = {}, .ipAddresses = {}}, nullptr);
    if (!made) return made.error();
    ca = std::move(*made);
    if (auto err = si::writePrivateKey(caKey, ca.key.get())) return err;
    if (auto err = si::writeCertificate(caCert, ca.cert.get())) return err;
  }
  auto server = si::issueCertificate({.kind = si::CertKind::server,
                                      .commonName = "localhost",
                                      .dnsNames = {"localhost"},
                                      .ipAddresses = {"127.0.0.1", "::1"},
                                      .validDays = kLeafDays},
                                     &ca);
  if (!server) return server.error();
  if (auto err = si::writePrivateKey(workdir + "/server.key", server->key.get())) return err;
  return si::writeCertificate(workdir + "/server.crt", server->cert.get());
}

struct SvcInstallOptions {
  std::string name, conf, user, password;
  bool init = false;
};

int svcInstall(const SvcInstallOptions& opt) {
  constexpr const char* kCommand = "svc install";
  if (!validUnitName(opt.name)) return fail(kCommand, Error("invalid service name " + si::jsonQuote(opt.name)));
  auto config = si::loadMarlodConfig(opt.conf);
  if (!config) return fail(kCommand, config.error());
  auto exe = si::programPath();
  if (!exe) return fail(kCommand, exe.error());
  if (hasControlChar(*exe) || hasControlChar(config->path)) {
    return fail(kCommand, Error("control characters in a path of the unit"));
  }

  if (auto err = si::makeFolders(config->workdir, 0700)) return fail(kCommand, err);
  if (!opt.user.empty()) {
    if (auto err = writeAdministrator(config->workdir, opt.user, opt.password)) return fail(kCommand, err);
    say(STDOUT_FILENO, fmt::format("Web interface administrator {} set\n", opt.user));
  }
  if (opt.init) {
    if (auto err = createSecurityMaterial(config->workdir)) return fail(kCommand, err);
    say(STDOUT_FILENO, fmt::format("Certificate authority and server certificate ready in {}\n", config->workdir));
  }
  std::string unitName = opt.name.ends_with(".service") ? opt.name : opt.name + ".service";
  std::string unitPath = unitFolder() + "/" + unitName;
  if (auto err = si::writeFileAtomic(unitPath, unitText(opt.name, *exe, config->path), 0644)) {
    return fail(kCommand, err);
  }
  say(STDOUT_FILENO, fmt::format("Service {} installed: {}\n", opt.name, unitPath));
  return 0;
}

// A user name that is a plain file name and fits a certificate's CN.
bool validUserName(const std::string& user) {
  return !user.empty() && user.size() <= 64 && user != "." && user != ".." &&
         user.find('/') == std::string::npos && !hasControlChar(user);
}

int makeClientCert(const std::string& caDir, const std::string& outDir, const std::string& user) {
  constexpr const char* kCommand = "makeclientcert";
  if (!validUserName(user)) return fail(kCommand, Error("invalid user name " + si::jsonQuote(user)));
  auto ca = si::loadCertPair(caDir + "/ca.crt", caDir + "/ca.key");
  if (!ca) return fail(kCommand, Error("no certificate authority in " + caDir + ": " + ca.error().text()));
  if (!si::isDirectory(outDir)) return fail(kCommand, Error("output folder " + outDir + " does not exist"));
  auto client = si::issueCertificate(
      {.kind = si::CertKind::client, .commonName = user, .dnsNames = {}, .ipAddresses = {}, .validDays = kLeafDays},
      &*ca);
  if (!client) return fail(kCommand, client.error());
  std::string base = outDir + "/" + user;
  if (auto err = si::writePrivateKey(base + ".key", client->key.get())) return fail(kCommand, err);
  if (auto err = si::writeCertificate(base + ".crt", client->cert.get())) return fail(kCommand, err);
  if (auto err = si::writeCertificate(outDir + "/ca.crt", ca->cert.get())) return fail(kCommand, err);
  say(STDOUT_FILENO, fmt::format("Client certificate for {} written to {}.crt\n", user, base));
  return 0;
}

int serve(const std::string& conf) {
  constexpr const char* kCommand = "serve";
  auto config = si::loadMarlodConfig(conf);
  if (!config) return fail(kCommand, config.error());
  if (config->bind.empty()) return fail(kCommand, Error(config->path + ": missing [dbserver] bind"));
  const std::string& dir = config->workdir;
  auto ctx = si::makeServerContext(dir + "/server.crt", dir + "/server.key", config->secure ? dir + "/ca.crt" : "");
  if (!ctx) return fail(kCommand, ctx.error());
  std::string bound;
  auto listener = si::listenTcp(config->bind, &bound);
  if (!listener) return fail(kCommand, listener.error());
  say(STDERR_FILENO, fmt::format("{}: listening on {}\n", kProgram, bound));
  auto stop = si::serveUntilTerminated(listener->get(), ctx->get(), kProgram, si::answerPing);
  if (!stop) return fail(kCommand, stop.error());
  say(STDERR_FILENO, fmt::format("{}: {} received, stopping\n", kProgram, *stop));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto code = si::enterCall(kProgram, commandName(argc, argv), argc, argv)) return *code;

  CLI::App app{"MarloDB database daemon (stand-in)", kProgram};
  app.require_subcommand(1);

  CLI::App* svc = app.add_subcommand("svc", "Service management");
  svc->require_subcommand(1);
  CLI::App* install = svc->add_subcommand("install", "Register the systemd service");
  SvcInstallOptions svcOpt;
  install->add_option("-s", svcOpt.name, "Service name")->required();
  install->add_option("-c", svcOpt.conf, "Configuration file")->required();
  auto* userOpt = install->add_option("-a", svcOpt.user, "Web interface administrator");
  auto* passOpt = install->add_option("-p", svcOpt.password, "Web interface administrator's password");
  userOpt->needs(passOpt);
  passOpt->needs(userOpt);
  install->add_flag("-i", svcOpt.init, "Create the certificate authority, certificates and keys");

  CLI::App* client = app.add_subcommand("makeclientcert", "Write a client certificate");
  std::string caDir, outDir, user;
  client->add_option("-c", caDir, "Folder of the certificate authority")->required();
  client->add_option("-o", outDir, "Output folder")->required();
  client->add_option("-u", user, "User name (the certificate's CN)")->required();

  CLI::App* serveCmd = app.add_subcommand("serve", "Run the database server");
  std::string serveConf;
  serveCmd->add_option("-c", serveConf, "Configuration file")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  if (install->parsed()) return svcInstall(svcOpt);
  if (client->parsed()) return makeClientCert(caDir, outDir, user);
  return serve(serveConf);
}
