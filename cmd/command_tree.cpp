/*
 * Turns the command line into one action and an exit status, and writes the manual page from the
 * same definitions. Constant tables describe the commands and flags; makeTree turns them into a
 * CLI11 parser whose options write straight into a ParsedFlags, which therefore has to outlive the
 * tree. Execute parses, replaces password sources with the passwords themselves, publishes the
 * values to the settings store and only then runs the chosen command, so that an action finds its
 * settings in place. manualPage builds the same tree without parsing anything and walks it to
 * print roff text, so a command or flag added to the tables appears in the help and in the manual
 * alike.
 */
#include "cmd/command_tree.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <sstream>

#include <CLI/CLI.hpp>

#include <fmt/format.h>

#include "base/error.h"
#include "base/exit_status.h"
#include "base/settings.h"
#include "base/stdout.h"
#include "base/version.h"
#include "cmd/completion.h"
#include "console/progress_bar.h"
#include "files/json_text.h"
#include "files/path.h"
#include "files/secret_text.h"
#include "host/layout.h"
#include "host/root_check.h"
#include "host/run_lock.h"
#include "logger/journal_sink.h"
#include "verify/trust_block.h"

namespace qv6 {
namespace {

// The parser shows a command's short description in command lists and its
// long description at the head of the command's own help.
class HelpFormatter final : public CLI::Formatter {
 public:
  // The map is keyed by the address of the command object, so the text has to be registered for
  // the very object that the help is later asked for.
  void setLongDescription(const CLI::App* app, std::string text) { long_[app] = std::move(text); }

  // A command without a registered text falls back to CLI11's own description. The two line feeds
  // leave a blank line between the long text and the usage line.
  std::string make_description(const CLI::App* app) const override {
    auto it = long_.find(app);
    return it == long_.end() ? CLI::Formatter::make_description(app) : it->second + "\n\n";
  }

  // The usage line leaves out the hidden positional that swallows ignored
  // words.
  std::string make_usage(const CLI::App* app, std::string name) const override {
    // The line is built from what the command really has: "Usage: qv6-setup install [OPTIONS]" for
    // install, whose only positional is hidden, and "Usage: qv6-setup help [OPTIONS] [command]"
    // for help, whose topic is shown. The -h flag that CLI11 adds by itself already counts as an
    // option.
    std::string usage = "Usage: " + name;
    if (!app->get_options([](const CLI::Option* opt) { return opt->nonpositional(); }).empty()) usage += " [OPTIONS]";
    for (const CLI::Option* opt : app->get_options([](const CLI::Option* o) { return o->get_positional(); })) {
      // A positional is hidden by giving it an empty group, which is what makeTree does with the
      // ignored words.
      if (!opt->get_group().empty()) usage += " [" + opt->get_name(true, false) + "]";
    }
    if (!app->get_subcommands({}).empty()) usage += " [SUBCOMMAND]";
    return usage + "\n";
  }

