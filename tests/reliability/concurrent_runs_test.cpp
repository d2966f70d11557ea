// ## Real runs of the binary at once on one conference, and a writer of the board's during
// ## real runs: every run ends 0, 6 or 9, the result holds exactly the changes of the runs
// ## that reported them, and no change of the writer's is lost.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/message_base.h"
#include "support/run_binary.h"
#include "support/screens.h"
#include "support/temp_dir.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

std::vector<std::int32_t> Numbers(std::int32_t count) {
  std::vector<std::int32_t> numbers;
  for (std::int32_t n = 1; n <= count; ++n) {
    numbers.push_back(n);
  }
  return numbers;
}

// Runs zapmark with each set of switches at once, each from a thread of its own.
std::vector<BinaryRun> RunAtOnce(const std::vector<std::vector<std::string>>& runs) {
  std::vector<BinaryRun> results(runs.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = RunZapmarkBinary(runs[i]); });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  return results;
}

// ## Twelve runs at once, each setting P on a message of its own, over several rounds. Before
// ## each round the lock file is taken away, or left open to everyone, or a directory in its
// ## place, so that all twelve make or replace it at once: still only one holds the conference.
TEST(ConcurrentRunsTest, TwelveRunsAtOnceEachKeepTheirChange) {
  TempDir dir;
  Board board(dir.path());
  const fs::path pointer = board.mwork / "M0012.PTR";
  const fs::path backup = board.mwork / "M0012.BKT";
  WriteFile(pointer, MakeRecords(Numbers(144)));
  std::string dirSwitch = "/D:" + board.directory.string();
  int runs = 0;
  int inUse = 0;
  const fs::path lock = board.mwork / "M0012.LCK";
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove_all(lock);
    if (round % 3 == 1) {
      WriteFile(lock, "");
      fs::permissions(lock, fs::perms::all);
    } else if (round % 3 == 2) {
      fs::create_directory(lock);
    }
    std::string before = ReadFile(pointer);
    std::vector<std::vector<std::string>> switches;
    switches.reserve(12);
    for (int k = 0; k < 12; ++k) {
      switches.push_back(
          {dirSwitch, "/C:12", "/M:" + std::to_string(round * 12 + k + 1), "/F:P", "/S:1"});
    }
    std::vector<BinaryRun> results = RunAtOnce(switches);
    std::string expected = before;
    std::vector<std::size_t> done;
    for (std::size_t k = 0; k < results.size(); ++k) {
      ++runs;
      const BinaryRun& result = results[k];
      ASSERT_TRUE(result.status == 0 || result.status == 6 || result.status == 9)
          << "status " << result.status << ": " << result.standardOutput;
      EXPECT_EQ(result.standardOutput, "");
      if (result.status == 9) {
        ++inUse;
        continue;
      }
      done.push_back(static_cast<std::size_t>(round) * 12 + k);
      SetField16(expected, done.back(), kPrivate, 1);
    }
    std::string after = ReadFile(pointer);
    EXPECT_EQ(after, expected) << "a reported change is missing, or one appeared unreported";
    // The backup is the pointer file as it stood before the last run: one change short.
    std::string previous = ReadFile(backup);
    int shortBy = 0;
    for (std::size_t record : done) {
      std::string without = after;
      SetField16(without, record, kPrivate, Field16(before, record, kPrivate));
      shortBy += without == previous ? 1 : 0;
    }
    EXPECT_GE(shortBy, 1) << "the backup is not the pointer file before the last run";
    EXPECT_EQ(ListDirectory(board.mwork), (std::vector<std::string>{"M0012.BKT", "M0012.PTR"}));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
    EXPECT_EQ(fs::status(lock).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  std::cout << "twelve at once: " << runs << " runs, " << inUse << " ended 9\n";
}

// ## Five runs at once, each toggling one of the five flags on every record.
TEST(ConcurrentRunsTest, FiveRunsTogglingEveryRecordAtOnce) {
  TempDir dir;
  Board board(dir.path());
  const fs::path pointer = board.mwork / "M0012.PTR";
  WriteFile(pointer, MakeRecords(Numbers(20000)));
  const std::pair<const char*, std::size_t> flags[] = {
      {"P", kPrivate}, {"E", kEcho}, {"D", kDelete}, {"R", kReceived}, {"N", kPermanent}};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string expected = ReadFile(pointer);
    std::vector<std::vector<std::string>> switches;
    for (const auto& [letter, offset] : flags) {
      switches.push_back(
          {"/D:" + board.directory.string(), "/C:12", "/M:0", std::string("/F:") + letter, "/S:2"});
    }
    std::vector<BinaryRun> results = RunAtOnce(switches);
    for (std::size_t f = 0; f < results.size(); ++f) {
      ASSERT_TRUE(results[f].status == 0 || results[f].status == 6 || results[f].status == 9);
      if (results[f].status == 9) {
        continue;
      }
      for (std::size_t i = 0; i < expected.size() / kRecord; ++i) {
        std::size_t offset = flags[f].second;
        SetField16(expected, i, offset, Field16(expected, i, offset) == 0 ? 1 : 0);
      }
    }
    EXPECT_TRUE(ReadFile(pointer) == expected) << "a toggle was lost or made twice";
    EXPECT_EQ(ListDirectory(board.mwork), (std::vector<std::string>{"M0012.BKT", "M0012.PTR"}));
  }
}

