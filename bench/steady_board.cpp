// The steady board: runs of the real zapmark, one after another, beside a board that writes
// into the same conference all the time, and whether every write of the board's and every
// run's change is in the pointer file afterwards.
//
// For each directory and size, a conference (M0012.PTR, random pass-through bytes and flags,
// message numbers ascending) gets one untimed run (/F:N /S:2, a flag no later run touches) so
// that a backup stands, as on a board that has run zapmark before. Then a board process writes
// by path, as a DOS board in an emulator does: each write opens the pointer file by its stored
// name (O_RDWR), then appends one whole record with a fresh message number and a stamp of its
// own every --append-ms, or writes a stamp into the first bytes (the text fields, which no run
// touches) of one of the original records every --inplace-ms (0 leaves either out), then
// closes it. It times each open. Meanwhile zapmark runs --runs times, one after the other,
// cycling
//   toggle  /M:0 /F:P /S:2   every message
//   one     /M:m /F:E /S:2   the message in the middle of the original records
//   set     /M:0 /F:R /S:1   every message
// each timed from its start to its end. Then the board stops and the pointer file is checked:
//   - every stamp the board wrote in place is in its record (a record written twice keeps the
//     later stamp, and only that one is checked; the board writes each record once before it
//     writes any twice);
//   - every append is there, in the order of appending, byte for byte but for the P and R
//     flags, and the records are the original ones and the appends, no more;
//   - every other byte of the original records is as it was;
//   - the flags: on the original records P, E and R as the runs that ended 0 or 6 leave them;
//     on an appended record P and R as the runs that started after its write had closed leave
//     them, where no run that did the same ended 0 or 6 (or stopped) while it was written;
//     a stopped run leaves its flag unknown until the next one of its kind that sets it.
// A run that ended 9 must leave the backup (M0012.BKT) byte for byte as before it. The figures
// go to OUT/steady_board.csv, a row for each file system and size (rows of other file systems
// and sizes that are there already stay), and each run to OUT/steady_board_runs.csv.
//
//   zapmark_steady_board --zapmark PATH --dir DIR [--dir DIR ...] --out DIR [--sizes 1,50]
//                        [--runs 30] [--append-ms 50] [--inplace-ms 200] [--fail-on-loss]
//
// With --fail-on-loss it ends 1 when a run ended other than 0, 6 or 9 (a message that is there
// not found, a stop), when a write of the board's or a change of a run's was lost,
// when a run that ended 9 changed anything, or when a record was damaged; never on timing.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "msgbase/pointer_record.h"
#include "support/board_process.h"
#include "support/message_base.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using msgbase::kEchoFlagOffset;
using msgbase::kReceivedFlagOffset;
using msgbase::kRecordSize;
using testing_support::Field16;
using testing_support::MakeRecord;
using testing_support::ReadFile;
using testing_support::SetField16;
constexpr std::size_t kToggleFlag = msgbase::kPrivateFlagOffset;
constexpr std::size_t kOneFlag = kEchoFlagOffset;
constexpr std::size_t kSetFlag = kReceivedFlagOffset;
constexpr std::size_t kStampBytes = 4;  // at the start of a record: its text, which no run touches

struct Settings {
  std::string zapmark;
  std::vector<fs::path> directories;
  fs::path out;
  std::vector<long> sizesMiB{1, 50};
  int runs = 30;
  long appendMs = 50;
  long inplaceMs = 200;
  bool failOnLoss = false;
};

std::int64_t Now() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// One write of the board's, as it logs it for the check.
struct BoardWrite {
  bool append = false;
  std::uint64_t offset = 0;  // where it wrote: the end of the file for an append
  std::uint32_t stamp = 0;
  std::int32_t number = 0;     // an append's message number
  std::int64_t openStart = 0;  // CLOCK_MONOTONIC, ns
  std::int64_t closeEnd = 0;
  std::int64_t openNs = 0;  // how long the open took
  int error = 0;            // the errno of the step that failed; 0 when the write went through
};

