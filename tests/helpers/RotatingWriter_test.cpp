/*
 * Tests RotatingWriter, which appends to a log file and, when the next write would push it past
 * maxSize bytes, moves it aside as a gzip backup named with a local time stamp to the millisecond,
 * then starts a fresh file. A ManualClock passed through Options drives both the stamps and the
 * aging of backups, so names and removals are exact. Most checks rebuild the log by gunzipping the
 * backups in name order and appending the current file, which must equal everything written.
 * Further cases cover limits by count and age, leftovers from an earlier run, oversize pieces,
 * reopening after Close, concurrent writers and the log thread.
 */
#include "helpers/RotatingWriter.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/ManualClock.hpp"
#include "support/TempDir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// gzread returns 0 at a clean end and a negative value on an error, so only a loop that ended on 0
// counts as a good read; anything else gives "<corrupt>" instead of partial text.
std::string Gunzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) return "<cannot open>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  const bool ok = n == 0;
  gzclose(f);
  return ok ? out : "<corrupt>";
}

// The local time stamp a backup made at `tp` carries.
std::string Stamp(std::chrono::system_clock::time_point tp) {
  // Works in milliseconds so the three-digit fraction matches the writer's names: for example, 123
  // ms past a whole second gives ".123". Whole seconds go to localtime_r and the remainder is
  // printed separately.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(tp.time_since_epoch()).count();
  const std::time_t t = ms / 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H-%M-%S", &tm);
  char out[80];
  std::snprintf(out, sizeof out, "%s.%03d", buf, static_cast<int>(ms % 1000));
  return out;
}

// A writer on a small file in a temporary directory, with a clock the test moves.
class RotatingWriterTest : public ::testing::Test {
 protected:
  // kStart has a non-zero millisecond part, so a stamp that dropped or rounded the milliseconds
  // would not match.
  static constexpr std::chrono::system_clock::time_point kStart =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1'797'000'000'123));

  // maxSize is in bytes and each Record is 10 bytes, so Make(100) holds ten records and Make(10)
  // exactly one.
  std::unique_ptr<helpers::RotatingWriter> Make(std::uint64_t maxSize = 100, int maxBackups = 7) {
    helpers::RotatingWriter::Options o;
    o.maxSize = maxSize;
    o.maxBackups = maxBackups;
    o.clock = clock_;
    return std::make_unique<helpers::RotatingWriter>(Path(), o);
  }
  std::string Path() const { return dir_ / "server.log"; }
  // Reads the same manual clock the writer reads, so a stamp computed here right after a rotation
  // matches that backup's name.
  std::chrono::system_clock::time_point Now() const {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(clock_->UnixMillis()));
  }
  void Advance(std::chrono::milliseconds d) { clock_->Advance(d); }

  // Names in the directory other than the current file, sorted.
  std::vector<std::string> Backups() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.Path())) {
      const auto name = e.path().filename().string();
      if (name != "server.log") out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // One 10-byte record numbered i.
  static std::string Record(int i) {
    char buf[32];
    // "rec %05d\n" is 4 + 5 + 1 = 10 bytes for any i up to 99999.
    std::snprintf(buf, sizeof buf, "rec %05d\n", i);
    return buf;
  }

  testsupport::TempDir dir_;
  std::shared_ptr<testsupport::ManualClock> clock_ = std::make_shared<testsupport::ManualClock>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kStart.time_since_epoch()).count());
};

}  // namespace

TEST_F(RotatingWriterTest, RotatesIntoCompressedBackups) {
  auto w = Make(100);
  std::vector<std::chrono::system_clock::time_point> rotations;
  std::string all;
  for (int i = 0; i < 25; ++i) {
    Advance(1s);
    // When i is a multiple of 10, the file already holds 100 bytes, so that write rotates first.
    // The time is noted after Advance, so it equals the clock the writer reads for the name.
    if (i > 0 && i % 10 == 0) rotations.push_back(Now());
    ASSERT_FALSE(w->Write(Record(i))) << i;
    all += Record(i);
  }
  ASSERT_FALSE(w->Close());

  const auto backups = Backups();
  ASSERT_EQ(backups.size(), 2u);
  std::string restored;
  for (std::size_t k = 0; k < backups.size(); ++k) {
    EXPECT_EQ(backups[k], "server-" + Stamp(rotations[k]) + ".log.gz");
    restored += Gunzip(dir_ / backups[k]);
  }
  // Nothing lost, nothing doubled: backups then the current file give every record in order.
  restored += testsupport::ReadFile(Path());
  EXPECT_EQ(restored, all);
  // Of 25 records, 20 went into the two backups and 5 remain, which is 50 bytes.
  EXPECT_EQ(fs::file_size(Path()), 50u);

  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  // The umask can only be read by setting it, so it is set to 0 and restored at once; the file is
  // expected as 0644 less that mask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
}

