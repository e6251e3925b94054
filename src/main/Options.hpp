#pragma once

#include <string>
#include <string_view>
#include <vector>

// The entry point's namespace. (It cannot be called "main": that name is the
// program's entry function.)
namespace app {

// The command-line options with their defaults.
struct Options {
  int Port = 8080;           // "port": TCP port of the HTTP listener
  bool Sim = false;          // "sim": start the simulated boards
  bool StartSynced = false;  // "startsynced": the simulated boards start synchronised
  bool Dev = false;          // "dev": development mode of the HTTP routes
  std::string LogDir = "/tmp/halden/logs";
  std::string CfgDir = "/tmp/halden/config";
  std::string TmpDir = "/tmp";
};

enum class ParseStatus {
  Ok,    // options parsed
  Help,  // "-h", "-help" (with one or two dashes): print the usage, status 0
  Bad,   // malformed or unknown option: complaint and usage on stderr, status 2
};

struct ParseResult {
  ParseStatus status = ParseStatus::Ok;
  Options options;
  std::string complaint;          // set when status is Bad
  std::vector<std::string> rest;  // arguments after the options (ignored by the program)
};

// Parses the arguments after the program name. An option is one or two
// dashes and the name, its value after "=" or in the next argument; a boolean
// option is switched on by its name alone or takes "=true"/"=false" (also 1,
// 0, t, f, TRUE, FALSE, True, False). Parsing stops at the first argument
// that is not an option ("-" alone counts as such) and after "--". A repeated
// option takes its last value. No value is range-checked here.
ParseResult ParseOptions(const std::vector<std::string>& args);

// The usage text: the options in alphabetical order, each with its kind,
// help text and default. Ends with a newline.
std::string Usage(std::string_view program);

}  // namespace app