// The record an append writes: made from its number and stamp, the stamp in its text, the
// three flags the runs change off.
std::string AppendedRecord(std::int32_t number, std::uint32_t stamp) {
  std::string record = MakeRecord(number, stamp);
  for (std::size_t b = 0; b < kStampBytes; ++b) {
    record[b] = static_cast<char>(stamp >> (8 * b));
  }
  for (std::size_t flag : {kToggleFlag, kOneFlag, kSetFlag}) {
    SetField16(record, 0, flag, 0);
  }
  return record;
}

std::uint32_t StampOf(const std::string& bytes, std::size_t record) {
  std::uint32_t stamp = 0;
  for (std::size_t b = 0; b < kStampBytes; ++b) {
    stamp |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[record * kRecordSize + b]))
             << (8 * b);
  }
  return stamp;
}

struct BoardPlan {
  fs::path pointer;
  fs::path stop;  // the board stops once this file exists
  fs::path log;   // where it leaves its BoardWrite records
  std::size_t originalRecords = 0;
  std::int32_t nextNumber = 0;
  long appendMs = 0;
  long inplaceMs = 0;
  unsigned seed = 0;
};

// The board's loop, in the board's process: writes by path on its two schedules until told to
// stop, then leaves its log.
bool RunBoard(const BoardPlan& plan) {
  std::vector<BoardWrite> log;
  std::vector<std::size_t> order(plan.originalRecords);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::mt19937 random(plan.seed);
  std::shuffle(order.begin(), order.end(), random);
  std::size_t nextRecord = 0;
  std::int32_t number = plan.nextNumber;
  std::uint32_t stamp = 0x5A000001;
  const std::int64_t ms = 1000000;
  std::int64_t nextAppend = Now() + plan.appendMs * ms;
  std::int64_t nextInplace = Now() + plan.inplaceMs * ms;
  const std::int64_t never = INT64_MAX;
  if (plan.appendMs <= 0) {
    nextAppend = never;
  }
  if (plan.inplaceMs <= 0 || plan.originalRecords == 0) {
    nextInplace = never;
  }
  while (::access(plan.stop.c_str(), F_OK) != 0) {
    std::int64_t due = std::min(nextAppend, nextInplace);
    std::int64_t now = Now();
    if (now < due) {
      std::this_thread::sleep_for(std::chrono::nanoseconds(std::min(due - now, 20 * ms)));
      continue;
    }
    BoardWrite write;
    write.append = nextAppend <= nextInplace;
    write.stamp = stamp++;
    write.openStart = Now();
    int fd = ::open(plan.pointer.c_str(), O_RDWR | O_CLOEXEC);
    write.openNs = Now() - write.openStart;
    if (fd < 0) {
      write.error = errno;
    } else if (write.append) {
      write.number = number++;
      std::string record = AppendedRecord(write.number, write.stamp);
      off_t end = ::lseek(fd, 0, SEEK_END);
      write.offset = end < 0 ? 0 : static_cast<std::uint64_t>(end);
      if (end < 0 ||
          ::write(fd, record.data(), record.size()) != static_cast<ssize_t>(kRecordSize)) {
        write.error = errno != 0 ? errno : EIO;
      }
    } else {
      std::size_t target = order[nextRecord++ % order.size()];
      std::array<char, kStampBytes> bytes{};
      for (std::size_t b = 0; b < kStampBytes; ++b) {
        bytes[b] = static_cast<char>(write.stamp >> (8 * b));
      }
      write.offset = target * kRecordSize;
      if (::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(write.offset)) !=
          static_cast<ssize_t>(bytes.size())) {
        write.error = errno != 0 ? errno : EIO;
      }
    }
    if (fd >= 0 && ::close(fd) != 0 && write.error == 0) {
      write.error = errno;
    }
    write.closeEnd = Now();
    log.push_back(write);
    // Behind its schedule (an open that waited), the board writes once at once, then keeps
    // to the schedule again.
    std::int64_t& next = write.append ? nextAppend : nextInplace;
    next = std::max(next + (write.append ? plan.appendMs : plan.inplaceMs) * ms, Now());
  }
  std::ofstream out(plan.log, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(log.data()),
            static_cast<std::streamsize>(log.size() * sizeof(BoardWrite)));
  return static_cast<bool>(out.flush());
}

