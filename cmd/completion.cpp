/*
 * Builds completion scripts for bash, zsh and fish from the live CLI11 tree, so the commands and
 * flags offered follow what is registered on the root. describe() flattens the tree into
 * CommandInfo records, and one generator per shell turns those records into script text. The
 * completion command has to be added to the root before parsing, and completionScriptRequested()
 * called after it, because it goes by which shell subcommand was parsed. The script is returned as
 * a string; nothing here prints it.
 */
#include "cmd/completion.h"

#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

namespace qv6 {
namespace {

// Names are held without dashes, as CLI11 returns them, and each generator adds the prefix its
// shell needs. The generators check values first and look at takesValue only when values is empty.
struct FlagInfo {
  std::vector<std::string> longNames;
  std::vector<std::string> shortNames;
  std::string help;
  bool takesValue;
  // The words the value may be, when the flag names them in its type
  // ("bar|plain|none"); empty: a file name or free text.
  std::vector<std::string> values;
};

// Splits at each bar: "bar|plain|none" is cut at 3 and 9 into "bar", "plain" and "none". For the
// last word bar is npos, and substr clamps the oversized length to the end of the string. A type
// name without a bar gives an empty list.
std::vector<std::string> valueWords(const std::string& typeName) {
  std::vector<std::string> words;
  if (typeName.find('|') == std::string::npos) return words;
  for (std::size_t start = 0;;) {
    const std::size_t bar = typeName.find('|', start);
    words.push_back(typeName.substr(start, bar - start));
    if (bar == std::string::npos) return words;
    start = bar + 1;
  }
}

struct CommandInfo {
  std::string name;
  std::string description;
  std::vector<FlagInfo> flags;
  std::vector<std::string> words;  // words the command takes: its own commands
};

std::vector<CommandInfo> describe(const CLI::App& root) {
  std::vector<CommandInfo> commands;
  std::vector<std::string> rootCommands;
  // The empty filter selects every subcommand; get_subcommands() without an argument would return
  // just the parsed ones. The names are collected in a pass of their own because a command may
  // need those registered after it.
  for (const CLI::App* sub : root.get_subcommands({})) rootCommands.push_back(sub->get_name());
  for (const CLI::App* sub : root.get_subcommands({})) {
    CommandInfo info{sub->get_name(), sub->get_description(), {}, {}};
    for (const CLI::Option* opt : sub->get_options({})) {
      // The help flag is skipped because the generators write -h and --help themselves or leave
      // them out.
      if (opt->get_positional() || opt == sub->get_help_ptr()) continue;
      // A plain switch expects no value, so its minimum is 0; an option that must have one has at
      // least 1.
      info.flags.push_back({opt->get_lnames(), opt->get_snames(), opt->get_description(), opt->get_expected_min() > 0,
                            valueWords(opt->get_type_name())});
    }
    for (const CLI::App* nested : sub->get_subcommands({})) info.words.push_back(nested->get_name());
    // `help` takes the name of another command.
    if (!sub->get_options([](const CLI::Option* o) { return o->get_positional() && !o->get_group().empty(); })
             .empty()) {
      // Applies to a command with a visible positional (an empty group hides it in CLI11), and
      // replaces any nested names gathered above.
      info.words = rootCommands;
    }
    commands.push_back(std::move(info));
  }
  return commands;
}

// A quote cannot be escaped inside single quotes, so each one closes the string, adds an escaped
// quote and reopens it: it's becomes 'it'\''s'.
std::string singleQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string bashScript(const std::vector<CommandInfo>& commands) {
  std::string names;
  std::string cases;
  std::string valueFlags;
  std::string wordFlags;  // flags whose value is one of a few words
  for (const auto& command : commands) {
    names += command.name + " ";
    std::string words;
    for (const auto& word : command.words) words += word + " ";
    words += "-h --help";
    for (const auto& flag : command.flags) {
      for (const auto& n : flag.shortNames) words += " -" + n;
      for (const auto& n : flag.longNames) {
        words += " --" + n;
        if (!flag.values.empty()) {
          wordFlags += fmt::format("    --{}) COMPREPLY=($(compgen -W \"{}\" -- \"$cur\")); return ;;\n", n,
                                   fmt::join(flag.values, " "));
        } else if (flag.takesValue) {
          valueFlags += "--" + n + "|";
        }
      }
    }
    cases += fmt::format("    {}) words=\"{}\" ;;\n", command.name, words);
  }
  // Drops the trailing bar, since the names are joined into one case pattern such as --a|--b.
  if (!valueFlags.empty()) valueFlags.pop_back();
  // Doubled braces are fmt escapes for single ones in the script. The flag arms return early, so a
  // flag's value is completed before command words are considered. When no flag takes a file or
  // free text, a placeholder pattern fills the arm, as an empty pattern would be a bash syntax
  // error.
  return fmt::format(R"(# bash completion for qv6-setup
_qv6_setup() {{
  local cur=${{COMP_WORDS[COMP_CWORD]}} prev=${{COMP_WORDS[COMP_CWORD-1]}} command="" words i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${{COMP_WORDS[i]}} in
      -*) ;;
      *) command=${{COMP_WORDS[i]}}; break ;;
    esac
  done
  # "--flag=value" reaches the function as "--flag" "=" "value".
  if [[ $prev == "=" && COMP_CWORD -ge 2 ]]; then
    prev=${{COMP_WORDS[COMP_CWORD-2]}}
  elif [[ $cur == "=" ]]; then
    prev=${{COMP_WORDS[COMP_CWORD-1]}} cur=""
  fi
  case $prev in
{}    {}) COMPREPLY=($(compgen -f -- "$cur")); return ;;
  esac
  case $command in
    "") words="{}-h --help" ;;
{}    *) words="" ;;
  esac
  COMPREPLY=($(compgen -W "$words" -- "$cur"))
}}
complete -o default -F _qv6_setup qv6-setup
)",
                     wordFlags, valueFlags.empty() ? "--no-value-flags" : valueFlags, names, cases);
}

