// The disk room of uploads: what fits beside what others hold, what the file
// system must keep free, a share that grows, and room given back.

#include "web/UploadSpool.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using web::UploadSpool;

constexpr std::uint64_t kTotal = 1000;
constexpr std::uint64_t kKeepFree = 5000;

TEST(UploadSpool, TakesWhatFitsWithinTheTotalAndLeavesTheFileSystemItsRoom) {
  struct Case {
    const char* name;
    std::uint64_t held;                 // taken by others first
    std::optional<std::uint64_t> free;  // the file system's free bytes
    std::uint64_t ask;
    bool fits;
  };
  const std::vector<Case> cases{
      {"an empty spool, room to spare", 0, 100000, 1000, true},
      {"exactly the total", 0, 100000, kTotal, true},
      {"beyond the total", 0, 100000, kTotal + 1, false},
      {"beside others, within the total", 600, 100000, 400, true},
      {"beside others, beyond the total", 600, 100000, 401, false},
      {"leaves exactly what must stay free", 0, kKeepFree + 300, 300, true},
      {"would leave less than must stay free", 0, kKeepFree + 300, 301, false},
      {"what others hold counts as written", 200, kKeepFree + 300, 101, false},
      {"a file system already short of room", 0, kKeepFree - 1, 1, false},
      {"free room that cannot be told", 0, std::nullopt, 500, true},
      {"an empty body", kTotal, 100000, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The others took theirs while the file system had room to spare.
    UploadSpool spool(kTotal, kKeepFree, [&, first = c.held > 0](const std::string&) mutable {
      if (std::exchange(first, false)) return std::optional<std::uint64_t>(1ull << 40);
      return c.free;
    });
    std::optional<UploadSpool::Share> others;
    if (c.held > 0) {
      others = spool.TryTake(c.held, "/spool");
      ASSERT_TRUE(others);
    }
    auto share = spool.TryTake(c.ask, "/spool");
    EXPECT_EQ(share.has_value(), c.fits);
    EXPECT_EQ(spool.InUse(), c.held + (c.fits ? c.ask : 0));
  }
}

TEST(UploadSpool, RoomComesBackWhenTheShareGoes) {
  std::string folder;
  UploadSpool spool(kTotal, kKeepFree, [&](const std::string& f) {
    folder = f;
    return std::optional<std::uint64_t>(1ull << 40);
  });
  auto a = spool.TryTake(700, "/tmp/uploads");
  ASSERT_TRUE(a);
  EXPECT_EQ(folder, "/tmp/uploads");
  EXPECT_FALSE(spool.TryTake(301, "/tmp/uploads"));
  {
    auto b = spool.TryTake(300, "/tmp/uploads");
    ASSERT_TRUE(b);
    EXPECT_EQ(spool.InUse(), kTotal);
    UploadSpool::Share moved = std::move(*b);
    EXPECT_EQ(moved.Bytes(), 300u);
    EXPECT_EQ(spool.InUse(), kTotal) << "a move gives nothing back";
  }
  EXPECT_EQ(spool.InUse(), 700u);
  // A share grows as its file is written, while room is left.
  EXPECT_TRUE(a->Grow(300));
  EXPECT_EQ(a->Bytes(), kTotal);
  EXPECT_FALSE(a->Grow(1));
  EXPECT_EQ(a->Bytes(), kTotal) << "a refused growth takes nothing";
  EXPECT_EQ(spool.InUse(), kTotal);
  a->Release();
  a->Release();  // once only
  EXPECT_EQ(spool.InUse(), 0u);
  EXPECT_TRUE(spool.TryTake(kTotal, "/tmp/uploads"));
}

}  // namespace