std::vector<BoardWrite> ReadBoardLog(const fs::path& path) {
  std::string bytes = ReadFile(path);
  std::vector<BoardWrite> log(bytes.size() / sizeof(BoardWrite));
  std::copy(bytes.begin(), bytes.begin() + static_cast<long>(log.size() * sizeof(BoardWrite)),
            reinterpret_cast<char*>(log.data()));
  return log;
}

enum class Kind { kToggle, kOne, kSet };

struct Run {
  Kind kind = Kind::kToggle;
  int status = 0;
  double milliseconds = 0;
  std::int64_t start = 0;  // CLOCK_MONOTONIC, ns: just before it was started, just after its end
  std::int64_t end = 0;
  bool changedBackup = false;  // for a run that ended 9 or stopped: the backup is not as before
  bool deletedBackup = false;  // of those, there was one before and there is none after
  bool completed() const { return status == 0 || status == 6; }
  bool stopped() const { return !completed() && status != 9; }
};

const char* KindName(Kind kind) {
  return kind == Kind::kToggle ? "toggle" : kind == Kind::kOne ? "one" : "set";
}

// What the runs of one kind left in a flag of a record written over [written, closed]
// (nothing for the original records): nothing where it cannot be known.
std::optional<std::int16_t> Expected(const std::vector<Run>& runs, Kind kind, std::int16_t initial,
                                     std::int64_t written, std::int64_t closed) {
  std::optional<std::int16_t> value = initial;
  for (const Run& run : runs) {
    if (run.kind != kind || run.status == 9 || run.end < written) {
      continue;  // a 9 changes nothing, and a run over before the write cannot have seen it
    }
    bool sure = run.completed() && run.start > closed;
    if (kind == Kind::kSet) {
      if (sure) {
        value = 1;
      } else if (value != 1) {
        value.reset();  // a run during the write, or a stop: 1 or as it was
      }
    } else if (sure && value) {
      value = msgbase::ChangedFlag(*value, 2);
    } else {
      value.reset();
    }
  }
  return value;
}

struct Result {
  std::string fileSystem;
  long sizeMiB = 0;
  std::vector<Run> runs;
  std::vector<double> openMs;  // every open of the board's
  long writes = 0;             // that went through
  long appends = 0;
  long failedWrites = 0;  // an open, write or close that failed: no write made
  long lost = 0;
  long flagsOff = 0;      // records whose P, E or R is not what the runs leave
  long damaged = 0;       // original records with another byte changed
  long extraRecords = 0;  // records beyond the original ones and the appends (negative: fewer)
  long ninesChanged = 0;  // runs that ended 9 and changed the backup
  long ninesDeleted = 0;  // of those, the runs that deleted it
  long stopsNoBackup = 0;
  long wrongEnds = 0;  // runs that ended other than 0, 6 or 9: nothing here can refuse a run
  bool failed() const {
    return lost != 0 || flagsOff != 0 || damaged != 0 || extraRecords != 0 || ninesChanged != 0 ||
           wrongEnds != 0;
  }
};

std::optional<std::string> ReadIfThere(const fs::path& path) {
  std::error_code error;
  if (!fs::exists(path, error)) {
    return std::nullopt;
  }
  return ReadFile(path);
}

