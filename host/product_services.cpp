/*
 * Renders a systemd unit from a small placeholder template and makes the calls that register and
 * start two services. UnitTemplate::parse cuts the template into an ordered list of literal and
 * placeholder pieces, and render joins them again with escaped values from a record. Installing
 * runs parse, render, write, reload and enable in that order and stops at the first error, except
 * that the reload's outcome is dropped. Starting the Web/REST unit is a separate call, made after
 * the install.
 */
#include "host/product_services.h"

#include <fmt/format.h>

#include "files/atomic_file.h"
#include "host/layout.h"
#include "logger/logger.h"

namespace qv6 {
namespace {

// Octal: the owner may read and write, everyone else may only read.
constexpr unsigned kUnitFileMode = 0644;

}  // namespace

qv6RestServiceTemplate webRestServiceValues() {
  // The values are matched to the fields by position (DbService, ExePath, WorkingDir). All three
  // are strings, so a swap would still compile and put the wrong path into the unit.
  return qv6RestServiceTemplate{
      layout::kDatabaseUnit + ".service",
      layout::kWebRest,
      layout::kBin,
  };
}

std::string escapeHtmlText(std::string_view value) {
  std::string out;
  // Only a first guess: an escaped byte can grow to five, so the string may still reallocate.
  out.reserve(value.size());
  for (char c : value) {
    // Works on single bytes. The bytes of a multi-byte UTF-8 character are all 0x80 or above,
    // match no case and so pass through unchanged. "a&b" becomes "a&amp;b".
    switch (c) {
      case '\0': out += "\xEF\xBF\xBD"; break;
      case '"': out += "&#34;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '+': out += "&#43;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

Result<UnitTemplate> UnitTemplate::parse(std::string_view name, std::string_view text) {
  UnitTemplate t;
  t.name_ = std::string(name);
  // Advances over literal text only. That is enough, because a placeholder containing a line feed
  // is refused below.
  int line = 1;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t open = text.find("{{", pos);
    const std::string_view literal = text.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
    if (!literal.empty()) t.pieces_.push_back(Piece{std::string(literal), false, line});
    for (char c : literal) line += c == '\n' ? 1 : 0;
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return Error(fmt::format("template: {}:{}: unclosed action", name, line));
    const std::string_view action = text.substr(open + 2, close - open - 2);
    // Needs the dot and at least one name character, with nothing else between the braces:
    // "{{.ExePath}}" passes, while "{{.}}" and "{{ .ExePath }}" are refused.
    const bool wellFormed = action.size() > 1 && action.front() == '.' &&
                            action.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_",
                                                     1) == std::string_view::npos;
    if (!wellFormed) {
      // fmt prints one brace for each doubled one, so this shows the action between "{{" and "}}".
      return Error(fmt::format("template: {}:{}: unexpected \"{{{{{}}}}}\" in placeholder", name, line, action));
    }
    t.pieces_.push_back(Piece{std::string(action.substr(1)), true, line});
    pos = close + 2;
  }
  return t;
}

Result<std::string> UnitTemplate::render(const qv6RestServiceTemplate& values) const {
  std::string out;
  for (const auto& piece : pieces_) {
    if (!piece.field) {
      out += piece.text;
      continue;
    }
    // Stays null when no name matches, which is how an unknown field is noticed; parse accepts any
    // well-formed name. A field added to the record needs its own line here.
    const std::string* value = nullptr;
    if (piece.text == "DbService") value = &values.DbService;
    if (piece.text == "ExePath") value = &values.ExePath;
    if (piece.text == "WorkingDir") value = &values.WorkingDir;
    if (value == nullptr) {
      return Error(fmt::format("template: {}:{}: executing \"{}\" at <.{}>: can't evaluate field {} in type "
                               "qv6RestServiceTemplate",
                               name_, piece.line, name_, piece.text, piece.text));
    }
    out += escapeHtmlText(*value);
  }
  return out;
}

// Takes the same template and values as sysInstallWebREST. The two must stay in step, or this text
// would differ from the installed file.
Result<std::string> renderWebRestUnit() {
  auto unitTemplate = UnitTemplate::parse("qv6Service", qv6Service);
  if (!unitTemplate) return unitTemplate.error();
  return unitTemplate->render(webRestServiceValues());
}

Error sysStartMarloDB(const ServiceOptions& options) {
  OperationTrace trace("sysStartMarloDB");
  logger::Debug("Enabling marlod service");
  // An Error tests true when it holds a failure, so a failed enable returns before the start is
  // tried.
  if (auto err = sysEnableService(layout::kDatabaseUnit, options)) {
    logger::Error("Error enabling marlod service: {}", err.text());
    return err;
  }
  logger::Debug("Starting marlod service");
  return sysStartService(layout::kDatabaseUnit, options);
}

Error sysInstallWebREST(const ServiceOptions& options) {
  OperationTrace trace("sysInstallWebREST");
  logger::Debug("Creating qv6-webrest service file");
  auto unitTemplate = UnitTemplate::parse("qv6Service", qv6Service);
  if (!unitTemplate) {
    logger::Error("Error creating qv6-webrest service file: {}", unitTemplate.error().text());
    return unitTemplate.error();
  }

  logger::Debug("Executing qv6-webrest service file template");
  auto text = unitTemplate->render(webRestServiceValues());
  if (!text) {
    logger::Error("Error executing qv6-webrest service file template: {}", text.error().text());
    return text.error();
  }

  logger::Debug("Writing qv6-webrest service file");
  // A failed write fails the operation: enabling whatever unit file is in
  // its place would report success for a unit this run did not write.
  // The rename replaces a link planted at the unit's name instead of
  // writing through it.
  if (auto err = writeFileAtomic(options.unitDir, layout::kWebRestUnitFile, *text,
                                 {.mode = kUnitFileMode, .refuseNonRegular = false})) {
    logger::Error("Error writing qv6-webrest service file: {}", err.text());
    return err;
  }
  // Comes after the write so that systemd reads the new unit file, and before the enable that
  // relies on it.
  logger::Debug("Reloading systemd daemon");
  (void)executeCommand(options.systemctl, {"daemon-reload"}, options.command);  // outcome not needed

  logger::Debug("Enabling qv6-webrest service");
  return sysEnableService(layout::kWebRestUnit, options);
}

Error sysStartWebREST(const ServiceOptions& options) {
  OperationTrace trace("sysStartWebREST");
  logger::Debug("Starting qv6-webrest service");
  return sysStartService(layout::kWebRestUnit, options);
}

}  // namespace qv6
