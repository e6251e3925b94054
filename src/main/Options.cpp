/*
 * Parses the command line against one table of option definitions, the same table that produces
 * the usage text. ParseOptions splits each argument into a name and an optional value, looks the
 * name up, and takes the value from after "=" or from the next argument. It then hands the value
 * to Assign, which parses it by kind and stores it in the field that matches the name. The first
 * failure stops parsing and returns a complaint. Arguments after the options are kept in rest.
 */
#include "main/Options.hpp"

#include <charconv>
#include <cstddef>
#include <optional>

namespace app {

namespace {

enum class Kind { Int, Bool, Text };

struct OptionDef {
  const char* name;
  Kind kind;
  const char* help;
  const char* defaultText;
};

// Alphabetical: the usage lists them in this order.
constexpr OptionDef kOptions[] = {
    {"cfgdir", Kind::Text, "Destination folder for configuration", "\"/tmp/halden/config\""},
    {"dev", Kind::Bool, "Disable serving a BUILD static folder", "false"},
    {"logdir", Kind::Text, "Destination folder for all logs", "\"/tmp/halden/logs\""},
    {"port", Kind::Int, "Set port of backend", "8080"},
    {"sim", Kind::Bool, "Start simulation", "false"},
    {"startsynced", Kind::Bool, "Start synced", "false"},
    {"tmpdir", Kind::Text, "Destination temp files", "\"/tmp\""},
};

// An exact, case-sensitive match; "Port" is not found.
const OptionDef* Find(std::string_view name) {
  for (const auto& o : kOptions) {
    if (name == o.name) return &o;
  }
  return nullptr;
}

const char* KindWord(Kind k) {
  switch (k) {
    case Kind::Int:
      return "int";
    case Kind::Bool:
      return "bool";
    case Kind::Text:
      return "string";
  }
  return "";
}

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

// A decimal integer with an optional sign, nothing else.
std::optional<int> ParseInt(std::string_view s, bool* outOfRange) {
  *outOfRange = false;
  // from_chars does not take a leading "+", so it is removed here: "+80" parses as 80, and "-12"
  // is checked on "12" and then converted with its sign.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  const std::string_view digits = (!s.empty() && s.front() == '-') ? s.substr(1) : s;
  // Rejects "", "+" and "-".
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int value = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // For example, "99999999999" does not fit in an int and is reported as out of range rather than
  // as not an integer.
  if (ec == std::errc::result_out_of_range) {
    *outOfRange = true;
    return std::nullopt;
  }
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

// Stores `value` into the option; a complaint text on failure.
std::optional<std::string> Assign(Options& o, const OptionDef& def, const std::string& value) {
  const std::string name = def.name;
  switch (def.kind) {
    case Kind::Bool: {
      const auto b = ParseBool(value);
      if (!b) return "invalid boolean value \"" + value + "\" for -" + name;
      // The field is chosen by name, so a new option needs a branch here as well, or it parses but
      // is stored nowhere.
      if (name == "dev") o.Dev = *b;
      if (name == "sim") o.Sim = *b;
      if (name == "startsynced") o.StartSynced = *b;
      return std::nullopt;
    }
    case Kind::Int: {
      bool outOfRange = false;
      const auto n = ParseInt(value, &outOfRange);
      if (!n) {
        return "invalid value \"" + value + "\" for option -" + name +
               (outOfRange ? ": value out of range" : ": not an integer");
      }
      // Every Int option is stored into Port.
      o.Port = *n;
      return std::nullopt;
    }
    case Kind::Text:
      if (name == "logdir") o.LogDir = value;
      if (name == "cfgdir") o.CfgDir = value;
      if (name == "tmpdir") o.TmpDir = value;
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

ParseResult ParseOptions(const std::vector<std::string>& args) {
  ParseResult r;
  auto bad = [&r](std::string text) {
    r.status = ParseStatus::Bad;
    r.complaint = std::move(text);
    return r;
  };

  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" or an argument without a leading dash ends the options and stays in rest.
    if (arg.size() < 2 || arg[0] != '-') break;  // not an option: stop here
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string body = arg.substr(dashes);
    // Rejects forms such as "---x" and "-=x".
    if (body.empty() || body[0] == '-' || body[0] == '=') return bad("bad option syntax: " + arg);
    ++i;

    std::string name = body;
    std::string value;
    bool hasValue = false;
    if (const auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }

    const OptionDef* def = Find(name);
    if (def == nullptr) {
      // Help is recognised only because "h" and "help" are not in the table.
      if (name == "h" || name == "help") {
        r.status = ParseStatus::Help;
        return r;
      }
      return bad("option provided but not defined: -" + name);
    }

    // A boolean without "=" never takes the next argument: "-sim false" switches sim on, and
    // "false" then ends the options.
    if (def->kind == Kind::Bool && !hasValue) {
      value = "true";
    } else if (!hasValue) {
      if (i >= args.size()) return bad("option needs an argument: -" + name);
      // The next argument is taken even if it starts with a dash: "-port -dev" fails because
      // "-dev" is not an integer.
      value = args[i++];
    }
    if (auto complaint = Assign(r.options, *def, value)) return bad(*complaint);
  }
  r.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

std::string Usage(std::string_view program) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const auto& o : kOptions) {
    out += "  -";
    out += o.name;
    out += ' ';
    out += KindWord(o.kind);
    out += "\n    \t";
    out += o.help;
    out += " (default ";
    out += o.defaultText;
    out += ")\n";
  }
  return out;
}

}  // namespace app