// The original records: every byte but the stamp and the runs' flags as it was, the stamp the
// board's last one there (or the original bytes), the flags as the runs leave them.
void CheckOriginals(Result& result, const std::string& original, const std::string& now,
                    const std::vector<BoardWrite>& log, std::size_t middle) {
  std::map<std::size_t, std::uint32_t> stamps;  // record -> the board's last stamp there
  for (const BoardWrite& write : log) {
    if (!write.append && write.error == 0) {
      stamps[write.offset / kRecordSize] = write.stamp;
    }
  }
  // Every original record was there before any run: 1 when P was toggled an odd number of
  // times, and when R was set; nothing where a stop leaves it unknown.
  const std::optional<std::int16_t> toggled =
      Expected(result.runs, Kind::kToggle, 0, INT64_MIN, INT64_MIN);
  const std::optional<std::int16_t> set =
      Expected(result.runs, Kind::kSet, 0, INT64_MIN, INT64_MIN);
  const std::size_t records = std::min(original.size(), now.size()) / kRecordSize;
  for (std::size_t r = 0; r < records; ++r) {
    const char* was = original.data() + r * kRecordSize;
    const char* is = now.data() + r * kRecordSize;
    bool same = true;
    for (std::size_t b = kStampBytes; b < kRecordSize && same; ++b) {
      bool flagByte = (b >= kToggleFlag && b < kToggleFlag + 2) ||
                      (b >= kOneFlag && b < kOneFlag + 2) || (b >= kSetFlag && b < kSetFlag + 2);
      same = flagByte || was[b] == is[b];
    }
    auto stamp = stamps.find(r);
    if (stamp != stamps.end()) {
      result.lost += StampOf(now, r) == stamp->second ? 0 : 1;
    } else {
      same = same && StampOf(now, r) == StampOf(original, r);
    }
    result.damaged += same ? 0 : 1;

    auto flag = [&](const std::string& bytes, std::size_t offset) {
      return Field16(bytes, r, offset);
    };
    std::int16_t p = flag(original, kToggleFlag);
    bool off =
        toggled && flag(now, kToggleFlag) != (*toggled == 1 ? msgbase::ChangedFlag(p, 2) : p);
    off = off || (set && flag(now, kSetFlag) != (*set == 1 ? 1 : flag(original, kSetFlag)));
    std::optional<std::int16_t> e =
        r == middle
            ? Expected(result.runs, Kind::kOne, flag(original, kOneFlag), INT64_MIN, INT64_MIN)
            : flag(original, kOneFlag);
    off = off || (e && flag(now, kOneFlag) != *e);
    result.flagsOff += off ? 1 : 0;
  }
  // A stamp whose record is gone is lost with it.
  for (const auto& [record, stamp] : stamps) {
    result.lost += record >= records ? 1 : 0;
  }
}

// The appends: each in the order of appending after the original records, byte for byte but
// for the P and R flags, which must be what the runs after it leave.
void CheckAppends(Result& result, std::size_t originalRecords, const std::string& now,
                  const std::vector<BoardWrite>& log) {
  std::size_t records = now.size() / kRecordSize;
  std::map<std::uint32_t, std::size_t> where;  // stamp -> record
  for (std::size_t r = originalRecords; r < records; ++r) {
    where.emplace(StampOf(now, r), r);
  }
  std::size_t last = originalRecords;  // the next append must come at or after this record
  long appends = 0;
  for (const BoardWrite& write : log) {
    if (!write.append || write.error != 0) {
      continue;
    }
    ++appends;
    std::string expected = AppendedRecord(write.number, write.stamp);
    auto found = where.find(write.stamp);
    if (found == where.end() || found->second < last) {
      ++result.lost;
      continue;
    }
    std::string is = now.substr(found->second * kRecordSize, kRecordSize);
    std::string masked = is;
    SetField16(masked, 0, kToggleFlag, 0);
    SetField16(masked, 0, kSetFlag, 0);
    if (masked != expected) {
      ++result.lost;
      continue;
    }
    last = found->second + 1;
    std::optional<std::int16_t> p =
        Expected(result.runs, Kind::kToggle, 0, write.openStart, write.closeEnd);
    std::optional<std::int16_t> r =
        Expected(result.runs, Kind::kSet, 0, write.openStart, write.closeEnd);
    bool off = (p && Field16(is, 0, kToggleFlag) != *p) || (r && Field16(is, 0, kSetFlag) != *r);
    result.flagsOff += off ? 1 : 0;
  }
  result.extraRecords = static_cast<long>(records) - static_cast<long>(originalRecords) - appends;
}

