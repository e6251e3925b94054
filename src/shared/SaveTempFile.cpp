#include "shared/SaveTempFile.hpp"

#include <cstdio>

#include "helpers/AtomicFile.hpp"

namespace shared {

namespace {

void PrintLine(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

helpers::Error SaveTempText(const std::string& path, const std::function<helpers::Result<std::string>()>& encode,
                            const RenameGate& gate) {
  const std::string dir = helpers::DirOf(path);
  PrintLine(dir);

  auto file = helpers::AtomicFile::Create(dir, "temp-", ".json", 0600);
  if (!file) return file.Err();
  helpers::AtomicFile& f = **file;

  auto bytes = encode();
  if (!bytes) return bytes.Err();

  if (helpers::Error e = f.Write(*bytes)) {
    PrintLine("Error writing to temporary file: " + e.Text());
    return e;
  }
  if (helpers::Error e = f.Sync()) return e;
  if (!gate) return f.RenameTo(path);
  return gate([&] { return f.RenameTo(path); });
}

SaveOrder::Ticket SaveOrder::Take() {
  std::lock_guard lock(mu_);
  return next_++;
}

helpers::Error SaveOrder::Commit(const std::string& path, Ticket ticket, const std::function<helpers::Error()>& step,
                                 bool* ran) {
  std::lock_guard lock(mu_);
  auto it = done_.find(path);
  if (it != done_.end() && it->second > ticket) {
    if (ran != nullptr) *ran = false;
    return {};
  }
  if (ran != nullptr) *ran = true;
  helpers::Error e = step();
  if (!e) done_[path] = ticket;
  return e;
}

}  // namespace shared