long Setting(const char* name, long fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::strtol(value, nullptr, 10) : fallback;
}

// ## A writer of the board's at random moments of real runs, the rotation among them: it
// ## writes a stamp into records in place and appends records, by path, each time opening the
// ## file anew. ZAPMARK_WRITER_RECORDS and ZAPMARK_WRITER_ROUNDS change the conference's size
// ## and the number of runs.
TEST(ConcurrentRunsTest, AWriterDuringThePassLosesNoChange) {
  TempDir dir;
  Board board(dir.path());
  const fs::path pointer = board.mwork / "M0012.PTR";
  const fs::path backup = board.mwork / "M0012.BKT";
  const auto initial = static_cast<std::size_t>(Setting("ZAPMARK_WRITER_RECORDS", 100000));
  WriteFile(pointer, MakeRecords(Numbers(static_cast<std::int32_t>(initial))));
  std::string dirSwitch = "/D:" + board.directory.string();

  // How long a clean run takes, so that the writer's changes fall during the pass.
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(RunZapmarkBinary({dirSwitch, "/C:12", "/M:0", "/F:P", "/S:0"}).status, 6);
  auto clean = std::chrono::steady_clock::now() - start;
  long spanMicros = std::chrono::duration_cast<std::chrono::microseconds>(clean).count() * 3 / 2;

  unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::map<std::size_t, std::uint32_t> stamps;  // record -> the last stamp written there
  std::vector<std::string> appended;
  auto next = static_cast<std::int32_t>(initial) + 1;
  std::uint32_t stamp = 1;
  const auto rounds = static_cast<int>(Setting("ZAPMARK_WRITER_ROUNDS", 30));
  int changes = 0;
  int lost = 0;
  int metTheRotation = 0;
  std::map<int, int> statuses;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::int16_t value = static_cast<std::int16_t>(round % 2 == 0 ? 1 : 0);
    std::size_t recordsBefore = ReadFile(pointer).size() / kRecord;
    BinaryRun result;
    std::thread run([&] {
      result =
          RunZapmarkBinary({dirSwitch, "/C:12", "/M:0", "/F:P", "/S:" + std::to_string(value)});
    });
    for (int action = 0; action < 3; ++action) {
      std::this_thread::sleep_for(
          std::chrono::microseconds(random() % static_cast<unsigned long>(spanMicros / 3 + 1)));
      if (random() % 2 == 0) {
        std::size_t record = random() % initial;  // not an appended one
        int fd = ::open(pointer.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, &stamp, 4, static_cast<off_t>(record * kRecord)), 4);
        ::close(fd);
        stamps[record] = stamp++;
      } else {
        std::string record = MakeRecord(next++, stamp++);
        SetField16(record, 0, kPrivate, static_cast<std::int16_t>(1 - value));
        int fd = ::open(pointer.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, record.data(), record.size()), static_cast<ssize_t>(kRecord));
        ::close(fd);
        appended.push_back(record);
      }
      ++changes;
    }
    run.join();
    ++statuses[result.status];
    ASSERT_TRUE(result.status == 0 || result.status == 9) << result.status;

    // Every change of the writer's stands in the pointer file, whatever the run reported.
    std::string now = ReadFile(pointer);
    std::string old = ReadFile(backup);
    ASSERT_EQ(now.size() % kRecord, 0U);
    ASSERT_LE(now.size(), (initial + appended.size()) * kRecord);
    std::size_t kept = now.size() / kRecord - initial;
    for (std::size_t i = kept; i < appended.size(); ++i) {
      // An append that came after the run's last look lands in the old records, now the backup.
      ++lost;
      std::size_t at = old.size() >= kRecord * (appended.size() - i)
                           ? old.size() - kRecord * (appended.size() - i)
                           : old.size();
      std::string inBackup = old.substr(at, kRecord);
      if (inBackup.size() == kRecord) {
        SetField16(inBackup, 0, kPrivate, Field16(appended[i], 0, kPrivate));
      }
      metTheRotation += inBackup == appended[i] ? 1 : 0;
    }
    appended.resize(kept);
    // A stamp lost is counted once, then forgotten: the records no longer hold it.
    for (auto it = stamps.begin(); it != stamps.end();) {
      const auto& [record, last] = *it;
      std::uint32_t seen = 0;
      now.copy(reinterpret_cast<char*>(&seen), 4, record * kRecord);
      if (seen == last) {
        ++it;
        continue;
      }
      ++lost;
      // A writer whose open came after the run's last look lands in the old records.
      std::uint32_t inBackup = 0;
      if (old.size() > record * kRecord) {
        old.copy(reinterpret_cast<char*>(&inBackup), 4, record * kRecord);
      }
      metTheRotation += inBackup == last ? 1 : 0;
      it = stamps.erase(it);
    }
    for (std::size_t i = 0; i < appended.size(); ++i) {
      std::string record = now.substr((initial + i) * kRecord, kRecord);
      SetField16(record, 0, kPrivate, Field16(appended[i], 0, kPrivate));
      EXPECT_TRUE(record == appended[i]) << "appended record " << i << " changed";
    }
    // The run's own change: on every record it read when it succeeded, on none when it ended 9.
    for (std::size_t i = 0; i < recordsBefore; ++i) {
      std::int16_t expected = result.status == 9 ? static_cast<std::int16_t>(1 - value) : value;
      if (round == 0 && result.status == 9) {
        expected = 0;
      }
      if (Field16(now, i, kPrivate) != expected) {
        ADD_FAILURE() << "record " << i << " holds P " << Field16(now, i, kPrivate);
        break;
      }
    }
    // Settle the appended records' flags, as the next round expects of every record.
    if (result.status == 9) {
      ASSERT_EQ(
          RunZapmarkBinary({dirSwitch, "/C:12", "/M:0", "/F:P", "/S:" + std::to_string(value)})
              .status,
          0);
    } else {
      for (std::size_t i = recordsBefore; i < now.size() / kRecord; ++i) {
        SetField16(now, i, kPrivate, value);
      }
      WriteFile(pointer, now);
    }
    for (std::string& record : appended) {
      SetField16(record, 0, kPrivate, value);
    }
  }
  std::cout << "writer: " << rounds << " runs on " << initial * kRecord / 1000 << " kB, " << changes
            << " changes made during them; " << lost << " lost, " << metTheRotation
            << " of those in the rotation; statuses";
  for (const auto& [status, count] : statuses) {
    std::cout << " " << status << ":" << count;
  }
  std::cout << "\n";
  EXPECT_EQ(lost, 0) << "changes lost (" << metTheRotation << " of them into the backup)";
}