Result Measure(const Settings& settings, const fs::path& directory, long sizeMiB) {
  Result result;
  result.fileSystem = bench::FileSystemName(directory);
  result.sizeMiB = sizeMiB;
  fs::path root = directory / ("zapmark-steady-board-" + std::to_string(sizeMiB));
  fs::remove_all(root);
  testing_support::Board board(root);
  fs::path pointer = board.mwork / "M0012.PTR";
  fs::path backup = board.mwork / "M0012.BKT";
  bench::WritePointerFile(pointer, sizeMiB, bench::Unset::kRandom);
  const std::string dirSwitch = "/D:" + board.directory.string();
  // A backup to delete from the first run on, as on a board zapmark has run on before.
  bench::Spawn({settings.zapmark, dirSwitch, "/C:12", "/M:0", "/F:N", "/S:2"}, {6});
  const std::string original = ReadFile(pointer);
  const std::vector<std::int32_t> numbers = bench::MessageNumbers(pointer);
  const std::size_t records = numbers.size();
  const std::size_t middle = records / 2;

  BoardPlan plan;
  plan.pointer = pointer;
  plan.stop = root / "board.stop";
  plan.log = root / "board.log";
  plan.originalRecords = records;
  plan.nextNumber = numbers.back() + 1;
  plan.appendMs = settings.appendMs;
  plan.inplaceMs = settings.inplaceMs;
  plan.seed = static_cast<unsigned>(sizeMiB);
  std::cerr << "  " << result.fileSystem << ", " << sizeMiB << " MiB: " << settings.runs
            << " runs beside the board\n";
  {
    testing_support::BoardProcess boardProcess([&] { return RunBoard(plan); });
    for (int n = 0; n < settings.runs; ++n) {
      Run run;
      run.kind = static_cast<Kind>(n % 3);
      std::vector<std::string> command = {settings.zapmark, dirSwitch, "/C:12"};
      if (run.kind == Kind::kToggle) {
        command.insert(command.end(), {"/M:0", "/F:P", "/S:2"});
      } else if (run.kind == Kind::kOne) {
        command.insert(command.end(), {"/M:" + std::to_string(numbers[middle]), "/F:E", "/S:2"});
      } else {
        command.insert(command.end(), {"/M:0", "/F:R", "/S:1"});
      }
      std::optional<std::string> backupBefore = ReadIfThere(backup);
      run.start = Now();
      bench::ChildRun child = bench::RunToEnd(command);
      run.end = Now();
      run.status = child.status;
      run.milliseconds = child.milliseconds;
      if (!run.completed()) {
        std::optional<std::string> backupAfter = ReadIfThere(backup);
        run.changedBackup = backupAfter != backupBefore;
        run.deletedBackup = backupBefore && !backupAfter;
      }
      result.runs.push_back(run);
      std::cerr << "    run " << n + 1 << " (" << KindName(run.kind) << "): " << run.status << ", "
                << static_cast<long>(run.milliseconds) << " ms\n";
    }
    std::ofstream(plan.stop) << "stop\n";
    if (!boardProcess.Finish()) {
      throw std::runtime_error("the board process failed");
    }
  }
  std::vector<BoardWrite> log = ReadBoardLog(plan.log);
  for (const BoardWrite& write : log) {
    result.openMs.push_back(static_cast<double>(write.openNs) / 1e6);
    if (write.error != 0) {
      ++result.failedWrites;
      continue;
    }
    ++result.writes;
    result.appends += write.append ? 1 : 0;
  }
  for (const Run& run : result.runs) {
    result.ninesChanged += run.status == 9 && run.changedBackup ? 1 : 0;
    result.wrongEnds += run.status != 0 && run.status != 6 && run.status != 9 ? 1 : 0;
    result.ninesDeleted += run.status == 9 && run.deletedBackup ? 1 : 0;
    result.stopsNoBackup += run.stopped() && run.changedBackup ? 1 : 0;
  }
  const std::string now = ReadFile(pointer);
  CheckOriginals(result, original, now, log, middle);
  CheckAppends(result, records, now, log);
  fs::remove_all(root);
  return result;
}

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  auto at = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(at, 1, values.size()) - 1];
}

