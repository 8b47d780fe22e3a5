#include "connector/cli.h"

#include <map>
#include <string_view>

#include "revision.h"
#include "util/message_format.h"

namespace zorlin::connector {

namespace {

struct BoolOption {
  const char* help;
  bool value = false;
};

std::optional<bool> ParseBool(std::string_view v) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"})
    if (v == t) return true;
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"})
    if (v == f) return false;
  return std::nullopt;
}

ParseResult ErrorExit(const std::string& message, const std::string& program) {
  ParseResult r;
  r.exit_code = 2;
  r.err = message + "\n" + UsageText(program);
  r.out = message + "\n";
  return r;
}

}  // namespace

const char* SourceRevision() { return ZORLIN_SOURCE_REVISION; }

std::string VersionLine() {
  return util::Sprintf("Zorlin Connector v%s Rev %s\n", kVersion, SourceRevision());
}

std::string UsageText(const std::string& program) {
  std::string text = util::Sprintf("\nZorlin Connector v%s Rev %s\n\n", kVersion, SourceRevision());
  text += util::Sprintf("%s [OPTIONS] [stop-net]\n\nOptions:\n", program);
  text += "      --help      print help\n";
  text += "      --version   print version of connector\n";
  text += "\n";
  return text;
}

ParseResult ParseCommandLine(const std::vector<std::string>& argv) {
  const std::string program = argv.empty() ? "connector" : argv[0];
  // Sorted by name, as the usage text lists them.
  std::map<std::string, BoolOption> options = {
      {"help", {"print help"}},
      {"version", {"print version of connector"}},
  };

  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') continue;  // a non-option word, including "-"

    if (arg[1] == '-') {
      const std::string body = arg.substr(2);
      if (body.empty() || body[0] == '-' || body[0] == '=') {
        return ErrorExit(util::Sprintf("bad flag syntax: %s", arg), program);
      }
      const auto eq = body.find('=');
      const std::string name = body.substr(0, eq);
      auto it = options.find(name);
      if (it == options.end()) {
        return ErrorExit(util::Sprintf("unknown flag: --%s", name), program);
      }
      if (eq == std::string::npos) {
        it->second.value = true;
        continue;
      }
      const std::string value = body.substr(eq + 1);
      const auto parsed = ParseBool(value);
      if (!parsed) {
        return ErrorExit(
            util::Sprintf("invalid argument %q for %q flag: not a boolean (true or false)", value,
                          "--" + name),
            program);
      }
      it->second.value = *parsed;
      continue;
    }

    // Short forms: no option defines one, so the first letter decides.
    const std::string shorthands = arg.substr(1);
    if (shorthands[0] == 'h') {
      ParseResult r;
      r.exit_code = 2;
      r.err = UsageText(program);
      r.out = "help requested\n";
      return r;
    }
    return ErrorExit(util::Sprintf("unknown shorthand flag: %q in -%s", shorthands[0], shorthands),
                     program);
  }

  ParseResult r;
  if (options["version"].value) {
    r.err = VersionLine();
    return r;
  }
  if (options["help"].value) {
    r.err = UsageText(program);
    return r;
  }
  r.run = argv.size() >= 2 && argv[1] == "stop-net" ? RunKind::kStopNet : RunKind::kDaemon;
  return r;
}

}  // namespace zorlin::connector