 private:
  // The pointers serve as lookup keys and own nothing; the commands belong to the parser tree.
  std::map<const CLI::App*, std::string> long_;
};

// The texts of one command. The address of a record also identifies the command: kFlags points to
// it and makeTree compares these pointers, so a record must stay a single named constant and not
// be copied.
struct CommandRecord {
  const char* name;
  const char* shortDescription;
  const char* longDescription;
};

// The name is the first word of each usage line, because helpOf climbs from a command up to the
// root and puts the names in front.
constexpr CommandRecord kRoot{
    "qv6-setup", "Installs, updates, or removes Quorvane",
    "This program installs, updates, or removes Quorvane onto/from\nyour system."};
constexpr CommandRecord kInstall{"install", "Install or update Quorvane onto your system",
                                 "This command installs or updates Quorvane onto your system.\n"
                                 "This command will automatically detect if Quorvane is already\n"
                                 "installed on your system and will update it if needed. If it is not\n"
                                 "already installed, it will install it."};
constexpr CommandRecord kUninstall{"uninstall", "Removes Quorvane from your system",
                                   "This command removes Quorvane from your system."};
constexpr CommandRecord kRollback{"rollback", "Return Quorvane to the version kept by the last update",
                                  "This command returns the installation to the previous version that the last\n"
                                  "update or repair kept: it stops the services, puts that version's files back\n"
                                  "with its configuration and unit files, starts the services again and checks\n"
                                  "that they stay up. The database stays as it is unless --database is given."};
constexpr CommandRecord kStatus{"status", "Show what is installed and whether it runs",
                                "This command shows the installed version, when it was installed and last\n"
                                "maintained, the last setup run and whether one was interrupted or\n"
                                "failed, the state of every service, the initialisation and, when the\n"
                                "installation is not healthy, why. It changes nothing."};
constexpr CommandRecord kVerify{"verify", "Check the installed files against the installation's record",
                                "This command compares every installed file, the two unit files and\n"
                                "/usr/bin/qv6-setup with what the setup program installed, and lists\n"
                                "what is missing, changed or added. It changes nothing."};
constexpr CommandRecord kHistory{"history", "Show the last setup runs on this host",
                                 "This command lists the last 50 runs of install and uninstall on this host,\n"
                                 "newest first: when each started and ended, its kind, the versions before\n"
                                 "and after it, its result, the step a run that did not succeed had reached\n"
                                 "and its run ID (QV6_RUN_ID in the system journal). It changes nothing."};
constexpr CommandRecord kJournalCatalog{
    "journal-catalog", "Print the system journal's catalog of the run events",
    "This command prints the catalog of the MESSAGE_IDs that qv6-setup gives the\n"
    "events of its runs in the system journal (start, success, failure, rollback,\n"
    "recovery), in the format of systemd's catalog files. Install it with\n"
    "qv6-setup journal-catalog > /usr/lib/systemd/catalog/qv6-setup.catalog\n"
    "and journalctl --update-catalog; journalctl -x then explains the events."};
constexpr CommandRecord kVersion{"version", "Print the version of qv6-setup", "This command prints the version of qv6-setup."};

// Decides where a flag's value goes: Boolean is a switch without a value stored in
// ParsedFlags::flags, Text takes a value stored in ParsedFlags::texts.
enum class FlagType { Boolean, Text };

// Shown as the value type of --progress. The words are spelled out again in the error message of
// its check and in the flag's help text, and progressModeFromWord decides which are accepted, so a
// new mode has to be added in all of these places.
constexpr std::string_view kProgressWords = "bar|plain|none";

// One flag of one command. A flag that several commands share has one row for each of them,
// because every row is attached to a single command.
struct FlagRecord {
  const CommandRecord* command;
  const char* name;  // CLI11 option names: "-s,--silent"
  FlagType type;
  // The settings key under which the value is published. Rows with the same key share one storage
  // slot: --json of install and --json of status both write key::kJson. That works because one run
  // accepts at most one command. Where the commands must be told apart, the keys differ, as with
  // the three --silent flags.
  std::string_view key;
  const char* help;
};

// Within a command the order of the rows is the order in which the help and the manual page list
// the flags. A new row needs no other registration unless its value needs a check of its own or
// its command is not yet known to the selection in makeTree.
constexpr FlagRecord kFlags[] = {
    {&kInstall, "-s,--silent", FlagType::Boolean, key::kSilentInstall, "Silent install (assume Y on all prompts)"},
    {&kInstall, "-u,--update", FlagType::Boolean, key::kUpdate, "Update an existing installation"},
    {&kInstall, "-r,--repair", FlagType::Boolean, key::kRepair, "Repair an existing installation"},
    {&kInstall, "--bakfile", FlagType::Text, key::kBakFile, "Initialize from this existing backup file"},
    {&kInstall, "--nodename", FlagType::Text, key::kNodeName,
     "Name of this node (all lowercase, no spaces, no special chars)"},
    {&kInstall, "--saname", FlagType::Text, key::kSaName, "Username of the first SuperAdmin account"},
    {&kInstall, "--sapass", FlagType::Text, key::kSaPass,
     "Password of the first SuperAdmin account (\"-\": read one line from standard input)"},
    {&kInstall, "--sapass-file", FlagType::Text, key::kSaPassFile,
     "Read the password of the first SuperAdmin account from this file (root's, mode 0600)"},
    {&kInstall, "--saemail", FlagType::Text, key::kSaEmail, "Email of the first SuperAdmin account"},
    {&kInstall, "--norollback", FlagType::Boolean, key::kNoRollback, "Does not rollback installation if it fails"},
    {&kInstall, "--trace", FlagType::Boolean, key::kTrace, "Enables trace logging"},
    {&kInstall, "--allow-downgrade", FlagType::Boolean, key::kAllowDowngrade,
     "Install even when the installed version is newer (as a maintenance)"},
    {&kInstall, "--rollback-on-failure", FlagType::Boolean, key::kRollbackOnFailure,
     "An update or repair that fails, or whose services do not stay up, brings the version it replaced back"},
    {&kInstall, "--trust-key", FlagType::Text, key::kTrustKey,
     "Trust this program's signing key (its SHA-256 fingerprint, checked with its maker) in place of the pinned one"},
    {&kInstall, "--progress", FlagType::Text, key::kProgress,
     "How copies are shown: bar (terminal progress bars, the default), plain (one line per copy when it ends, "
     "for pipes and logs) or none"},
    {&kInstall, "--plan", FlagType::Boolean, key::kPlan,
     "Print what the run would do (the decision, each payload file, the services, the space) and change nothing; "
     "exit 0 no change, 2 changes, 1 refused"},
    {&kInstall, "--json", FlagType::Boolean, key::kJson, "With --plan: print the plan as one JSON object"},
    {&kUninstall, "-s,--silent", FlagType::Boolean, key::kSilentUninstall,
     "Silent uninstall (assume Y on all prompts)"},
    {&kUninstall, "--plan", FlagType::Boolean, key::kPlan,
     "Print what the removal would stop and remove and change nothing; exit 0 nothing installed, 2 something to "
     "remove, 1 refused"},
    {&kUninstall, "--json", FlagType::Boolean, key::kJson, "With --plan: print the plan as one JSON object"},
    {&kRollback, "-s,--silent", FlagType::Boolean, key::kSilentRollback,
     "Silent rollback (assume Y on all prompts)"},
    {&kRollback, "--database", FlagType::Boolean, key::kRollbackDatabase,
     "Also restore the database as it was before the update (data written since then is lost); needs the snapshot "
     "an update with --rollback-on-failure keeps"},
    {&kStatus, "--json", FlagType::Boolean, key::kJson, "Print one JSON object instead of the table"},
    {&kVerify, "--json", FlagType::Boolean, key::kJson, "Print one JSON object instead of the findings"},
    {&kHistory, "--json", FlagType::Boolean, key::kJson, "Print one JSON object instead of the table"},
    {&kVersion, "--json", FlagType::Boolean, key::kJson,
     "Print one JSON object: version, platform and the fingerprint of the signing key"},
};

// Values parsed from the command line, published to the settings store once
// parsing has succeeded.
struct ParsedFlags {
  // The parser keeps references to the mapped values. A std::map leaves its elements in place when
  // others are inserted, which a vector or a hash table with open addressing would not do. The
  // keys are views, so they must refer to text that outlives the map, as the key constants do.
  std::map<std::string_view, bool> flags;
  std::map<std::string_view, std::string> texts;
  std::vector<std::string> ignoredWords;  // positional words after install/uninstall
};

// The root owns all commands; the plain pointers refer into it and are valid as long as it lives.
// They let Execute ask which command was parsed without comparing names.
struct Tree {
  std::unique_ptr<CLI::App> root;
  CLI::App* install = nullptr;
  CLI::App* uninstall = nullptr;
  CLI::App* rollback = nullptr;
  CLI::App* status = nullptr;
  CLI::App* verify = nullptr;
  CLI::App* history = nullptr;
  CLI::App* version = nullptr;
  CLI::App* journalCatalog = nullptr;
  bool versionFlag = false;
  CLI::App* help = nullptr;
  std::string helpTopic;
  CLI::App* completion = nullptr;
};

// `value` made absolute against the working folder and cleaned; empty stays
// empty. A working folder that cannot be read is a parse error.
std::string absoluteFromWorkingFolder(std::string value) {
  // The empty test comes first because front() of an empty string is undefined. An absolute path
  // is returned exactly as given; joinPath sees relative ones only.
  if (value.empty() || value.front() == '/') return value;
  std::string cwd(PATH_MAX, '\0');
  // ValidationError is one of CLI11's parse errors, so throwing it here, in the middle of parsing,
  // ends in the same report and exit status as a mistyped flag.
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    throw CLI::ValidationError("path", "the working folder cannot be read: " + errnoText(errno));
  }
  // c_str() cuts the buffer at the terminator that getcwd wrote; passing the string itself would
  // carry the rest of its PATH_MAX zero bytes into the path.
  return joinPath(cwd.c_str(), value);
}

// A key fingerprint as keys are named everywhere: 64 hex digits, lower case.
std::string keyFingerprintText(std::string value) {
  // SHA-256 gives 32 bytes, so 64 digits without separators. The same fingerprint written with
  // colons between the bytes has 64 + 31 = 95 characters and is refused.
  if (value.size() != 64 || !std::all_of(value.begin(), value.end(), ::isxdigit)) {
    throw CLI::ValidationError("--trust-key", "a key fingerprint is 64 hexadecimal digits (SHA-256)");
  }
  // Lower case gives each key a single spelling, so the published value can be compared as plain
  // text.
  std::transform(value.begin(), value.end(), value.begin(), ::tolower);
  return value;
}

// The passwords from where the operator put them instead of the command
// line: the SuperAdmin password from a root-only file (--sapass-file) or
// standard input (--sapass -), the database password from the root-only file
// QV6SETUP_DBPASS_FILE names. The setup program then holds them in no
// argument of its own, and a file that cannot be used stops the run before
// anything changes.
Error readPasswordSources(ParsedFlags& parsed) {
  // An empty variable counts as unset. kDbPass belongs to no command line flag, so its entry
  // exists in the map only when the file was read here.
  if (const char* file = std::getenv("QV6SETUP_DBPASS_FILE"); file != nullptr && *file != '\0') {
    auto secret = readSecretFile(file);
    if (!secret) return Error("QV6SETUP_DBPASS_FILE: " + secret.error().text());
    parsed.texts[key::kDbPass] = std::move(*secret);
  }
  // Both references stay valid together, since a lookup that inserts into a std::map does not move
  // existing elements.
  std::string& password = parsed.texts[key::kSaPass];
  const std::string& file = parsed.texts[key::kSaPassFile];
  // The exclusion is tested before anything is read, so "--sapass - --sapass-file F" is refused
  // without waiting for standard input. A file whose password is a single "-" is taken literally,
  // because the test for "-" belongs to the branch without a file.
  if (!file.empty()) {
    if (!password.empty()) return Error("--sapass and --sapass-file exclude each other");
    auto secret = readSecretFile(file);
    if (!secret) return Error("--sapass-file: " + secret.error().text());
    password = std::move(*secret);
  } else if (password == "-") {
    auto secret = readSecretLine(STDIN_FILENO, "standard input");
    if (!secret) return Error("--sapass -: " + secret.error().text());
    password = std::move(*secret);
  }
  return {};
}

// CLI11 copies the formatter and the option defaults of the parent when a sub-command is created.
// Both must therefore be set on the parent before this is called. The parent owns the returned
// command.
CLI::App* addCommand(CLI::App& parent, HelpFormatter& formatter, const CommandRecord& record) {
  CLI::App* app = parent.add_subcommand(record.name, record.shortDescription);
  formatter.setLongDescription(app, record.longDescription);
  return app;
}

// Builds the whole parser and binds its options to `parsed`, which must stay at its address for as
// long as the tree is used. Nothing is parsed here, so manualPage can use the tree as a mere
// description. The order matters: root defaults first, then the commands, then their flags, then
// the rules that refer to flags.
Tree makeTree(ParsedFlags& parsed) {
  Tree tree;
  auto formatter = std::make_shared<HelpFormatter>();
  tree.root = std::make_unique<CLI::App>(kRoot.shortDescription, kRoot.name);
  formatter->setLongDescription(tree.root.get(), kRoot.longDescription);
  tree.root->formatter(formatter);
  // A repeated option takes its last value: "--nodename a --nodename b" gives b. By default CLI11
  // refuses a single-value option that is given twice.
  tree.root->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // No command at all is accepted and leads to the general help. After the first command a further
  // command name is no longer taken as one: in "install status" the second word is an ignored word
  // of install.
  tree.root->require_subcommand(0, 1);

  tree.install = addCommand(*tree.root, *formatter, kInstall);
  tree.uninstall = addCommand(*tree.root, *formatter, kUninstall);
  tree.rollback = addCommand(*tree.root, *formatter, kRollback);
  tree.status = addCommand(*tree.root, *formatter, kStatus);
  tree.verify = addCommand(*tree.root, *formatter, kVerify);
  tree.history = addCommand(*tree.root, *formatter, kHistory);
  tree.version = addCommand(*tree.root, *formatter, kVersion);
  tree.journalCatalog = addCommand(*tree.root, *formatter, kJournalCatalog);
  tree.root->add_flag("--version", tree.versionFlag, "Print the version of qv6-setup");
  // rollback, version and journal-catalog are not in this list, so an extra word after one of them
  // is a parse error. All five commands may share one vector because a single run parses one
  // command.
  for (CLI::App* command : {tree.install, tree.uninstall, tree.status, tree.verify, tree.history}) {
    // Extra words after the command are accepted and ignored; unknown flags
    // are still refused.
    command->add_option("args", parsed.ignoredWords)->group("");
  }
  // Looking up parsed.flags or parsed.texts below also creates the entry, as false or as empty
  // text. Every flag of the table thus has a value after parsing, whether it was given or not, and
  // Execute publishes all of them.
  for (const FlagRecord& flag : kFlags) {
    // Records are matched by address. The last branch takes whatever is left, so flags of a newly
    // added command would land on version until the command gets its own branch here.
    CLI::App* command = flag.command == &kInstall     ? tree.install
                        : flag.command == &kUninstall ? tree.uninstall
                        : flag.command == &kRollback  ? tree.rollback
                        : flag.command == &kStatus    ? tree.status
                        : flag.command == &kVerify    ? tree.verify
                        : flag.command == &kHistory   ? tree.history
                                                      : tree.version;
    if (flag.type == FlagType::Boolean) {
      command->add_flag(flag.name, parsed.flags[flag.key], flag.help);
    } else {
      // The validators below get an empty description on purpose: CLI11 appends a validator's
      // description to the type name, and the help would no longer show a plain "string".
      CLI::Option* option = command->add_option(flag.name, parsed.texts[flag.key], flag.help)->type_name("string");
      // The values are passed on as arguments and shown in the record and in
      // status: a line feed or an escape in them would forge lines.
      option->check(CLI::Validator(
          [](const std::string& value) -> std::string {
            // The bytes are compared as unsigned. With a signed char the bytes of UTF-8 text would
            // be negative and fall below 0x20; as unsigned, the 0xC3 0xA9 of an accented e pass,
            // while a line feed (0x0A), a tab (0x09) and DEL (0x7F) are refused.
            for (unsigned char c : value) {
              if (c < 0x20 || c == 0x7f) return "control characters are not allowed";
            }
            // For CLI11 an empty result accepts the value; any other text is the reason it
            // reports.
            return {};
          },
          "", "no control characters"));
      // A relative backup file names a file in the operator's folder, not in
      // the folder of the program that reads it.
      if (flag.key == key::kBakFile || flag.key == key::kSaPassFile) {
        // A transform replaces the stored value, where a check can only refuse it. The settings
        // therefore receive the absolute path, and a later change of the working folder cannot
        // redirect it.
        option->transform(absoluteFromWorkingFolder, "", "absolute path");
      }
      if (flag.key == key::kTrustKey) option->transform(keyFingerprintText, "", "key fingerprint");
      // One of the progress modes; the type name lists them for the help,
      // the manual page and the completion scripts.
      if (flag.key == key::kProgress) {
        // Replaces the "string" that was set when the option was created, so it has to come after
        // that.
        option->type_name(std::string(kProgressWords));
        option->check(CLI::Validator(
            [](const std::string& value) -> std::string {
              // The word is only tested here; it is published as the operator typed it, not as a
              // mode.
              return progressModeFromWord(value) ? std::string() : "must be bar, plain or none";
            },
            "", "progress mode"));
      }
    }
  }

  // --json is the form of a plan: without --plan it is a parse error.
  for (CLI::App* command : {tree.install, tree.uninstall}) {
    // get_option throws when the name is not registered, so this has to follow the loop that adds
    // the flags. status, verify, history and version have a --json without this condition.
    command->get_option("--json")->needs(command->get_option("--plan"));
  }

  tree.help = tree.root->add_subcommand("help", "Help about any command");
  // help is not made by addCommand because it has no CommandRecord; its long text is registered by
  // hand.
  formatter->setLongDescription(tree.help, "Help provides help for any command in the application.\n"
                                           "Simply type qv6-setup help [path to command] for full details.");
  tree.help->add_option("command", tree.helpTopic, "The command to show help for");

  tree.completion = addCompletionCommand(*tree.root);
  return tree;
}

// A command's help, with its usage line naming the whole command
// ("qv6-setup install"). The formatter is asked directly: the parser's own
// help() of a command shows the help of its chosen sub-command instead.
std::string helpOf(const CLI::App& app) {
  // Climbs through the parents and puts each name in front: "install" becomes "qv6-setup install".
  std::string name = app.get_name();
  for (const CLI::App* p = app.get_parent(); p != nullptr; p = p->get_parent()) name = p->get_name() + " " + name;
  return app.get_formatter()->make_help(&app, name, CLI::AppFormatMode::Normal);
}

}  // namespace

