// ## The real binary killed with SIGKILL at moments spread across whole runs on a pointer
// ## file of about 200 MB, with and without an old backup: after every kill the conference
// ## has a pointer file holding exactly the old or the new records. On a file system with
// ## neither links nor an exchange (FAT), a kill between the two renames leaves no pointer
// ## file; what holds there is that the old records are whole under the pointer or the backup
// ## name, and the new records whole under the pointer or the work name.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "support/message_base.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

long Setting(const char* name, long fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::strtol(value, nullptr, 10) : fallback;
}

// A directory of its own under the temporary directory (TMPDIR), like every test's; another
// file system is tried by naming a directory on it in ZAPMARK_CRASH_DIR.
fs::path ScratchDirectory() {
  const char* chosen = std::getenv("ZAPMARK_CRASH_DIR");
  std::string base = chosen != nullptr ? std::string(chosen) : fs::temp_directory_path().string();
  std::string pattern = base + "/zapmark-crash-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  return pattern;
}

// The work file's size, 0 while there is none.
std::uint64_t SizeOf(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

// Whether the directory's file system can publish without a moment with no pointer file: a
// hard link, or an exchange of two names.
bool PublishesInOneStep(const fs::path& directory) {
  fs::path a = directory / "probe.a";
  fs::path b = directory / "probe.b";
  WriteFile(a, "a");
  WriteFile(b, "b");
  bool linked = ::link(a.c_str(), (directory / "probe.c").c_str()) == 0;
  bool exchanged = ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
  std::error_code ignored;
  for (const char* name : {"probe.a", "probe.b", "probe.c"}) {
    fs::remove(directory / name, ignored);
  }
  return linked || exchanged;
}

std::optional<std::string> ReadIfThere(const fs::path& path) {
  if (!fs::exists(path)) {
    return std::nullopt;
  }
  return ReadFile(path);
}

struct Child {
  pid_t pid;
  bool exited = false;
  int status = -1;
};

// Whether the child has not ended yet; an ended one is left for Wait.
bool Running(const Child& child) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

Child Start(const std::vector<std::string>& arguments) {
  ExecArguments exec(ZapmarkBinaryPath(), arguments);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execv(exec.path(), exec.argv());
    ::_exit(127);
  }
  return {pid};
}

void Wait(Child& child) {
  int wstatus = 0;
  while (::waitpid(child.pid, &wstatus, 0) < 0) {
  }
  child.exited = WIFEXITED(wstatus);
  child.status = child.exited ? WEXITSTATUS(wstatus) : -1;
}