std::string Fixed(double value, int decimals) {
  std::ostringstream text;
  text.setf(std::ios::fixed);
  text.precision(decimals);
  text << value;
  return text.str();
}

// "0:24 6:0 9:6": 0, 6 and 9 always, any other status that came after them.
std::string Statuses(const std::vector<Run>& runs) {
  std::map<int, int> counts = {{0, 0}, {6, 0}, {9, 0}};
  for (const Run& run : runs) {
    ++counts[run.status];
  }
  std::string text;
  for (const auto& [status, count] : counts) {
    text += (text.empty() ? "" : " ") + std::to_string(status) + ":" + std::to_string(count);
  }
  return text;
}

std::vector<double> RunTimes(const Result& r) {
  std::vector<double> times;
  for (const Run& run : r.runs) {
    times.push_back(run.milliseconds);
  }
  return times;
}

void Print(const Result& r) {
  std::vector<double> times = RunTimes(r);
  std::cout << r.fileSystem << ", " << r.sizeMiB << " MiB: " << r.runs.size() << " runs, "
            << Statuses(r.runs) << "; run median " << Fixed(bench::Median(times), 1) << " ms, max "
            << Fixed(*std::max_element(times.begin(), times.end()), 1)
            << " ms; board open wait median " << Fixed(Percentile(r.openMs, 0.5), 3) << " ms, p99 "
            << Fixed(Percentile(r.openMs, 0.99), 3) << " ms, max "
            << Fixed(Percentile(r.openMs, 1), 3) << " ms; writes " << r.writes << " (" << r.appends
            << " appends), lost " << r.lost << "; 9s that changed the backup " << r.ninesChanged
            << " (deleted it " << r.ninesDeleted << ")";
  if (r.failedWrites != 0) {
    std::cout << "; writes that failed " << r.failedWrites;
  }
  if (r.flagsOff != 0 || r.damaged != 0 || r.extraRecords != 0) {
    std::cout << "; records with flags off " << r.flagsOff << ", damaged " << r.damaged
              << ", record count off by " << r.extraRecords;
  }
  if (r.stopsNoBackup != 0) {
    std::cout << "; stops that changed the backup " << r.stopsNoBackup;
  }
  std::cout << "\n";
}

// Writes the header and the rows, after the rows already in the file whose first two
// columns (file system and size) none of the new rows has.
void MergeCsv(const fs::path& path, const std::string& header,
              const std::vector<std::string>& rows) {
  auto key = [](const std::string& row) {
    std::size_t second = row.find(',', row.find(',') + 1);
    return row.substr(0, second);
  };
  std::vector<std::string> kept;
  std::ifstream in(path);
  std::string line;
  if (std::getline(in, line) && line == header) {
    while (std::getline(in, line)) {
      bool replaced = std::any_of(rows.begin(), rows.end(),
                                  [&](const std::string& row) { return key(row) == key(line); });
      if (!line.empty() && !replaced) {
        kept.push_back(line);
      }
    }
  }
  in.close();
  std::ofstream out(path, std::ios::trunc);
  out << header << "\n";
  for (const std::string& row : kept) {
    out << row << "\n";
  }
  for (const std::string& row : rows) {
    out << row << "\n";
  }
}