// ## A board's node that holds the pointer file open for writing: a real run waits the whole
// ## 30 seconds, then ends 9 with nothing changed. One halfway through rewriting the file when
// ## a run starts: the run waits until the node has closed it, then works on the whole file.
TEST(ConcurrentRunsTest, ARunWaitsForABoardThatHasThePointerFileOpen) {
  TempDir dir;
  Board board(dir.path());
  const fs::path pointer = board.mwork / "M0012.PTR";
  const std::string records = MakeRecords(Numbers(2000));
  WriteFile(pointer, records);
  std::vector<std::string> zap = {"/D:" + board.directory.string(), "/C:12", "/M:0", "/F:P",
                                  "/S:1"};
  const std::string waiting = "Conference 12 is in use; waiting up to 30 seconds.\r\n";

  int fd = ::open(pointer.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto start = std::chrono::steady_clock::now();
  BinaryRun held = RunZapmarkBinary(zap);
  auto waited = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_EQ(held.status, 9);
  EXPECT_EQ(held.console, kBanner + waiting + kBell + "Error: Conference in use - 12\r\n\r\n");
  EXPECT_EQ(ReadFile(pointer), records);
  EXPECT_EQ(ListDirectory(board.mwork), std::vector<std::string>{"M0012.PTR"});
  EXPECT_GE(waited, std::chrono::seconds(30));
  EXPECT_LT(waited, std::chrono::seconds(32)) << "one wait for the whole run";

  fd = ::open(pointer.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, records.data(), records.size() / 2),
            static_cast<ssize_t>(records.size() / 2));
  BinaryRun rewritten;
  std::thread run([&] { rewritten = RunZapmarkBinary(zap); });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::size_t rest = records.size() - records.size() / 2;
  ASSERT_EQ(::write(fd, records.data() + records.size() / 2, rest), static_cast<ssize_t>(rest));
  ::close(fd);
  run.join();
  EXPECT_EQ(rewritten.status, 6);
  EXPECT_EQ(rewritten.console, kBanner + waiting + kBackupWarning +
                                   Report("The P message flag in conference 12 are now set to ON") +
                                   kClosing);
  std::string expected = records;
  for (std::size_t i = 0; i < expected.size() / kRecord; ++i) {
    SetField16(expected, i, kPrivate, 1);
  }
  EXPECT_EQ(ReadFile(pointer), expected);
  EXPECT_EQ(ReadFile(board.mwork / "M0012.BKT"), records);
}

}  // namespace
