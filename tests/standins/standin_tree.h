// Test fixture for the stand-in programs: an installation-like tree in a
// temporary folder (root/bin, root/data with the demo marlod.toml), a control
// folder and a unit folder, and the environment that points the stand-ins at
// them.
#pragma once

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "standins/x509.h"
#include "support/standin_process.h"
#include "support/temp_dir.h"

namespace qv6::testing {

inline const std::string kMarlod = QV6_STANDIN_MARLOD;
inline const std::string kWebrest = QV6_STANDIN_WEBREST;
inline const std::string kWrk = QV6_STANDIN_WRK;
inline const std::string kDemoPayload = QV6_DEMO_PAYLOAD_DIR;

struct StandinTree {
  ScopedTempDir tmp;
  std::string root = tmp / "root";
  std::string bin = root + "/bin";
  std::string data = root + "/data";
  std::string conf = data + "/marlod.toml";
  std::string db = data + "/db";
  std::string ctl = tmp / "ctl";
  std::string units = tmp / "units";

  StandinTree() {
    for (const auto& dir : {bin, data, ctl, units}) std::filesystem::create_directories(dir);
    std::filesystem::copy_file(kDemoPayload + "/marlod.toml", conf);
  }

  // Copies a built stand-in into bin (the programs find their data folder
  // relative to their own) and returns its path there.
  std::string install(const std::string& exe) const {
    std::string to = bin + "/" + std::filesystem::path(exe).filename().string();
    std::filesystem::copy_file(exe, to, std::filesystem::copy_options::overwrite_existing);
    return to;
  }

  [[nodiscard]] ProgramOptions options() const {
    return {.env = {{"QV6_STANDIN_CONTROL", ctl}, {"QV6_STANDIN_UNIT_DIR", units}}, .cwd = bin};
  }

  ProgramRun run(const std::string& exe, const std::vector<std::string>& args) const {
    return runProgram(exe, args, options());
  }

  void control(const std::string& name, const std::string& content = {}) const { writeFile(ctl + "/" + name, content); }
  [[nodiscard]] std::string calls() const { return readFile(ctl + "/calls.log"); }

  // Database unit, authority, server certificate and the client pair qv6.
  void installDatabase() const {
    ProgramRun svc = run(kMarlod, {"svc", "install", "-s", "qv6-marlodb", "-c", conf, "-a", "tellurix", "-p", "pw", "-i"});
    ProgramRun cert = run(kMarlod, {"makeclientcert", "-c", db, "-o", data, "-u", "qv6"});
    if (svc.exitCode != 0 || cert.exitCode != 0) throw std::runtime_error(svc.err + cert.err);
  }

  // Points [dbserver] bind (the first bind of marlod.toml) at `address`.
  void setDatabaseAddress(const std::string& address) const {
    writeFile(conf, std::regex_replace(readFile(conf), std::regex("bind = \"[^\"]*\""), "bind = \"" + address + "\"",
                                       std::regex_constants::format_first_only));
  }
};

// Octal permission bits of `path`.
inline unsigned modeOf(const std::string& path) {
  return static_cast<unsigned>(std::filesystem::status(path).permissions()) & 07777;
}

// X509_verify_cert of `certPath` against the single authority `caPath`, for
// `purpose` (X509_PURPOSE_SSL_SERVER/CLIENT) and, when given, the IP address
// the certificate must name. Empty when the chain verifies, else the reason.
inline std::string verifyAgainst(const std::string& certPath, const std::string& caPath, int purpose,
                                 const std::string& ip = {}) {
  auto cert = standin::loadCertificate(certPath);
  auto ca = standin::loadCertificate(caPath);
  if (!cert || !ca) return "cannot load: " + cert.error().text() + ca.error().text();
  std::unique_ptr<X509_STORE, standin::OpenSslFree<X509_STORE_free>> store(X509_STORE_new());
  std::unique_ptr<X509_STORE_CTX, standin::OpenSslFree<X509_STORE_CTX_free>> ctx(X509_STORE_CTX_new());
  X509_STORE_add_cert(store.get(), ca->get());
  X509_STORE_CTX_init(ctx.get(), store.get(), cert->get(), nullptr);
  X509_STORE_CTX_set_purpose(ctx.get(), purpose);
  if (!ip.empty()) X509_VERIFY_PARAM_set1_ip_asc(X509_STORE_CTX_get0_param(ctx.get()), ip.c_str());
  if (X509_verify_cert(ctx.get()) == 1) return {};
  return X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
}

}  // namespace qv6::testing
