/*
 * Tests the check on uploaded upgrade images. isValidOpenWRT takes the head of a file and decides
 * from byte signatures, read directly or after gunzip, whether it is accepted. Gzip, GptImage and
 * WithAt build the heads for a table of accepted and rejected cases. A second test pins the bound:
 * after decompression only the first kImageHeadSize bytes are searched.
 */
#include "web/UpgradeUpload.hpp"

#include <zlib.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// windowBits of 16 + MAX_WBITS selects a gzip wrapper rather than zlib. The buffer is deflateBound
// plus slack so that one Z_FINISH call finishes the stream, and total_out trims it to the bytes
// written.
std::string Gzip(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A GPT disk image head: DOS signature at 510, "EFI PART" at 512 and a BIOS
// boot partition's type identifier in the entries.
std::string GptImage() {
  std::string d(4096, '\0');
  d[510] = '\x55';
  d[511] = '\xAA';
  d.replace(512, 8, "EFI PART");
  d.replace(1024, 16, "Hah!IdontNeedEFI");
  return d;
}

// Grows base with NULs when the marker would run past its end; for example, size 4, at 2 and "abc"
// give size 5.
std::string WithAt(std::string base, std::size_t at, const std::string& what) {
  if (base.size() < at + what.size()) base.resize(at + what.size(), '\0');
  base.replace(at, what.size(), what);
  return base;
}

TEST(ImageCheck, Table) {
  const std::string pad(600, 'x');
  std::string dos = pad;
  dos[510] = '\x55';
  dos[511] = '\xAA';
  // At 511 bytes there is room for byte 510 but not byte 511, so the disk signature can never be
  // complete.
  std::string shortDos(511, 'x');
  shortDos = WithAt(shortDos, 0, "OpenWrt");
  shortDos[510] = '\x55';
  const std::string gzipGpt = Gzip(GptImage());
  // A big compressible image: its gzip head, cut in the middle, still holds the signs.
  std::string big = WithAt(std::string(3u << 20, 'a'), 100, "OpenWrt hsqs");
  // Cutting this stream at a third still leaves the compressed start, which holds "OpenWrt hsqs"
  // at offset 100, so a truncated upload must still pass.
  const std::string bigGz = Gzip(big + std::string(1u << 20, 'q'));
  // Two members joined: the signs lie in the second one only.
  const std::string twoMembers = Gzip("OpenWrt build ") + Gzip(WithAt(std::string(600, 'y'), 0, "hsqs"));
  // Flips two bytes mid-stream so that inflating fails partway through.
  std::string corrupt = gzipGpt;
  corrupt[gzipGpt.size() / 2] ^= 0x5A;
  corrupt[gzipGpt.size() / 2 + 1] ^= 0x33;
  struct Case {
    const char* name;
    std::string head;
    bool valid;
  };
  const Case cases[] = {
      {"openwrt + squashfs", "OpenWrt...hsqs", true},
      {"openwrt + ubi", "xxUBI#xxOpenWrt", true},
      {"openwrt + gpt header", "EFI PART OpenWrt", true},
      {"bios boot + gpt", GptImage(), true},
      {"openwrt + dos signature", WithAt(dos, 0, "OpenWrt"), true},
      {"dos signature, head under 512 bytes", shortDos, false},
      {"squashfs without build sign", "hsqs" + pad, false},
      {"build sign without disk signature", "OpenWrt" + pad, false},
      {"signature case matters", "openwrt hsqs", false},
      {"gzip of gpt image", gzipGpt, true},
      {"gzip of plain text", Gzip("hello world, not an image"), false},
      {"gzip cut inside the stream", bigGz.substr(0, bigGz.size() / 3), true},
      {"gzip corrupt data", corrupt, false},
      {"gzip signs across two members", twoMembers, true},
      {"gzip member, then padding", gzipGpt + std::string(4096, '\0'), true},
      {"gzip member, then a corrupt member", Gzip("OpenWrt ") + corrupt, false},
      {"gzip signature, then garbage", std::string("\x1f\x8b") + "OpenWrt hsqs garbage", false},
      {"one byte", "O", false},
      {"empty", "", false},
  };
  // The case name is printed on any mismatch.
  for (const Case& c : cases) EXPECT_EQ(web::isValidOpenWRT(c.head), c.valid) << c.name;
}

// "hsqs" starts exactly at kImageHeadSize, so the gzip form is rejected while checkSignatures on
// the raw bytes accepts them. The cut applies to the decompressed content, not to the signature
// search itself.
TEST(ImageCheck, SignatureOnlyInsideTheFirstTwoMiBAfterGunzip) {
  std::string data = WithAt(std::string(web::kImageHeadSize, 'z'), 10, "OpenWrt");
  data += "hsqs";  // just beyond the looked-at head
  EXPECT_FALSE(web::isValidGzipContent(Gzip(data)));
  EXPECT_TRUE(web::checkSignatures(data));
}

}  // namespace
