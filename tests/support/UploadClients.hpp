#pragma once

// Camera maps uploaded to the real program by many clients at once, as the
// end-to-end test of the upload budget and the upload benchmark send them:
// the maps, the requests, and clients whose bodies end at the same moment.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/HttpTestClient.hpp"

namespace testsupport::uploads {

inline constexpr const char* kFormType = "Content-Type: multipart/form-data; boundary=f0rm\r\n";
inline constexpr const char* kSuccess = R"({"status":"success"})";

// A form whose field "file" holds `content` as "map.json".
std::string Form(const std::string& content);
// POST "/upload/cameraMap" of that form, whole.
std::string CameraMapRequest(const std::string& content);

// A camera map of at least `bytes`, one tile after another, as a script
// writes it: its parse builds many times its size.
std::string DenseMap(std::size_t bytes);
// A tiny map ({"1": 2, "3": 4}) padded with blanks to `bytes`.
std::string PaddedMap(std::size_t bytes);

// What a client got: the reply, or where it failed.
struct Outcome {
  std::optional<HttpReply> reply;
  std::string failed;
};

struct Together {
  std::vector<Outcome> outcomes;  // in the order of the connections
  // Whether the program had read every byte sent before the last ones went
  // out (and how many it had not, when it had not within the wait).
  bool allRead = false;
  std::uint64_t unread = 0;
  // From the last bytes sent to the last reply.
  std::chrono::duration<double> answeredIn{};
};

// Sends `request` to 127.0.0.1:`port` on `count` connections at once: each
// sends all but its last bytes; once the program has read all those (waited
// for up to `readWithin`), all send their last bytes together, so that the
// bodies end at the same moment. Each reply is waited for up to `patience`.
Together SendTogether(std::uint16_t port, const std::string& request, int count, std::chrono::seconds readWithin,
                      std::chrono::seconds patience);

// How many replies were {"status":"success"}; what the first other one was.
std::pair<int, std::string> Accepted(const std::vector<Outcome>& outcomes);

// The peak resident memory of a process in KiB ("VmHWM"); -1 when unreadable.
long PeakResidentKiB(pid_t pid);

}  // namespace testsupport::uploads