TEST_F(RotatingWriterTest, KeepsTheSevenNewestBackups) {
  auto w = Make(10);
  for (int i = 0; i < 13; ++i) {
    Advance(1s);
    ASSERT_FALSE(w->Write(Record(i)));
  }
  ASSERT_FALSE(w->Close());
  const auto backups = Backups();
  // Thirteen one-record writes rotate twelve times, so keeping seven means the five oldest were
  // deleted, not the newest.
  ASSERT_EQ(backups.size(), 7u);
  // Records 0..11 went to backups; the seven newest hold 5..11.
  for (std::size_t k = 0; k < backups.size(); ++k) EXPECT_EQ(Gunzip(dir_ / backups[k]), Record(5 + int(k)));
  EXPECT_EQ(testsupport::ReadFile(Path()), Record(12));
}

TEST_F(RotatingWriterTest, RemovesBackupsOlderThanSevenDays) {
  auto w = Make(10);
  for (int i = 0; i < 4; ++i) {
    Advance(1s);
    ASSERT_FALSE(w->Write(Record(i)));
  }
  // Writes 1 to 3 each rotated one record into a backup. After eight days, the next write rotates
  // Record 3 into a backup stamped now, and the three older backups are past the age limit and
  // removed.
  Advance(std::chrono::hours(24 * 8));
  ASSERT_FALSE(w->Write(Record(4)));
  ASSERT_FALSE(w->Close());
  const auto backups = Backups();
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0], "server-" + Stamp(Now()) + ".log.gz");
  EXPECT_EQ(Gunzip(dir_ / backups[0]), Record(3));
}

TEST_F(RotatingWriterTest, RotationsWithinOneMillisecondKeepEveryBackup) {
  auto w = Make(10);
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(w->Write(Record(i)));  // clock never moves
  ASSERT_FALSE(w->Close());
  const auto backups = Backups();
  // Three rotations at one instant still give three files, and sorted by name they come out in
  // write order.
  ASSERT_EQ(backups.size(), 3u);
  for (std::size_t k = 0; k < backups.size(); ++k) EXPECT_EQ(Gunzip(dir_ / backups[k]), Record(int(k)));
}

TEST_F(RotatingWriterTest, ContinuesAnExistingFileAndTidiesLeftovers) {
  // A file from an earlier run, an uncompressed backup and a half-written
  // compression left by a crash.
  testsupport::WriteFile(Path(), std::string(85, 'o'));
  // The leftover is stamped an hour before kStart, so it sorts ahead of anything the writer makes
  // and is well within the age limit.
  const std::string leftover = "server-" + Stamp(kStart - 1h) + ".log";
  testsupport::WriteFile(dir_ / leftover, "old backup\n");
  testsupport::WriteFile(dir_ / (leftover + ".gz.tmp"), "garbage");
  testsupport::WriteFile(dir_ / "unrelated.txt", "keep");

  auto w = Make(100);
  ASSERT_FALSE(w->Write(Record(0)));  // 85 + 10 fits
  EXPECT_EQ(testsupport::ReadFile(Path()), std::string(85, 'o') + Record(0));
  Advance(1s);
  ASSERT_FALSE(w->Write(Record(1)));  // 95 + 10 does not
  ASSERT_FALSE(w->Close());

  // Expected names: the leftover now compressed, the rotated 95 bytes, and the unrelated file
  // kept. The .gz.tmp is gone and the uncompressed leftover no longer appears.
  const auto backups = Backups();
  ASSERT_EQ(backups.size(), 3u);
  EXPECT_EQ(backups[0], leftover + ".gz");
  EXPECT_EQ(Gunzip(dir_ / backups[0]), "old backup\n");
  EXPECT_EQ(Gunzip(dir_ / backups[1]), std::string(85, 'o') + Record(0));
  EXPECT_EQ(backups[2], "unrelated.txt");
  EXPECT_EQ(testsupport::ReadFile(Path()), Record(1));
}

// An 11-byte piece can never fit a 10-byte file, so Write returns an error, writes nothing, and
// leaves the writer usable.
TEST_F(RotatingWriterTest, RefusesAPieceLargerThanAFile) {
  auto w = Make(10);
  EXPECT_TRUE(w->Write(std::string(11, 'x')));
  ASSERT_FALSE(w->Write(Record(0)));
  ASSERT_FALSE(w->Close());
  EXPECT_EQ(testsupport::ReadFile(Path()), Record(0));
}

