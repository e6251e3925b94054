#pragma once

#include <string>
#include <utility>

#include "helpers/Error.hpp"

namespace helpers {

// The directories the process uses, derived from the command line. The texts
// are joined as given: a directory option ending in "/" yields "//".
struct Paths {
  std::string RUNPATH;      // "."
  std::string STATIC;       // "./static"
  std::string CONFIG;       // settings document and its backup
  std::string LOG;          // the log file
  std::string BACKUP;       // TEMP + "/backups"
  std::string UPLOAD;       // TEMP + "/uploads": firmware images
  std::string TEMP;         // exports
  std::string RECORDINGS;   // TEMP + "/recordings": "recording.h5"
  std::string IVDATA;       // TEMP + "/ivdata": IV exports
  std::string TEMPERATURE;  // TEMP + "/temperature": "temperature.h5"
};

// Fills the set and creates CONFIG, LOG, BACKUP, UPLOAD, RECORDINGS, IVDATA and
// TEMPERATURE in that order, with missing parents and permission bits 0777
// (before the file-creation mask). Stops at the first failure and returns the
// filled set with that error; directories created before it stay.
std::pair<Paths, Error> GetPaths(const std::string& cfgdir, const std::string& logdir, const std::string& tmpdir);

}  // namespace helpers