// Runs one command line and returns the exit status of the process. `args` must not contain the
// program name: the root takes no positional words, so it would be refused as an unknown argument.
// `parsed` is declared before the tree so that it is destroyed after the options that refer to it.
int Execute(std::span<const std::string> args, const CommandActions& actions) {
  ParsedFlags parsed;
  Tree tree = makeTree(parsed);
  CLI::App& root = *tree.root;

  // CLI11 takes words from the back of the vector: {"install", "-s"} is handed over as {"-s",
  // "install"}, and install is read first. The copy is needed as well, since parse() modifies its
  // argument.
  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them last first
  try {
    // CallForHelp is itself a kind of ParseError, so its handler has to come first; otherwise a
    // request for help would end with the failure status.
    root.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // Help of the innermost command that was named.
    const CLI::App* shown = &root;
    // Without a filter, get_subcommands() returns the commands that were parsed, so the loop
    // follows the named path downwards. "qv6-setup install --help" ends at install, and a bare
    // "--help" stays at the root.
    for (const CLI::App* sub = &root; !sub->get_subcommands().empty();) {
      sub = sub->get_subcommands().front();
      shown = sub;
    }
    writeStdout(helpOf(*shown));
    return kExitSuccess;
  } catch (const CLI::ParseError& error) {
    // The parser writes its report to streams; they reach the console
    // through base/stdout like everything else.
    std::ostringstream out;
    // exit() is used for its report alone. Its return value is CLI11's own error number, which is
    // dropped so that every parse error gives kExitFailure.
    std::ostringstream err;
    (void)root.exit(error, out, err);
    writeStdout(out.str());
    writeStderr(err.str());
    return kExitFailure;
  }

  // Has to run before the settings are published, because it replaces the "-" or the file name
  // with the password itself. Other commands skip it, so an unusable password file does not stop a
  // status or an uninstall.
  if (tree.install->parsed()) {
    if (auto err = readPasswordSources(parsed)) {
      writeStderr(fmt::format("qv6-setup install: {}\n", err.text()));
      return kExitFailure;
    }
  }
  // Flags that were not given are published too, as false or as empty text. A reader of the
  // settings cannot tell an absent text option from one given as an empty string.
  Settings values;
  for (const auto& [key, value] : parsed.flags) values.setFlag(key, value);
  for (const auto& [key, value] : parsed.texts) values.setText(key, value);
  publishSettings(std::move(values));

  // Tested before the commands, so "qv6-setup --version install" prints the version and does not
  // install.
  if (tree.versionFlag || tree.version->parsed()) {
    // The added line feed belongs to the text form alone; versionJson ends with its own.
    writeStdout(parsed.flags[key::kJson] ? versionJson() : versionLine() + "\n");
    return kExitSuccess;
  }
  // Answered ahead of the root check below, like the version, so an ordinary user can print it.
  if (tree.journalCatalog->parsed()) {
    writeStdout(journalCatalog());
    return kExitSuccess;
  }
  // The commands that run as root. A refused status or verify answers
  // "status unknown", as LSB status commands do.
  const struct {
    // Each row joins a command, the function that carries it out and the status for a refused
    // caller. --plan merely swaps the function in the row, so a plan passes the same root check as
    // the real run.
    const CLI::App* command;
    int (*action)();
    int refused;
  } rootCommands[] = {
      {tree.install, parsed.flags[key::kPlan] ? actions.doInstallPlan : actions.doInstall, kExitFailure},
      {tree.uninstall, parsed.flags[key::kPlan] ? actions.doUninstallPlan : actions.doUninstall, kExitFailure},
      {tree.rollback, actions.doRollback, kExitFailure},
      {tree.status, actions.doStatus, kExitUnknown},
      {tree.verify, actions.doVerify, kExitUnknown},
      {tree.history, actions.doHistory, kExitUnknown},
  };
  // At most one command can have been parsed, so the order of the rows does not matter. The
  // action's result becomes the exit status unchanged.
  for (const auto& [command, action, refused] : rootCommands) {
    if (!command->parsed()) continue;
    if (auto refusal = refuseNonRoot(command->get_name())) {
      writeStdout(refusal.text() + "\n");  // a plain line, not through the colour-tag renderer
      return refused;
    }
    return action();
  }
  // An unknown topic is reported and `topic` stays at the root, so the general help follows and
  // the status is still success. The lookup covers direct sub-commands of the root, not nested
  // ones.
  if (tree.help->parsed()) {
    const CLI::App* topic = &root;
    if (!tree.helpTopic.empty()) {
      try {
        topic = root.get_subcommand(tree.helpTopic);
      } catch (const CLI::OptionNotFound&) {
        writeStdout(fmt::format("Unknown help topic [`{}`]\n", tree.helpTopic));
      }
    }
    writeStdout(helpOf(*topic));
    return kExitSuccess;
  }
  // Without a script to print, the command explains itself by its help.
  if (tree.completion->parsed()) {
    if (auto script = completionScriptRequested(root, *tree.completion)) {
      writeStdout(*script);
    } else {
      writeStdout(helpOf(*tree.completion));
    }
    return kExitSuccess;
  }

  // Reached when no command was named: the general help is an answer, not an error.
  writeStdout(helpOf(root));
  return kExitSuccess;
}

