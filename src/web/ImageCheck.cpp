#include "web/ImageCheck.hpp"

#include <zlib.h>

#include <algorithm>
#include <string>

namespace web {

namespace {

bool Contains(std::string_view data, std::string_view sign) { return data.find(sign) != std::string_view::npos; }

}  // namespace

bool checkSignatures(std::string_view data) {
  const bool build = Contains(data, "OpenWrt") || Contains(data, "Hah!IdontNeedEFI");
  if (!build) return false;
  if (Contains(data, "EFI PART") || Contains(data, "hsqs") || Contains(data, "UBI#")) return true;
  return data.size() >= 512 && static_cast<unsigned char>(data[510]) == 0x55 &&
         static_cast<unsigned char>(data[511]) == 0xAA;
}

bool isValidGzipContent(std::string_view head) {
  // The output grows in steps as it is produced: a small head costs little,
  // and no call clears the whole limit up front.
  constexpr std::size_t kStep = 64 * 1024;
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return false;
  std::string out;
  std::size_t produced = 0;  // over every member (a reset clears zlib's own count)
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(head.data()));
  zs.avail_in = static_cast<uInt>(head.size());
  bool ok = true;
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= kImageHeadSize) break;
      out.resize(std::min(out.size() + kStep, kImageHeadSize));
    }
    zs.next_out = reinterpret_cast<Bytef*>(out.data()) + produced;
    zs.avail_out = static_cast<uInt>(out.size() - produced);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    produced = out.size() - zs.avail_out;
    if (rc == Z_STREAM_END) {
      // A gzip file may hold several members one after another, their data
      // joined; what follows the last one (padding, a signature block) is
      // not looked at.
      if (zs.avail_in < 2 || zs.next_in[0] != 0x1F || zs.next_in[1] != 0x8B || inflateReset(&zs) != Z_OK) break;
      continue;
    }
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;  // the head ends inside the stream
    if (rc != Z_OK) {
      ok = false;
      break;
    }
    if (zs.avail_in == 0) break;
  }
  inflateEnd(&zs);
  if (!ok) return false;
  out.resize(produced);
  return checkSignatures(out);
}

bool isValidOpenWRT(std::string_view head) {
  if (head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0x1F && static_cast<unsigned char>(head[1]) == 0x8B) {
    return isValidGzipContent(head);
  }
  if (head.size() < 2) return false;
  return checkSignatures(head);
}

}  // namespace web
