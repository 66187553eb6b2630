#include "cmd/command_tree.h"

#include <iostream>
#include <map>

#include <CLI/CLI.hpp>

#include <fmt/format.h>

#include "base/settings.h"
#include "base/version.h"
#include "cmd/completion.h"
#include "host/root_check.h"

namespace qv6 {
namespace {

// The parser shows a command's short description in command lists and its
// long description at the head of the command's own help.
class HelpFormatter final : public CLI::Formatter {
 public:
  void setLongDescription(const CLI::App* app, std::string text) { long_[app] = std::move(text); }

  std::string make_description(const CLI::App* app) const override {
    auto it = long_.find(app);
    return it == long_.end() ? CLI::Formatter::make_description(app) : it->second + "\n\n";
  }

  // The usage line leaves out the hidden positional that swallows ignored
  // words.
  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string usage = "Usage: " + name;
    if (!app->get_options([](const CLI::Option* opt) { return opt->nonpositional(); }).empty()) usage += " [OPTIONS]";
    for (const CLI::Option* opt : app->get_options([](const CLI::Option* o) { return o->get_positional(); })) {
      if (!opt->get_group().empty()) usage += " [" + opt->get_name(true, false) + "]";
    }
    if (!app->get_subcommands({}).empty()) usage += " [SUBCOMMAND]";
    return usage + "\n";
  }

 private:
  std::map<const CLI::App*, std::string> long_;
};

struct CommandRecord {
  const char* name;
  const char* shortDescription;
  const char* longDescription;
};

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
constexpr CommandRecord kStatus{"status", "Show what is installed and whether it runs",
                                "This command shows the installed version, when it was installed and last\n"
                                "maintained, whether a setup run was interrupted, the state of every\n"
                                "service and the initialisation. It changes nothing."};
constexpr CommandRecord kVerify{"verify", "Check the installed files against the installation's record",
                                "This command compares every installed file, the two unit files and\n"
                                "/usr/bin/qv6-setup with what the setup program installed, and lists\n"
                                "what is missing, changed or added. It changes nothing."};
constexpr CommandRecord kVersion{"version", "Print the version of qv6-setup", "This command prints the version of qv6-setup."};

enum class FlagType { Boolean, Text };

struct FlagRecord {
  const CommandRecord* command;
  const char* name;  // CLI11 option names: "-s,--silent"
  FlagType type;
  std::string_view key;
  const char* help;
};

constexpr FlagRecord kFlags[] = {
    {&kInstall, "-s,--silent", FlagType::Boolean, key::kSilentInstall, "Silent install (assume Y on all prompts)"},
    {&kInstall, "-u,--update", FlagType::Boolean, key::kUpdate, "Update an existing installation"},
    {&kInstall, "-r,--repair", FlagType::Boolean, key::kRepair, "Repair an existing installation"},
    {&kInstall, "--bakfile", FlagType::Text, key::kBakFile, "Initialize from this existing backup file"},
    {&kInstall, "--nodename", FlagType::Text, key::kNodeName,
     "Name of this node (all lowercase, no spaces, no special chars)"},
    {&kInstall, "--saname", FlagType::Text, key::kSaName, "Username of the first SuperAdmin account"},
    {&kInstall, "--sapass", FlagType::Text, key::kSaPass, "Password of the first SuperAdmin account"},
    {&kInstall, "--saemail", FlagType::Text, key::kSaEmail, "Email of the first SuperAdmin account"},
    {&kInstall, "--norollback", FlagType::Boolean, key::kNoRollback, "Does not rollback installation if it fails"},
    {&kInstall, "--trace", FlagType::Boolean, key::kTrace, "Enables trace logging"},
    {&kInstall, "--allow-downgrade", FlagType::Boolean, key::kAllowDowngrade,
     "Install even when the installed version is newer (as a maintenance)"},
    {&kUninstall, "-s,--silent", FlagType::Boolean, key::kSilentUninstall,
     "Silent uninstall (assume Y on all prompts)"},
    {&kStatus, "--json", FlagType::Boolean, key::kJson, "Print one JSON object instead of the table"},
    {&kVerify, "--json", FlagType::Boolean, key::kJson, "Print one JSON object instead of the findings"},
};

// Values parsed from the command line, published to the settings store once
// parsing has succeeded.
struct ParsedFlags {
  std::map<std::string_view, bool> flags;
  std::map<std::string_view, std::string> texts;
  std::vector<std::string> ignoredWords;  // positional words after install/uninstall
};

struct Tree {
  std::unique_ptr<CLI::App> root;
  CLI::App* install = nullptr;
  CLI::App* uninstall = nullptr;
  CLI::App* status = nullptr;
  CLI::App* verify = nullptr;
  CLI::App* version = nullptr;
  bool versionFlag = false;
  CLI::App* help = nullptr;
  std::string helpTopic;
  CLI::App* completion = nullptr;
};

CLI::App* addCommand(CLI::App& parent, HelpFormatter& formatter, const CommandRecord& record) {
  CLI::App* app = parent.add_subcommand(record.name, record.shortDescription);
  formatter.setLongDescription(app, record.longDescription);
  return app;
}

Tree makeTree(ParsedFlags& parsed) {
  Tree tree;
  auto formatter = std::make_shared<HelpFormatter>();
  tree.root = std::make_unique<CLI::App>(kRoot.shortDescription, kRoot.name);
  formatter->setLongDescription(tree.root.get(), kRoot.longDescription);
  tree.root->formatter(formatter);
  tree.root->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  tree.root->require_subcommand(0, 1);

  tree.install = addCommand(*tree.root, *formatter, kInstall);
  tree.uninstall = addCommand(*tree.root, *formatter, kUninstall);
  tree.status = addCommand(*tree.root, *formatter, kStatus);
  tree.verify = addCommand(*tree.root, *formatter, kVerify);
  tree.version = addCommand(*tree.root, *formatter, kVersion);
  tree.root->add_flag("--version", tree.versionFlag, "Print the version of qv6-setup");
  for (CLI::App* command : {tree.install, tree.uninstall, tree.status, tree.verify}) {
    // Extra words after the command are accepted and ignored; unknown flags
    // are still refused.
    command->add_option("args", parsed.ignoredWords)->group("");
  }
  for (const FlagRecord& flag : kFlags) {
    CLI::App* command = flag.command == &kInstall     ? tree.install
                        : flag.command == &kUninstall ? tree.uninstall
                        : flag.command == &kStatus    ? tree.status
                                                      : tree.verify;
    if (flag.type == FlagType::Boolean) {
      command->add_flag(flag.name, parsed.flags[flag.key], flag.help);
    } else {
      command->add_option(flag.name, parsed.texts[flag.key], flag.help)->type_name("string");
    }
  }

  tree.help = tree.root->add_subcommand("help", "Help about any command");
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
  std::string name = app.get_name();
  for (const CLI::App* p = app.get_parent(); p != nullptr; p = p->get_parent()) name = p->get_name() + " " + name;
  return app.get_formatter()->make_help(&app, name, CLI::AppFormatMode::Normal);
}

}  // namespace