// Carries no line feed; the caller adds it.
std::string versionLine() { return fmt::format("qv6-setup {} ({})", kProductVersion, kPlatform); }

// The signing_key member is present even without a built-in key, as null, so a reader of the JSON
// need not test whether it exists.
std::string versionJson() {
  auto trust = builtInTrust();
  const Json doc = {{"version", kProductVersion},
                    {"platform", kPlatform},
                    {"signing_key", trust ? Json(keyFingerprint(trust->key)) : Json(nullptr)}};
  return dumpJson(doc, 2) + "\n";
}

namespace {

// Text for roff: backslashes and hyphens escaped, a control character at a
// line's start neutralised.
std::string roff(std::string_view text) {
  // Takes plain text only. Text that is already escaped would be escaped again: "\-" would become
  // "\e\-". Callers therefore add font changes and macros outside this call. "-s" becomes "\-s",
  // and a line ".x" becomes "\&.x", which roff prints instead of running it as a request. The
  // start of the text counts as the start of a line.
  std::string out;
  bool lineStart = true;
  for (char c : text) {
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
    lineStart = c == '\n';
  }
  return out;
}

// ".TP" entries for the flags of a command, in the order they were defined.
std::string optionsOf(const CLI::App& app) {
  std::string out;
  for (const CLI::Option* opt : app.get_options()) {
    if (opt->get_positional() && opt->get_group().empty()) continue;  // the words that are ignored
    // Short names come first, then long ones, then the name of a visible positional. "-s,--silent"
    // becomes "\fB\-s\fR, \fB\-\-silent\fR": CLI11 returns names without their leading hyphens, so
    // these are added here in escaped form.
    std::vector<std::string> names;
    for (const std::string& name : opt->get_snames()) names.push_back("\\fB\\-" + roff(name) + "\\fR");
    for (const std::string& name : opt->get_lnames()) names.push_back("\\fB\\-\\-" + roff(name) + "\\fR");
    if (opt->get_positional()) names.push_back("\\fI" + roff(opt->get_name()) + "\\fR");
    std::string line = fmt::format("{}", fmt::join(names, ", "));
    // The value type follows the names, as in "string" after --nodename. A positional is left out
    // because its name already stands for the value.
    if (!opt->get_type_name().empty() && !opt->get_positional()) line += " \\fI" + roff(opt->get_type_name()) + "\\fR";
    out += ".TP\n" + line + "\n" + roff(opt->get_description()) + "\n";
  }
  return out;
}

// Text for the manual page alone, printed in this order. The variables are read elsewhere, so a
// changed default or meaning has to be repeated here by hand.
constexpr std::pair<const char*, const char*> kEnvironment[] = {
    {"TMPDIR", "Folder of the installer log (default /tmp)."},
    {"QV6SETUP_LOGLEVEL",
     "Log level number, a decimal integer whose low eight bits count: 0 trace, 1 debug, 2 info (default), 3 warn, "
     "4 error; 5 to 255 info, printed as UNKNOWN (256 is trace, -1 is 255); not a number: info; --trace wins."},
    {"QV6SETUP_LOGTOSTDOUT", "Exactly 1: the log goes to standard output instead of a file."},
    {"QV6SETUP_PROGRESS",
     "How install shows its copies when --progress is not given: bar, plain or none (see --progress); unset, empty "
     "or another word: bar (another word is named in a Warn log line)."},
    {"QV6SETUP_DBPASS",
     "Password of the database's web interface set by a new installation; unset or empty: a fresh random password."},
    {"QV6SETUP_DBPASS_FILE",
     "A root-only file (mode 0600 or 0400) holding that password on one line; wins over QV6SETUP_DBPASS. A file "
     "that cannot be used stops install before anything changes."},
    {"QV6SETUP_HEALTH_WINDOW_S",
     "With install --rollback-on-failure and rollback: how long every service the run started must stay up "
     "before the new version counts as proven, in seconds (default 30, 0 turns the check off)."},
    {"QV6SETUP_SETTLE_MS",
     "How long a started service must stay up before its start counts, in milliseconds (default 5000, 0 turns the "
     "check off)."},
    {"SUDO_UID, SUDO_GID", "Under sudo, the log file and link are given to that user."},
    {"NO_COLOR, TERM, COLORTERM, FORCE_COLOR, TERM_PROGRAM, TERMINAL_EMULATOR, WSL_DISTRO_NAME",
     "Colour decision (from the environment only; NO_COLOR wins)."},
};

// The numbers are plain text and not derived from the exit status constants. Changing a constant,
// or the status that Execute gives for a refused command, means changing these entries too.
constexpr std::pair<const char*, const char*> kExitStatuses[] = {
    {"rollback",
     "0 when the kept version was restored and runs, or the question was declined; 1 when no version is kept, "
     "--database without a kept database snapshot, a run that never ended (but an earlier rollback, which is "
     "finished), or a failed rollback (what to do is printed; running it again finishes it)."},
    {"install, uninstall",
     "0 on success, on a maintenance or removal that completed with errors and on a declined removal; 1 on a parse "
     "error, a refused non-root run, a run refused by the setup lock, a failed signature check, a payload that cannot "
     "be opened, a refused downgrade, a maintenance without room for its new files, a fatal step, an interrupted run "
     "that may not be rolled back because the installation may be in use, or a record or run journal that cannot "
     "be written at the end."},
    {"install --plan, uninstall --plan",
     "0 the run would change nothing (install: every file, service and the version as they are; uninstall: nothing "
     "installed); 2 the run would change the host; 1 the run would be refused, or a parse error."},
    {"status", "0 installed and healthy; 1 installed and not healthy, with the reason (a run in progress, "
               "interrupted or failed, a service not active, a worker a setup run stopped that has not run since; "
               "not a worker stopped on purpose); 3 not installed; 4 status unknown (not root, record or journal "
               "unreadable)."},
    {"verify", "0 nothing differs (configuration changes aside); 1 something differs; 3 not installed; "
               "4 cannot check (not root, record unreadable or missing)."},
    {"history", "0, also when no run is recorded; 4 when the history cannot be read (not root, a damaged file)."},
    {"version, help, completion", "0; a parse error is 1."},
};

// The files, named from the same constants the program uses.
std::vector<std::pair<std::string, std::string>> filesSection() {
  // A function instead of a constant table because the paths are joined at run time from the
  // layout constants; a moved folder then shows up in the manual without an edit here.
  return {
      {layout::kRoot, "The installation root: bin/ (the server programs, the licence) and data/."},
      {layout::kUnitDir + "/" + layout::kWebRestUnitFile,
       "The Web/REST unit; " + layout::kDatabaseUnit + ".service is the database's."},
      {layout::kInstalledSetup, "The copy of the setup program that a new installation leaves, the uninstaller."},
      {layout::kStateDir + "/" + layout::kRecordFile,
       "The installation's record: version, times, initialisation, manifest."},
      {layout::kStateDir + "/" + layout::kJournalFile,
       "The run journal: the run in progress and the last run that ended, read by the next run to recover."},
      {layout::kStateDir + "/" + layout::kHistoryFile,
       "The run history: the last 50 runs of install and uninstall; uninstall keeps it."},
      {kRunLockPath, "The lock that lets one install or uninstall run at a time."},
      {"$TMPDIR/qv6-setup.log", "The link to the newest installer log."},
  };
}

}  // namespace