std::string zshScript(const std::vector<CommandInfo>& commands) {
  std::string list;
  std::string cases;
  for (const auto& command : commands) {
    list += fmt::format("    {}\n", singleQuoted(command.name + ":" + command.description));
    // The braces stay outside the quotes so that zsh expands them into two specs, and the leading
    // group stops one being offered after the other.
    std::string specs = "'(-h --help)'{-h,--help}'[help for " + command.name + "]'";
    for (const auto& flag : command.flags) {
      std::string value = !flag.values.empty()
                              ? fmt::format(":value:({})", fmt::join(flag.values, " "))
                              : (flag.takesValue ? ":value:_files" : "");
      std::string help = "[" + flag.help + "]";
      for (const auto& n : flag.shortNames) specs += " \\\n        " + singleQuoted("-" + n + help + value);
      for (const auto& n : flag.longNames) specs += " \\\n        " + singleQuoted("--" + n + help + value);
    }
    cases += fmt::format("    {})\n      _arguments -s {} \\\n        '*:: :_files' ;;\n", command.name, specs);
  }
  // When zsh autoloads the file, its body runs as _qv6_setup itself and must call the new
  // definition at once; when sourced, it registers the function with compdef instead.
  return fmt::format(R"(#compdef qv6-setup
# zsh completion for qv6-setup
_qv6_setup() {{
  local -a commands
  commands=(
{}  )
  if (( CURRENT == 2 )); then
    _describe -t commands 'qv6-setup command' commands
    return
  fi
  case $words[2] in
{}  esac
}}
if [ "$funcstack[1]" = "_qv6_setup" ]; then
  _qv6_setup "$@"
else
  compdef _qv6_setup qv6-setup
fi
)",
                     list, cases);
}

std::string fishScript(const std::vector<CommandInfo>& commands) {
  // The global -f turns file names off; flags that take a file or free text turn them back on with
  // -F below.
  std::string out = "# fish completion for qv6-setup\ncomplete -c qv6-setup -f\n";
  std::string names;
  for (const auto& command : commands) names += (names.empty() ? "" : " ") + command.name;
  for (const auto& command : commands) {
    // Command names are offered only until one of them is on the line.
    out += fmt::format("complete -c qv6-setup -n 'not __fish_seen_subcommand_from {}' -a {} -d {}\n", names,
                       command.name, singleQuoted(command.description));
    for (const auto& flag : command.flags) {
      std::string line = fmt::format("complete -c qv6-setup -n '__fish_seen_subcommand_from {}'", command.name);
      for (const auto& n : flag.shortNames) line += " -s " + n;
      for (const auto& n : flag.longNames) line += " -l " + n;
      if (!flag.values.empty()) {
        line += fmt::format(" -r -f -a {}", singleQuoted(fmt::format("{}", fmt::join(flag.values, " "))));
      } else if (flag.takesValue) {
        line += " -r -F";
      }
      out += line + " -d " + singleQuoted(flag.help) + "\n";
    }
  }
  return out;
}

}  // namespace

std::string completionScript(const CLI::App& root, Shell shell) {
  auto commands = describe(root);
  switch (shell) {
    case Shell::Bash: return bashScript(commands);
    case Shell::Zsh: return zshScript(commands);
    case Shell::Fish: return fishScript(commands);
  }
  // Reached only for a Shell value that matches no case; the result is then an empty script.
  return {};
}

CLI::App* addCompletionCommand(CLI::App& root) {
  CLI::App* completion =
      root.add_subcommand("completion", "Generate the autocompletion script for the specified shell");
  completion->add_subcommand("bash", "Generate the autocompletion script for bash");
  completion->add_subcommand("zsh", "Generate the autocompletion script for zsh");
  completion->add_subcommand("fish", "Generate the autocompletion script for fish");
  // Zero is allowed, so a bare `completion` still parses and completionScriptRequested() returns
  // nullopt for it.
  completion->require_subcommand(0, 1);
  return completion;
}

std::optional<std::string> completionScriptRequested(const CLI::App& root, const CLI::App& completion) {
  static constexpr std::pair<const char*, Shell> kShells[] = {
      {"bash", Shell::Bash}, {"zsh", Shell::Zsh}, {"fish", Shell::Fish}};
  for (const auto& [name, shell] : kShells) {
    // get_subcommand() throws for an unknown name, so the names in kShells must match those added
    // in addCompletionCommand().
    if (completion.get_subcommand(name)->parsed()) return completionScript(root, shell);
  }
  return std::nullopt;
}

}  // namespace qv6
