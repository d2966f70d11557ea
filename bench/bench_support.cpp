/*
 * Runs and times programs as child processes, generates pointer files and reads their message
 * numbers back, and asks the file system what it is, whether it clones and how many extents a file
 * has. Spawn adds a status check to RunToEnd, so both measure alike. WritePointerFile and
 * MessageNumbers must agree on where a record's number lies and on its byte order, low byte first.
 * No state is kept between calls. Most failures throw, but ClonesIn and ExtentsOf report theirs in
 * what they return.
 */
#include "bench_support.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "msgbase/pointer_record.h"

namespace bench {

namespace fs = std::filesystem;
using msgbase::kRecordSize;

// The time covers fork, exec and the wait. execv does not search PATH, so the first word must be a
// path; if it cannot be started, the child ends with status 127.
ChildRun RunToEnd(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const std::string& word : command) {
    argv.push_back(const_cast<char*>(word.c_str()));
  }
  argv.push_back(nullptr);
  // fork, not posix_spawn: a child that shares this process's memory until it starts the
  // program is charged this process's peak memory as its own.
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);  // the contenders' console text
    ::dup2(null, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (pid < 0) {
    throw std::runtime_error("cannot start " + command[0]);
  }
  int status = 0;
  struct rusage usage {};
  // wait4 gives the usage of this child alone, where getrusage over all children would give the
  // largest peak so far.
  if (::wait4(pid, &status, 0, &usage) != pid) {
    throw std::runtime_error("wait4 failed for " + command[0]);
  }
  auto end = std::chrono::steady_clock::now();
  // Linux counts ru_maxrss in KiB. A child killed by signal 9 yields 128 + 9 = 137.
  return {std::chrono::duration<double, std::milli>(end - start).count(), usage.ru_maxrss,
          WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

ChildRun Spawn(const std::vector<std::string>& command, std::initializer_list<int> goodStatuses) {
  ChildRun run = RunToEnd(command);
  if (std::find(goodStatuses.begin(), goodStatuses.end(), run.status) == goodStatuses.end()) {
    throw std::runtime_error(command[0] + " ended with status " + std::to_string(run.status));
  }
  return run;
}

// The size seeds the generator and the number of draws does not depend on unset, so files of one
// size differ at most in their private flags.
std::int32_t WritePointerFile(const fs::path& path, long sizeMiB, Unset unset) {
  std::mt19937_64 random(static_cast<std::uint64_t>(sizeMiB));
  std::uint64_t records = static_cast<std::uint64_t>(sizeMiB) * 1024 * 1024 / kRecordSize;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::byte> block;
  std::int32_t number = 0;
  std::int32_t single = 0;
  for (std::uint64_t i = 0; i < records; ++i) {
    std::array<std::byte, kRecordSize> record{};
    // One draw fills eight bytes; the inner bound cuts the last draw short at the record's end.
    for (std::size_t at = 0; at < kRecordSize; at += 8) {
      std::uint64_t bits = random();
      for (std::size_t b = 0; b < 8 && at + b < kRecordSize; ++b) {
        record[at + b] = static_cast<std::byte>(bits >> (8 * b));
      }
    }
    msgbase::MessagePointerRecord view(record);
    for (char letter : {'P', 'E', 'D', 'R', 'N'}) {
      view.setFlag(*msgbase::FlagFieldOffset(letter), static_cast<std::int16_t>(random() & 1));
    }
    if (unset != Unset::kRandom) {
      // Of 1000 records, kNewest clears the flag in 990 to 999, kSpread in 50, 150 and so on to
      // 950.
      bool lacks = unset == Unset::kNewest ? i >= records - records / 100 : i % 100 == 50;
      view.setFlag(msgbase::kPrivateFlagOffset, lacks ? 0 : 1);
    }
    // The step is 1, or one time in eight 1 to 5, so numbers rise strictly and none repeats.
    number += 1 + (random() % 8 == 0 ? static_cast<std::int32_t>(random() % 5) : 0);
    for (std::size_t b = 0; b < 4; ++b) {
      record[msgbase::kMessageNumberOffset + b] =
          static_cast<std::byte>(static_cast<std::uint32_t>(number) >> (8 * b));
    }
    // Counted from zero. With 100 records or fewer, the result stays 0.
    if (i == 100) {
      single = number;
    }
    block.insert(block.end(), record.begin(), record.end());
    if (block.size() >= (1U << 20) || i + 1 == records) {
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(block.size()));
      block.clear();
    }
  }
  // Stream errors stick, so this one check also catches a failed open or an earlier failed write.
  if (!out.flush()) {
    throw std::runtime_error("cannot write " + path.string());
  }
  return single;
}

// A partial record at the end fails the read and is left out.
std::vector<std::int32_t> MessageNumbers(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::int32_t> numbers;
  std::array<char, kRecordSize> record{};
  while (in.read(record.data(), record.size())) {
    std::uint32_t number = 0;
    for (std::size_t b = 0; b < 4; ++b) {
      // Without the unsigned char step, a byte of 0x80 or more would be sign-extended and set all
      // the higher bits.
      number |= static_cast<std::uint32_t>(
                    static_cast<unsigned char>(record[msgbase::kMessageNumberOffset + b]))
                << (8 * b);
    }
    numbers.push_back(static_cast<std::int32_t>(number));
  }
  return numbers;
}

void SettleFileSystem(const fs::path& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::syncfs(fd) != 0) {
    throw std::runtime_error("cannot sync the file system of " + directory.string());
  }
  ::close(fd);
}

void ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  // The last, short block sets the fail state but still has a count; the read after it gets
  // nothing and ends the loop.
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
  }
}

std::string FileSystemName(const fs::path& directory) {
  struct statfs volume {};
  if (::statfs(directory.c_str(), &volume) != 0) {
    throw std::runtime_error("cannot statfs " + directory.string());
  }
  // ext2 and ext3 share ext4's magic number, and ext4's driver mounts them all.
  static const std::pair<decltype(volume.f_type), const char*> kNames[] = {
      {EXT4_SUPER_MAGIC, "ext4"},   {BTRFS_SUPER_MAGIC, "btrfs"},       {XFS_SUPER_MAGIC, "xfs"},
      {TMPFS_MAGIC, "tmpfs"},       {OVERLAYFS_SUPER_MAGIC, "overlay"}, {FUSE_SUPER_MAGIC, "fuse"},
      {F2FS_SUPER_MAGIC, "f2fs"},   {NFS_SUPER_MAGIC, "nfs"},           {MSDOS_SUPER_MAGIC, "vfat"},
      {EXFAT_SUPER_MAGIC, "exfat"},
  };
  for (const auto& [magic, name] : kNames) {
    if (volume.f_type == magic) {
      return name;
    }
  }
  char hex[32];
  static_cast<void>(
      std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(volume.f_type)));
  return hex;
}

// Tries a real clone instead of going by the file system's name. The temporary stream closes at
// the end of its statement, so the bytes are written before the clone.
bool ClonesIn(const fs::path& directory) {
  fs::path from = directory / "zapmark-compare-probe";
  fs::path to = directory / "zapmark-compare-probe.clone";
  std::ofstream(from) << "probe";
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool clones = in >= 0 && out >= 0 && ::ioctl(out, FICLONE, in) == 0;
  ::close(in);
  ::close(out);
  fs::remove(from);
  fs::remove(to);
  return clones;
}

// Sorts its own copy, so callers keep their run order. 4, 1, 2, 3 gives 2.5. The list must not be
// empty.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

long ExtentsOf(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  // With no room for extents, FIEMAP only counts them.
  std::vector<std::uint64_t> storage(sizeof(fiemap) / 8 + 1);
  // The zeroed storage leaves fm_start and fm_extent_count at 0: start at the first byte, return
  // no extents.
  auto* map = reinterpret_cast<fiemap*>(storage.data());
  map->fm_length = FIEMAP_MAX_OFFSET;
  // Has the file written back first, so that data still waiting for its blocks is counted too.
  map->fm_flags = FIEMAP_FLAG_SYNC;
  long count =
      ::ioctl(fd, FS_IOC_FIEMAP, map) == 0 ? static_cast<long>(map->fm_mapped_extents) : -1;
  ::close(fd);
  return count;
}

}  // namespace bench