std::string manualPage() {
  // The values are never filled in, as no parsing takes place; the object is there because
  // makeTree needs targets for the options.
  ParsedFlags parsed;
  Tree tree = makeTree(parsed);
  const CLI::App& root = *tree.root;
  // Gives the long description by command name. help and completion have no record, so the
  // COMMANDS section uses their parser description instead. A new command that is missing here
  // would get its short text.
  const std::map<std::string, const CommandRecord*> records = {
      {kInstall.name, &kInstall}, {kUninstall.name, &kUninstall}, {kRollback.name, &kRollback},
      {kStatus.name, &kStatus},
      {kVerify.name, &kVerify},   {kHistory.name, &kHistory}, {kVersion.name, &kVersion},
      {kJournalCatalog.name, &kJournalCatalog}};

  std::string page = fmt::format(".TH QV6\\-SETUP 8 \"\" \"qv6\\-setup {}\" \"System Administration\"\n",
                                 roff(kProductVersion));
  page += ".SH NAME\nqv6\\-setup \\- " + roff(kRoot.shortDescription) + "\n";
  page += ".SH SYNOPSIS\n";
  // With an empty filter get_subcommands returns all defined commands, not the parsed ones;
  // without an argument the list would be empty here.
  for (const CLI::App* sub : root.get_subcommands({})) {
    page += ".B qv6\\-setup " + roff(sub->get_name()) + "\n";
    page += (sub->get_options([](const CLI::Option* o) { return o->nonpositional(); }).empty() ? "" : "[\\fIoptions\\fR]\n");
    page += ".br\n";
  }
  page += ".B qv6\\-setup \\-\\-version\n";
  page += ".SH DESCRIPTION\n" + roff(kRoot.longDescription) + "\n";
  page += ".PP\nOne executable carries the whole product, proves its own signature, deploys the files, drives "
          "systemd and the installed server programs. install and uninstall must be run as root (the real user ID "
          "is checked); so must status, verify and history.\n";
  page += ".SH OPTIONS\n" + optionsOf(root);
  page += ".SH COMMANDS\n";
  for (const CLI::App* sub : root.get_subcommands({})) {
    page += ".SS \"" + roff(sub->get_name()) + "\"\n";
    auto record = records.find(sub->get_name());
    page += roff(record != records.end() ? record->second->longDescription : sub->get_description()) + "\n";
    page += optionsOf(*sub);
    // Goes one level deeper for commands that have sub-commands of their own and gives each its
    // name and description, without its flags.
    for (const CLI::App* nested : sub->get_subcommands({})) {
      page += ".TP\n\\fB" + roff(nested->get_name()) + "\\fR\n" + roff(nested->get_description()) + "\n";
    }
  }
  page += ".SH ENVIRONMENT\n";
  // These texts and names are stored unescaped, so both go through roff; "install --plan" in the
  // next section becomes "install \-\-plan".
  for (const auto& [name, text] : kEnvironment) page += ".TP\n.B " + roff(name) + "\n" + roff(text) + "\n";
  page += ".SH EXIT STATUS\n";
  for (const auto& [name, text] : kExitStatuses) page += ".TP\n.B " + roff(name) + "\n" + roff(text) + "\n";
  page += ".SH FILES\n";
  for (const auto& [name, text] : filesSection()) page += ".TP\n.I " + roff(name) + "\n" + roff(text) + "\n";
  page += ".SH SEE ALSO\n.BR systemctl (1)\n";
  return page;
}

}  // namespace qv6
