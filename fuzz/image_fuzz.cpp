// The firmware image check on an upload's head. Oracles:
//  - the answer is stable: the same head, asked again from a copy of its
//    own, gets the same answer;
//  - a head that is not gzip is accepted exactly when a second, plainly
//    written model of the rule accepts it (a build sign and a disk or
//    file-system signature), so never when it is too small or lacks them;
//  - gzipping a head changes nothing: the compressed head is accepted
//    exactly when the head itself is, also when the compressed head is cut
//    short (then on what its cut stream still gives).
// The first input byte chooses how much of the compressed head to keep.

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "FuzzSupport.hpp"
#include "web/ImageCheck.hpp"

using fuzzsupport::Require;

namespace {

bool Has(std::string_view data, std::string_view sign) {
  return std::search(data.begin(), data.end(), sign.begin(), sign.end()) != data.end();
}

// The rule as the installer's documentation states it.
bool Model(std::string_view d) {
  if (d.size() < 2) return false;
  const bool build = Has(d, "OpenWrt") || Has(d, "Hah!IdontNeedEFI");
  const bool boot =
      d.size() >= 512 && static_cast<unsigned char>(d[510]) == 0x55 && static_cast<unsigned char>(d[511]) == 0xAA;
  const bool disk = Has(d, "EFI PART") || Has(d, "hsqs") || Has(d, "UBI#") || boot;
  return build && disk;
}

std::string Gzip(std::string_view data) {
  z_stream zs{};
  Require(deflateInit2(&zs, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK, "deflateInit2");
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  Require(deflate(&zs, Z_FINISH) == Z_STREAM_END, "deflate");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// What a gzip stream, perhaps cut short, gives when inflated.
std::string Gunzip(std::string_view gz) {
  z_stream zs{};
  Require(inflateInit2(&zs, 16 + MAX_WBITS) == Z_OK, "inflateInit2");
  std::string out;
  char buf[4096];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc != Z_OK) break;
    if (zs.avail_in == 0 && zs.avail_out != 0) break;
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::Quiet();
  if (size == 0) return 0;
  const unsigned keep = data[0];  // 0: the whole compressed head; else that share in 256ths
  const std::string_view head(reinterpret_cast<const char*>(data + 1), size - 1);

  // Each gzip check clears a buffer of kImageHeadSize: the head is judged
  // twice only, the second time from a copy of its own.
  const bool verdict = web::isValidOpenWRT(head);
  const std::string copy(head);
  Require(web::isValidOpenWRT(copy) == verdict, "the check answers differently the second time");

  const bool gzip =
      head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0x1F && static_cast<unsigned char>(head[1]) == 0x8B;
  if (!gzip) {
    Require(verdict == Model(head), verdict ? "accepted a head without the signs" : "refused a head with the signs");
    if (head.size() < 2) Require(!verdict, "accepted a head shorter than 2 bytes");
  }

  // The same head compressed: whole, or cut inside the stream.
  if (gzip || head.size() > web::kImageHeadSize) return 0;
  std::string gz = Gzip(head);
  if (keep != 0) gz.resize(std::max<std::size_t>(2, gz.size() * keep / 256));
  const bool gzVerdict = web::isValidOpenWRT(gz);
  if (keep == 0) Require(gzVerdict == verdict, "a gzipped head is judged otherwise than the head");
  Require(gzVerdict == Model(Gunzip(gz)), "a cut gzip stream is judged otherwise than what it gives");
  return 0;
}