void WriteCsv(const Settings& settings, const std::vector<Result>& results) {
  fs::create_directories(settings.out);
  std::vector<std::string> rows;
  std::vector<std::string> runRows;
  for (const Result& r : results) {
    std::vector<double> times = RunTimes(r);
    rows.push_back(
        r.fileSystem + "," + std::to_string(r.sizeMiB) + "," + std::to_string(r.runs.size()) + "," +
        std::to_string(settings.appendMs) + "," + std::to_string(settings.inplaceMs) + "," +
        Statuses(r.runs) + "," + Fixed(bench::Median(times), 1) + "," +
        Fixed(*std::max_element(times.begin(), times.end()), 1) + "," +
        Fixed(Percentile(r.openMs, 0.5), 3) + "," + Fixed(Percentile(r.openMs, 0.99), 3) + "," +
        Fixed(Percentile(r.openMs, 1), 3) + "," + std::to_string(r.writes) + "," +
        std::to_string(r.appends) + "," + std::to_string(r.failedWrites) + "," +
        std::to_string(r.lost) + "," + std::to_string(r.ninesChanged) + "," +
        std::to_string(r.ninesDeleted) + "," + std::to_string(r.flagsOff) + "," +
        std::to_string(r.damaged) + "," + std::to_string(r.extraRecords));
    for (std::size_t n = 0; n < r.runs.size(); ++n) {
      const Run& run = r.runs[n];
      runRows.push_back(r.fileSystem + "," + std::to_string(r.sizeMiB) + "," +
                        std::to_string(n + 1) + "," + KindName(run.kind) + "," +
                        std::to_string(run.status) + "," + Fixed(run.milliseconds, 1) + "," +
                        (run.completed()     ? ""
                         : run.deletedBackup ? "deleted"
                         : run.changedBackup ? "changed"
                                             : "kept"));
    }
  }
  MergeCsv(settings.out / "steady_board.csv",
           "filesystem,size_mib,runs,append_ms,inplace_ms,statuses,run_median_ms,run_max_ms,"
           "open_median_ms,open_p99_ms,open_max_ms,writes,appends,writes_failed,writes_lost,"
           "nines_changed_backup,nines_deleted_backup,flags_off,records_damaged,records_beyond",
           rows);
  MergeCsv(settings.out / "steady_board_runs.csv",
           "filesystem,size_mib,run,kind,status,ms,backup_after", runRows);
}

Settings ReadSettings(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (name == "--fail-on-loss") {
      settings.failOnLoss = true;
      continue;
    }
    if (i + 1 == argc) {
      throw std::invalid_argument(name + " wants a value");
    }
    std::string value = argv[++i];
    if (name == "--zapmark") {
      settings.zapmark = fs::absolute(value).string();
    } else if (name == "--dir") {
      settings.directories.emplace_back(value);
    } else if (name == "--out") {
      settings.out = value;
    } else if (name == "--runs") {
      settings.runs = std::stoi(value);
    } else if (name == "--append-ms") {
      settings.appendMs = std::stol(value);
    } else if (name == "--inplace-ms") {
      settings.inplaceMs = std::stol(value);
    } else if (name == "--sizes") {
      settings.sizesMiB.clear();
      std::istringstream list(value);
      for (std::string size; std::getline(list, size, ',');) {
        settings.sizesMiB.push_back(std::stol(size));
      }
    } else {
      throw std::invalid_argument("unknown option " + name);
    }
  }
  if (settings.zapmark.empty() || settings.directories.empty() || settings.out.empty() ||
      settings.runs < 1 || settings.sizesMiB.empty() || settings.appendMs < 0 ||
      settings.inplaceMs < 0) {
    throw std::invalid_argument(
        "usage: zapmark_steady_board --zapmark PATH --dir DIR [--dir DIR ...] --out DIR "
        "[--sizes 1,50] [--runs 30] [--append-ms 50] [--inplace-ms 200] [--fail-on-loss]");
  }
  return settings;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Settings settings = ReadSettings(argc, argv);
    std::vector<Result> results;
    for (const fs::path& directory : settings.directories) {
      for (long size : settings.sizesMiB) {
        results.push_back(Measure(settings, directory, size));
        Print(results.back());
      }
    }
    WriteCsv(settings, results);
    bool failed =
        std::any_of(results.begin(), results.end(), [](const Result& r) { return r.failed(); });
    if (failed) {
      std::cout << "a write or a change was lost, a run that ended 9 changed something, or a "
                   "run ended other than 0, 6 or 9\n";
    }
    return settings.failOnLoss && failed ? 1 : 0;
  } catch (const std::exception& error) {
    std::cerr << "zapmark_steady_board: " << error.what() << "\n";
    return 1;
  }
}