// A write after Close opens the file again and appends rather than truncating, and 20 bytes are
// too few to rotate.
TEST_F(RotatingWriterTest, WriteAfterCloseReopensAndAppends) {
  auto w = Make(100);
  ASSERT_FALSE(w->Write(Record(0)));
  ASSERT_FALSE(w->Close());
  ASSERT_FALSE(w->Write(Record(1)));
  ASSERT_FALSE(w->Close());
  EXPECT_EQ(testsupport::ReadFile(Path()), Record(0) + Record(1));
  EXPECT_TRUE(Backups().empty());
}

TEST_F(RotatingWriterTest, ConcurrentWritersAcrossRotations) {
  auto w = Make(1000, 0);  // no limit by count: every record must survive
  constexpr int kThreads = 4;
  constexpr int kRecords = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) {
        // Each thread moves the clock 1 ms every 50 records. Stamps therefore change during the
        // run, while many rotations still share one millisecond.
        if (i % 50 == 0) Advance(1ms);
        EXPECT_FALSE(w->Write(Record(t * kRecords + i)));
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_FALSE(w->Close());

  std::string all;
  const auto backups = Backups();
  EXPECT_GE(backups.size(), 19u);  // 20,000 bytes through 1,000-byte files
  for (const auto& b : backups) {
    ASSERT_TRUE(b.ends_with(".log.gz")) << b;
    const std::string part = Gunzip(dir_ / b);
    // No backup may exceed maxSize, even with writes racing across a rotation.
    EXPECT_LE(part.size(), 1000u);
    all += part;
  }
  all += testsupport::ReadFile(Path());
  std::vector<int> seen(kThreads * kRecords, 0);
  ASSERT_EQ(all.size(), seen.size() * 10);
  // Records are cut at fixed 10-byte steps, so a write split by another thread's write shows up as
  // a malformed piece. Counting each number then proves every record appears exactly once.
  for (std::size_t pos = 0; pos < all.size(); pos += 10) {
    const std::string rec = all.substr(pos, 10);
    ASSERT_TRUE(rec.starts_with("rec ") && rec.back() == '\n') << rec;
    ++seen.at(std::stoi(rec.substr(4, 5)));
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kThreads * kRecords);
}

namespace {

// The process's clock, noting the name of each thread that reads the wall
// time: the writer reads it only to name a backup and to age backups.
class ThreadNotingClock : public helpers::Clock {
 public:
  std::chrono::nanoseconds Now() override { return real_->Now(); }
  // Notes the calling thread's name before delegating; pthread_getname_np needs at least 16 bytes,
  // which 32 covers.
  std::int64_t UnixMillis() override {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    // Writers on several threads may read the clock at once, so the list is guarded.
    std::lock_guard lock(mu_);
    names_.emplace_back(name);
    return real_->UnixMillis();
  }
  void WaitUntil(std::chrono::nanoseconds deadline, helpers::Notifier& wake, std::uint64_t seen,
                 std::stop_token stop) override {
    real_->WaitUntil(deadline, wake, seen, stop);
  }
  std::shared_ptr<helpers::TimerHandle> AfterFunc(std::chrono::nanoseconds delay,
                                                  std::function<void()> action) override {
    return real_->AfterFunc(delay, std::move(action));
  }
  std::vector<std::string> Names() {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  std::shared_ptr<helpers::Clock> real_ = helpers::SystemClock();
  std::mutex mu_;
  std::vector<std::string> names_;
};

}  // namespace

// Lines handed to the writer as the logger's output are written, rotated
// and compressed on the log's own thread, never on the caller's; Close
// leaves every one of them in the files, in order.
TEST_F(RotatingWriterTest, LoggedLinesRotateAndCompressOnTheLogThread) {
  auto clock = std::make_shared<ThreadNotingClock>();
  helpers::RotatingWriter::Options o;
  o.maxSize = 100;
  o.maxBackups = 0;
  o.clock = clock;
  helpers::RotatingWriter w(Path(), o);
  std::string all;
  for (int i = 0; i < 35; ++i) {
    w.WriteLine(Record(i));
    all += Record(i);
  }
  ASSERT_FALSE(w.Close());

  std::string restored;
  const auto backups = Backups();
  // 35 ten-byte records through a 100-byte file rotate at records 10, 20 and 30, leaving three
  // backups and five records in the current file.
  ASSERT_EQ(backups.size(), 3u);
  for (const auto& b : backups) {
    EXPECT_TRUE(b.ends_with(".log.gz")) << b;
    restored += Gunzip(dir_ / b);
  }
  restored += testsupport::ReadFile(Path());
  EXPECT_EQ(restored, all);
  const auto names = clock->Names();
  ASSERT_FALSE(names.empty());
  // The list was checked non-empty, so this cannot pass with no reads: every wall-clock read ran
  // on the log thread.
  for (const auto& n : names) EXPECT_EQ(n, helpers::LogQueue::kThreadName);
}
