#include "verify/signature_check.h"

#include <fmt/format.h>

#include <exception>
#include <string>

#include "logger/logger.h"
#include "verify/ed25519_verifier.h"
#include "verify/trust_block.h"

namespace qv6 {
namespace {

// The name the log uses for the signed program, whatever file is opened.
constexpr std::string_view kProgramName = "qv6-setup";

struct Outcome {
  Error error;
  bool fault = false;  // an internal fault, reported by the guard
};

Outcome check(const Result<SelfImage>& image, std::string_view publicKeyBase64) {
  auto verifier = verify::NewEd25519Verifier(publicKeyBase64);
  if (!verifier) {
    logger::Error("Error instantiating verifier: {}", verifier.error().text());
    return {verifier.error()};
  }
  logger::Debug("Validating {} signature", kProgramName);
  Error err = image ? (*verifier)->VerifyOpenFile(image->fd(), image->signaturePath()) : image.error();
  if (verify::isFault(err)) return {err, true};
  if (err) logger::Error("Error validating {} signature: {}", kProgramName, err.text());
  return {err};
}

// A fault ends the check like a recovered panic: the exit trace first, then
// the fault's own line.
Error recovered(std::string_view fault) {
  logger::Trace("-sysValidateSignatures");
  logger::Error("Recovered from panic: {}", fault);
  return Error(fmt::format("panic: {}", fault));
}

}  // namespace

Error validateSignatures(const Result<SelfImage>& image, std::string_view publicKeyBase64) {
  try {
    logger::Trace("+sysValidateSignatures");
    Outcome outcome = check(image, publicKeyBase64);
    if (outcome.fault) return recovered(outcome.error.text());
    logger::Trace("-sysValidateSignatures");
    return outcome.error;
  } catch (const std::exception& e) {
    return recovered(e.what());
  } catch (...) {
    return recovered("unknown exception");
  }
}

Error sysValidateSignatures() {
  // The key is the one of the program's trust block: the packer writes the
  // key that signs the finished program there.
  auto trust = builtInTrust();
  if (!trust) {
    logger::Trace("+sysValidateSignatures");
    logger::Error("Error instantiating verifier: {}", trust.error().text());
    logger::Trace("-sysValidateSignatures");
    return trust.error();
  }
  return validateSignatures(SelfImage::running(), verify::encodeBase64(trust->key));
}

}  // namespace qv6