int Execute(std::span<const std::string> args, const CommandActions& actions) {
  ParsedFlags parsed;
  Tree tree = makeTree(parsed);
  CLI::App& root = *tree.root;

  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them last first
  try {
    root.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // Help of the innermost command that was named.
    const CLI::App* shown = &root;
    for (const CLI::App* sub = &root; !sub->get_subcommands().empty();) {
      sub = sub->get_subcommands().front();
      shown = sub;
    }
    std::cout << helpOf(*shown) << std::flush;
    return 0;
  } catch (const CLI::ParseError& error) {
    (void)root.exit(error, std::cout, std::cerr);
    return 1;
  }

  Settings values;
  for (const auto& [key, value] : parsed.flags) values.setFlag(key, value);
  for (const auto& [key, value] : parsed.texts) values.setText(key, value);
  publishSettings(std::move(values));

  if (tree.versionFlag || tree.version->parsed()) {
    std::cout << versionLine() << "\n" << std::flush;
    return 0;
  }
  // status and verify answer 4 (status unknown) when not run as root.
  for (auto [command, action] : {std::pair{tree.status, actions.doStatus}, std::pair{tree.verify, actions.doVerify}}) {
    if (!command->parsed()) continue;
    if (!CheckSudo()) {
      std::cout << "The `" << command->get_name() << "` command must be run as root or via `sudo`\n" << std::flush;
      return 4;
    }
    return action();
  }
  if (tree.install->parsed()) {
    if (!CheckSudo()) {
      std::cout << "The `install` command must be run as root or via `sudo`\n" << std::flush;
      return 1;
    }
    return actions.doInstall();
  }
  if (tree.uninstall->parsed()) {
    if (!CheckSudo()) {
      std::cout << "The `uninstall` command must be run as root or via `sudo`\n" << std::flush;
      return 1;
    }
    return actions.doUninstall();
  }
  if (tree.help->parsed()) {
    const CLI::App* topic = &root;
    if (!tree.helpTopic.empty()) {
      try {
        topic = root.get_subcommand(tree.helpTopic);
      } catch (const CLI::OptionNotFound&) {
        std::cout << "Unknown help topic [`" << tree.helpTopic << "`]\n";
      }
    }
    std::cout << helpOf(*topic) << std::flush;
    return 0;
  }
  if (tree.completion->parsed()) {
    if (auto script = completionScriptRequested(root, *tree.completion)) {
      std::cout << *script << std::flush;
    } else {
      std::cout << helpOf(*tree.completion) << std::flush;
    }
    return 0;
  }

  std::cout << helpOf(root) << std::flush;
  return 0;
}

std::string versionLine() { return fmt::format("qv6-setup {} ({})", kProductVersion, kPlatform); }

}  // namespace qv6
