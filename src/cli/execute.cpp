// Running a command tree: the subcommands the parser adds, argument checks,
// help, and the error and unknown-command blocks.
#include <unistd.h>

#include <string>
#include <vector>

#include "base/base.h"
#include "cli/cli.h"
#include "cli/internal.h"

namespace fq::cli {

namespace {

std::unique_ptr<Command> newHelpCmd(Command& root) {
  auto help =
      std::make_unique<Command>("help [command]", "Help about any command");
  help->long_help =
      "Help provides help for any command in the application.\n"
      "Simply type " +
      root.Name() + " help [path to command] for full details.";
  help->handler = [&root](Command&, const std::vector<std::string>& args,
                          const Streams& io) -> Expected<int> {
    Found found = findCommand(root, args);
    if (!checkUnknownCommand(found).ok()) {
      io.err("Unknown help topic " + backquoteList(args) + "\n" +
             root.UsageString());
      return 0;
    }
    io.out(found.cmd->HelpString());
    return 0;
  };
  return help;
}

// The help and completion commands join a tree that has subcommands of its
// own, unless it defines commands of those names itself.
void addDefaultCommands(Command& root) {
  if (root.Commands().empty()) {
    return;
  }
  if (root.FindChild("help") == nullptr) {
    root.AddCommand(newHelpCmd(root));
  }
  if (root.FindChild("completion") == nullptr) {
    root.AddCommand(newCompletionCmd(root.Name()));
  }
  if (root.FindChild("__complete") == nullptr) {
    root.AddCommand(newCompleteRequestCmd());
  }
}

Expected<void> checkArgs(const Command& cmd,
                         const std::vector<std::string>& args) {
  switch (cmd.args.kind) {
    case Args::Kind::kAny:
      return {};
    case Args::Kind::kExactly:
      if (args.size() != static_cast<size_t>(cmd.args.count)) {
        return Error("accepts " + std::to_string(cmd.args.count) +
                     " arg(s), received " + std::to_string(args.size()));
      }
      return {};
    case Args::Kind::kNone:
      if (!args.empty()) {
        return Error("unknown command " + base::Quote(args[0]) + " for " +
                     base::Quote(cmd.CommandPath()));
      }
      return {};
  }
  return {};
}

// Parses the flags, then shows help or checks the arguments and runs the
// handler. Errors are returned for the caller's error block.
Expected<int> runCommand(Command& cmd, const std::vector<std::string>& words,
                         const Streams& io) {
  std::vector<std::string> args = words;
  if (!cmd.disable_flag_parsing) {
    Expected<std::vector<std::string>> parsed = parseFlags(cmd, words);
    if (!parsed.ok()) {
      return parsed.error();
    }
    args = std::move(*parsed);
  }
  if (cmd.VersionRequested()) {
    io.out(cmd.Name() + " " + cmd.version + "\n");
    return 0;
  }
  if (cmd.HelpRequested() || !cmd.Runnable()) {
    io.out(cmd.HelpString());
    return 0;
  }
  Expected<void> counted = checkArgs(cmd, args);
  if (!counted.ok()) {
    return counted.error();
  }
  return cmd.handler(cmd, args, io);
}

}  // namespace

// A failed write is dropped, as nothing better can be done with help or an
// error message.
Streams StdStreams() {
  return {[](std::string_view s) {
            (void)base::WriteAll(STDOUT_FILENO, {s}, "/dev/stdout");
          },
          [](std::string_view s) {
            (void)base::WriteAll(STDERR_FILENO, {s}, "/dev/stderr");
          }};
}

Expected<int> Execute(Command& root, const std::vector<std::string>& args,
                      const Streams& io) {
  addDefaultCommands(root);
  root.AddHelpFlags();
  root.AddVersionFlag();
  Found found = findCommand(root, args);
  Expected<void> known = checkUnknownCommand(found);
  if (!known.ok()) {
    io.err("Error: " + known.error().message() + "\nRun '" +
           found.cmd->CommandPath() + " --help' for usage.\n");
    return known.error();
  }
  Expected<int> status = runCommand(*found.cmd, found.args, io);
  if (!status.ok()) {
    io.err("Error: " + status.error().message() + "\n" +
           found.cmd->UsageString() + "\n");
  }
  return status;
}

}  // namespace fq::cli