TEST(CrashTest, AKillAtAnyMomentLeavesOldOrNewRecords) {
  const long megabytes = Setting("ZAPMARK_CRASH_MB", 200);
  const long kills = Setting("ZAPMARK_CRASH_KILLS", 240);
  const std::size_t records = static_cast<std::size_t>(megabytes) * 1000 * 1000 / kRecord;

  // Two versions that a toggle of the private flag turns into each other.
  // With ZAPMARK_CRASH_MESSAGE, runs toggle that one message: on a file system that shares
  // extents the work file is then a clone with one record written. With ZAPMARK_CRASH_SET,
  // runs set the flag where only the second block of the pass lacks it, so that the work file
  // shares every other block there; the old records are put back after each run that ends
  // with the new ones.
  const long message = Setting("ZAPMARK_CRASH_MESSAGE", 0);
  const bool set = Setting("ZAPMARK_CRASH_SET", 0) != 0;
  std::string versions[2];
  versions[0].reserve(records * kRecord);
  for (std::size_t i = 0; i < records; ++i) {
    std::string record = MakeRecord(static_cast<std::int32_t>(i + 1), static_cast<unsigned>(i));
    bool lacks = set ? PassBlockOf(i) == 1 : i % 2 == 0;
    SetField16(record, 0, kPrivate, static_cast<std::int16_t>(lacks ? 0 : 1));
    versions[0] += record;
  }
  versions[1] = versions[0];
  for (std::size_t i = 0; i < records; ++i) {
    if (set || message == 0 || static_cast<long>(i) + 1 == message) {
      std::int16_t toggled = Field16(versions[0], i, kPrivate) == 0 ? 1 : 0;
      SetField16(versions[1], i, kPrivate, set ? std::int16_t{1} : toggled);
    }
  }
  auto versionOf = [&](const std::optional<std::string>& bytes) -> int {
    if (!bytes) {
      return -1;
    }
    for (int v = 0; v < 2; ++v) {
      if (*bytes == versions[v]) {
        return v;
      }
    }
    return -2;
  };

  fs::path root = ScratchDirectory();
  fs::path mwork = root / "BBS" / "MWORK";
  fs::create_directories(mwork);
  const bool oneStep = PublishesInOneStep(mwork);
  fs::path pointerPath = mwork / "M0001.PTR";
  fs::path backupPath = mwork / "M0001.BKT";
  fs::path workPath = mwork / "M0001.TGL";
  // Until a run is sure to publish, the previous backup stands under a name of its own; the
  // next run gives it its name back. Where a rename can only claim a name by first creating
  // an empty file there, a kill may leave that empty file under the backup name meanwhile.
  fs::path asidePath = mwork / "M0001.OBK";
  WriteFile(pointerPath, versions[0]);
  std::vector<std::string> arguments = {"/D:" + (root / "BBS").string(), "/C:1",
                                        "/M:" + std::to_string(message), "/F:P",
                                        set ? "/S:1" : "/S:2"};
  // For a set, the old records are put back once a run has left the new ones.
  auto putBackOldRecords = [&] {
    fs::remove(pointerPath);
    WriteFile(pointerPath, versions[0]);
  };

  // A run's length: the shortest of four clean runs (an even number toggles the file back),
  // each with a whole stale work file to remove first, as a killed run may leave, so that
  // the kills reach the end of the runs they meet.
  Clock::duration length = Clock::duration::max();
  for (int i = 0; i < 4; ++i) {
    if (set) {
      putBackOldRecords();
    }
    WriteFile(workPath, versions[0]);
    auto start = Clock::now();
    Child child = Start(arguments);
    Wait(child);
    length = std::min(length, Clock::now() - start);
    ASSERT_TRUE(child.exited && (child.status == 0 || child.status == 6));
  }
  int pointerVersion = set ? 1 : 0;
  ASSERT_EQ(versionOf(ReadIfThere(pointerPath)), pointerVersion);

  int backupVersion = versionOf(ReadIfThere(backupPath));
  std::map<std::string, int> moments;
  int completed = 0;
  const long spread = kills - kills / 4;
  for (long k = 0; k < kills; ++k) {
    SCOPED_TRACE("kill " + std::to_string(k));
    bool withBackup = k % 2 == 0;
    if (set && pointerVersion == 1) {
      putBackOldRecords();
      pointerVersion = 0;
    }
    if (!withBackup && backupVersion != -1) {
      fs::remove(backupPath);
      fs::remove(asidePath);
      backupVersion = -1;
    }
    // Three quarters spread over the whole run, and a little past its usual end. The rotation
    // is short beside the pass and runs vary in length, so the last quarter waits until the
    // work file is complete, then kills within the next 5% of a run.
    if (k >= spread) {
      fs::remove(workPath);  // a stale one, whole, would end the wait at once
    }
    // Of the kills spread over the run, the last third are aimed at the pass by what the run
    // has done, whatever the time it took: each waits until the work file holds its share of
    // the records (from 5% to 80% of them), so that it lands while the pass writes on any
    // machine, however loaded. Where the pass is short beside the flush (blocks shared rather
    // than written), a spread by the clock alone meets it too seldom.
    const long aimedAtPass = spread - spread / 3;
    const bool atPass = k >= aimedAtPass && k < spread;
    if (atPass) {
      fs::remove(workPath);
    }
    Child child = Start(arguments);
    if (atPass) {
      double share = 0.05 + 0.75 * static_cast<double>(k - aimedAtPass) /
                                static_cast<double>(spread - aimedAtPass);
      auto aim = static_cast<std::uint64_t>(share * static_cast<double>(versions[0].size()));
      while (SizeOf(workPath) < std::max<std::uint64_t>(aim, 1) && Running(child)) {
      }
    } else if (k < spread) {
      std::this_thread::sleep_for(length * (static_cast<double>(k) + 0.5) * 1.05 /
                                  static_cast<double>(spread));
    } else {
      while (SizeOf(workPath) < versions[0].size() && Running(child)) {
      }
      std::this_thread::sleep_for(length * 0.05 * static_cast<double>(k - spread) /
                                  static_cast<double>(kills - spread));
    }
    ::kill(child.pid, SIGKILL);
    Wait(child);

    auto pointer = ReadIfThere(pointerPath);
    auto backup = ReadIfThere(backupPath);
    // An empty file under the aside name is a name claimed for the previous backup, which
    // never took it.
    std::optional<std::string> aside;
    if (std::optional<std::string> bytes = ReadIfThere(asidePath); bytes && !bytes->empty()) {
      aside = std::move(bytes);
    }
    bool setAside = (!backup || backup->empty()) && aside;
    if (setAside) {
      backup = aside;
    } else if (backup && backup->empty()) {
      backup.reset();  // a name claimed for the old records, which never took it
    }
    auto work = ReadIfThere(workPath);
    int newPointer = versionOf(pointer);
    int newBackup = versionOf(backup);
    int updated = set ? 1 : 1 - pointerVersion;
    if (!oneStep && !pointer && !child.exited) {
      // Between the two renames: the old records as the backup, the new as the work file.
      ASSERT_EQ(newBackup, pointerVersion) << "the old records are not whole as the backup";
      ASSERT_TRUE(work && *work == versions[updated]) << "the new records are not whole";
      ++moments["between the two renames: no pointer file"];
      fs::rename(workPath, pointerPath);  // what the sysop does, as the README says
      pointerVersion = updated;
      backupVersion = newBackup;
      continue;
    }
    ASSERT_TRUE(newPointer == pointerVersion || newPointer == updated)
        << "the pointer file holds neither the old nor the new records";
    ASSERT_TRUE(newBackup == backupVersion || newBackup == pointerVersion ||
                (newBackup == -1 && backupVersion != -2))
        << "the backup holds neither the previous backup nor the old records";
    // A process killed inside a write may leave part of a record in the work file; the work
    // file is never published, and the next run empties it.
    // A clone (one message toggled) holds the old records until its one record is written.
    // Just after the publish the work name is a second name of the old records, until it goes.
    if (work) {
      bool prefix = versions[updated].compare(0, work->size(), *work) == 0;
      // A clone that the kill cut short (btrfs clones extent by extent) holds a prefix of the
      // old records.
      bool clone = message != 0 && (*work == versions[0] || *work == versions[1] ||
                                    versions[pointerVersion].compare(0, work->size(), *work) == 0);
      bool oldRecords = newPointer == updated && *work == versions[pointerVersion];
      ASSERT_TRUE(prefix || clone || oldRecords) << "the work file is no prefix of the new records";
    }
    for (const auto& entry : fs::directory_iterator(mwork)) {
      std::string name = entry.path().filename().string();
      ASSERT_TRUE(name == "M0001.PTR" || name == "M0001.BKT" || name == "M0001.TGL" ||
                  name == "M0001.OBK" || name == "M0001.LCK")
          << name;
    }
    if (child.exited) {
      ++completed;
      ASSERT_TRUE(child.status == 0 || child.status == 6) << child.status;
      ASSERT_EQ(newPointer, updated);
      ASSERT_EQ(newBackup, pointerVersion);
      ASSERT_FALSE(work.has_value());
      ++moments["after the run ended"];
    } else if (newPointer == updated) {
      ++moments[work ? "published, work name not yet free" : "published"];
    } else if (newBackup == pointerVersion && backupVersion != pointerVersion) {
      ++moments["old records linked as the backup"];
    } else if (setAside) {
      ++moments["previous backup set aside"];
    } else if (work) {
      ++moments[work->size() == versions[0].size() ? "work file complete" : "work file partial"];
    } else {
      ++moments["before the work file"];
    }
    pointerVersion = newPointer;
    backupVersion = newBackup;
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);

  // The kills must have met the run at work, or the test proved nothing: during the pass
  // (where the work file is a clone written in one place, the pass is too short to aim at)
  // and during the rotation.
  auto landed = [&](const char* moment) {
    auto found = moments.find(moment);
    return found == moments.end() ? 0 : found->second;
  };
  int duringPass = landed("work file partial");
  int duringRotation = landed("work file complete") + landed("previous backup set aside") +
                       landed("old records linked as the backup") +
                       landed("published, work name not yet free") + landed("published") +
                       landed("between the two renames: no pointer file");
  if (message == 0) {
    EXPECT_GE(duringPass, std::max(1L, kills / 10)) << "too few kills landed during the pass";
  }
  EXPECT_GE(duringRotation, 1) << "no kill landed during the rotation";

  std::cout << "crash test: " << kills << " kills (" << kills - completed << " during a run, "
            << completed << " after it ended) on a " << records * kRecord / 1000000
            << " MB pointer file" << (oneStep ? "" : " on a file system without links")
            << ", run length "
            << std::chrono::duration_cast<std::chrono::milliseconds>(length).count()
            << " ms\n  where the kills landed:";
  for (const auto& [moment, count] : moments) {
    std::cout << " [" << moment << ": " << count << "]";
  }
  std::cout << "\n";
}

}  // namespace
