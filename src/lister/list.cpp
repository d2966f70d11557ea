// The listing and its --changed comparison, each read block by block with the totals after.
#include "lister/list.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>

#include "lister/describe.h"
#include "lister/formats.h"
#include "lister/record_reader.h"
#include "msgbase/conference_lock.h"
#include "msgbase/pointer_record.h"

namespace lister {
namespace {

using msgbase::kRecordSize;

// A flag field as the listing shows it: its column letter and where it sits in a record.
struct FlagColumn {
  char letter;
  std::size_t offset;
};

// The order is that of the P,E,D,R,N headings and of flags[0] to flags[4] in ListRecords' formats,
// so moving or adding an entry means changing those too.
constexpr std::array<FlagColumn, 5> kFlagColumns = {{
    {'P', msgbase::kPrivateFlagOffset},
    {'E', msgbase::kEchoFlagOffset},
    {'D', msgbase::kDeleteFlagOffset},
    {'R', msgbase::kReceivedFlagOffset},
    {'N', msgbase::kPermanentFlagOffset},
}};

// After the records: a failed read or a partial record at the end is a problem with the data.
bool ReportEnd(const RecordReader& reader, std::ostream& errors) {
  // Ask this once Next() has returned an empty block: the loops stop in the same way at the end of
  // the file and at a failed read, and the reader's state tells which it was. A read error is
  // reported ahead of a partial record.
  if (reader.error() != host::kDone) {
    errors << "zapmark-list: cannot read " << reader.name() << ": " << DescribeError(reader.error())
           << "\n";
    return false;
  }
  if (reader.partialBytes() != 0) {
    errors << "zapmark-list: " << reader.name() << " ends in a partial record of "
           << Counted(reader.partialBytes(), "byte") << "\n";
    return false;
  }
  return true;
}

// A CSV row of a board's listing starts with its conference.
std::string RowStart(const ListOptions& options) {
  return options.everyConference ? std::to_string(options.conference) + "," : std::string();
}

// The records `first` to `last`, which lie in a hole of the file, on one line: as a table
// line, or as a CSV row with the range of records in the record column.
void ShowHole(const ListOptions& options, std::uint64_t first, std::uint64_t last,
              std::ostream& out) {
  if (options.json) {
    return;
  }
  if (options.csv) {
    out << RowStart(options) << first << "-" << last << ",0,0,0,0,0,0\n";
    return;
  }
  char line[64];
  static_cast<void>(
      std::snprintf(line, sizeof line, "%8llu", static_cast<unsigned long long>(first)));
  out << line << " to " << last << ": " << Counted(last - first + 1, "record")
      << " in a hole, all zero\n";
}

// The records one a line, aligned or as CSV, and under the table how many there are and how
// many have each flag set. The records in a hole of the file are not read: they show as one
// line.
int ListRecords(const ListOptions& options, RecordReader& reader, std::ostream& out,
                std::ostream& errors) {
  char line[128];
  // With --json no row, only the object after the records; a board's CSV header comes before
  // its first conference.
  if (options.csv && !options.everyConference) {
    out << "record,message,P,E,D,R,N\n";
  } else if (!options.csv && !options.json) {
    static_cast<void>(std::snprintf(line, sizeof line, "%8s %11s %6s %6s %6s %6s %6s\n", "RECORD",
                                    "MESSAGE", "P", "E", "D", "R", "N"));
    out << line;
  }
  std::uint64_t index = 0;
  std::uint64_t listed = 0;
  std::array<std::uint64_t, kFlagColumns.size()> set{};
  for (;;) {
    // A hole's records are all zeros: message 0, no flag set. They show as one line.
    if (std::uint64_t hole = reader.SkipHole(); hole != 0) {
      if (!options.message || *options.message == 0) {
        listed += hole;
        ShowHole(options, index + 1, index + hole, out);
      }
      index += hole;
      continue;
    }
    std::span<std::byte> block = reader.Next();
    if (block.empty()) {
      break;
    }
    for (std::size_t i = 0; i < block.size() / kRecordSize; ++i) {
      ++index;
      msgbase::MessagePointerRecord record = RecordIn(block, i);
      if (options.message && record.messageNumber() != *options.message) {
        continue;
      }
      ++listed;
      std::array<int, kFlagColumns.size()> flags{};
      for (std::size_t f = 0; f < kFlagColumns.size(); ++f) {
        flags[f] = record.flag(kFlagColumns[f].offset);
        set[f] += flags[f] != 0 ? 1 : 0;
      }
      if (options.json) {
        continue;
      }
      const char* format =
          options.csv ? "%llu,%d,%d,%d,%d,%d,%d\n" : "%8llu %11d %6d %6d %6d %6d %6d\n";
      out << RowStart(options);
      static_cast<void>(std::snprintf(line, sizeof line, format,
                                      static_cast<unsigned long long>(index),
                                      static_cast<int>(record.messageNumber()), flags[0], flags[1],
                                      flags[2], flags[3], flags[4]));
      out << line;
    }
  }
  bool sound = ReportEnd(reader, errors);
  if (options.json) {
    out << "{\"conference\":" << options.conference << ",\"records\":" << index;
    if (options.message) {
      out << ",\"message\":" << *options.message << ",\"carrying\":" << listed;
    }
    out << ",\"set\":{";
    for (std::size_t f = 0; f < kFlagColumns.size(); ++f) {
      out << (f == 0 ? "" : ",") << "\"" << kFlagColumns[f].letter << "\":" << set[f];
    }
    out << "}";
    if (reader.error() != host::kDone) {
      out << ",\"error\":" << JsonString(DescribeError(reader.error()));
    } else if (reader.partialBytes() != 0) {
      out << ",\"partial_bytes\":" << reader.partialBytes();
    }
    out << "}\n";
  } else if (!options.csv) {
    out << (options.message ? std::to_string(listed) + " of " + Counted(index, "record") +
                                  (listed == 1 ? " carries" : " carry") + " message " +
                                  std::to_string(*options.message)
                            : Counted(index, "record"))
        << "; set:";
    for (std::size_t f = 0; f < kFlagColumns.size(); ++f) {
      out << (f == 0 ? " " : ", ") << kFlagColumns[f].letter << " " << set[f];
    }
    out << "\n";
  }
  if (sound && options.message && listed == 0) {
    errors << "zapmark-list: no record carries message " << *options.message << "\n";
    return kDataProblem;
  }
  return sound ? kListed : kDataProblem;
}

// Whether the byte at `offset` in a record belongs to one of the flag fields.
bool IsFlagByte(std::size_t offset) {
  for (const FlagColumn& column : kFlagColumns) {
    // A flag is a 16-bit field: the byte at its offset and the next one.
    if (offset == column.offset || offset == column.offset + 1) {
      return true;
    }
  }
  return false;
}

// One difference between a record of the pointer file and the same record of the backup.
void ShowDifference(const ListOptions& options, std::uint64_t index, std::int32_t message,
                    std::string_view field, const std::string& before, const std::string& after,
                    std::ostream& out) {
  // `field` is a flag letter, "message" or "other". For "other", `before` is empty and `after` is
  // a byte count, so three such bytes in record 7 on message 1204 give the CSV row
  // "7,1204,other,,3 bytes".
  if (options.csv) {
    out << index << "," << message << "," << field << "," << before << "," << after << "\n";
  } else if (field == "other") {
    out << "record " << index << ": " << after << " outside the flag fields on message " << message
        << "\n";
  } else if (field == "message") {
    out << "record " << index << ": message number " << before << " -> " << after << "\n";
  } else {
    out << "record " << index << ": flag " << field << " " << before << " -> " << after
        << " on message " << message << "\n";
  }
}

// The records of a file from `block` (the rest of a block read) to its end, its holes unread.
std::uint64_t CountRest(RecordReader& reader, std::span<std::byte> block) {
  std::uint64_t records = block.size() / kRecordSize;
  for (;;) {
    records += reader.SkipHole();
    std::span<std::byte> next = reader.Next();
    if (next.empty()) {
      return records;
    }
    records += next.size() / kRecordSize;
  }
}

// The records of the pointer file against those of the backup, from the backup's values
// ("before") to the pointer file's ("after").
int ListChanges(const ListOptions& options, RecordReader& pointer, RecordReader& backup,
                std::ostream& out, std::ostream& errors) {
  if (options.csv) {
    out << "record,message,field,before,after\n";
  }
  std::uint64_t index = 0;
  std::uint64_t changed = 0;
  std::uint64_t otherChanged = 0;
  std::array<std::uint64_t, kFlagColumns.size()> flagChanges{};
  std::span<std::byte> now;
  std::span<std::byte> was;
  // Where both files are at the same record and both in a hole, the records they share there
  // are zeros in both, the same: passed over unread. Both then read up to the later end of
  // the data that follows, and a file whose block ends first reads no further than the other's
  // block, so that they stay at the same record.
  auto refill = [&] {
    if (now.empty() && was.empty()) {
      std::uint64_t hole = std::min(pointer.HoleAhead(), backup.HoleAhead());
      pointer.SkipRecords(hole);
      backup.SkipRecords(hole);
      index += hole;
      std::uint64_t most = std::max(pointer.DataRecords(), backup.DataRecords());
      now = pointer.Next(most);
      was = backup.Next(most);
      return;
    }
    if (now.empty()) {
      now = pointer.Next(was.size() / kRecordSize);
    }
    if (was.empty()) {
      was = backup.Next(now.size() / kRecordSize);
    }
  };
  refill();
  while (!now.empty() && !was.empty()) {
    std::size_t records = std::min(now.size(), was.size()) / kRecordSize;
    for (std::size_t i = 0; i < records; ++i) {
      ++index;
      msgbase::MessagePointerRecord after = RecordIn(now, i);
      msgbase::MessagePointerRecord before = RecordIn(was, i);
      std::int32_t message = after.messageNumber();
      if (options.message && message != *options.message) {
        continue;
      }
      bool differs = false;
      for (std::size_t f = 0; f < kFlagColumns.size(); ++f) {
        std::int16_t from = before.flag(kFlagColumns[f].offset);
        std::int16_t to = after.flag(kFlagColumns[f].offset);
        if (from != to) {
          differs = true;
          ++flagChanges[f];
          ShowDifference(options, index, message, std::string(1, kFlagColumns[f].letter),
                         std::to_string(from), std::to_string(to), out);
        }
      }
      bool otherChange = before.messageNumber() != message;
      if (otherChange) {
        differs = true;
        ShowDifference(options, index, message, "message", std::to_string(before.messageNumber()),
                       std::to_string(message), out);
      }
      std::size_t otherBytes = 0;
      for (std::size_t b = 0; b < kRecordSize; ++b) {
        bool numberByte =
            b >= msgbase::kMessageNumberOffset && b < msgbase::kMessageNumberOffset + 4;
        if (!IsFlagByte(b) && !numberByte && now[i * kRecordSize + b] != was[i * kRecordSize + b]) {
          ++otherBytes;
        }
      }
      if (otherBytes != 0) {
        differs = true;
        otherChange = true;
        ShowDifference(options, index, message, "other", "", Counted(otherBytes, "byte"), out);
      }
      otherChanged += otherChange ? 1 : 0;
      changed += differs ? 1 : 0;
    }
    now = now.subspan(records * kRecordSize);
    was = was.subspan(records * kRecordSize);
    refill();
  }
  // Whatever one file has beyond the other's end.
  std::uint64_t pointerRecords = index + CountRest(pointer, now);
  std::uint64_t backupRecords = index + CountRest(backup, was);
  if (!options.csv) {
    if (changed == 0) {
      out << "no record changed (" << Counted(index, "record") << " compared)\n";
    } else {
      out << changed << " of " << Counted(index, "record") << " changed:";
      const char* separator = " ";
      for (std::size_t f = 0; f < kFlagColumns.size(); ++f) {
        if (flagChanges[f] != 0) {
          out << separator << kFlagColumns[f].letter << " " << flagChanges[f];
          separator = ", ";
        }
      }
      if (otherChanged != 0) {
        out << separator << "outside the flags " << otherChanged;
      }
      out << "\n";
    }
  }
  bool sound = ReportEnd(pointer, errors) && ReportEnd(backup, errors);
  if (pointerRecords != backupRecords) {
    errors << "zapmark-list: the pointer file has " << Counted(pointerRecords, "record")
           << ", the backup " << backupRecords << "; the first " << index << " were compared\n";
    sound = false;
  }
  if (otherChanged != 0) {
    errors << "zapmark-list: " << Counted(otherChanged, "record")
           << (otherChanged == 1 ? " differs" : " differ")
           << " outside the flag fields; the backup is not the input of the last run\n";
    sound = false;
  }
  return sound ? kListed : kDataProblem;
}

}  // namespace

int ListConference(const ListOptions& options, host::FileSystem& files, host::Clock& clock,
                   std::ostream& out, std::ostream& errors) {
  HeldConference held(files);  // declared first, so that it goes after the readers
  // The pointer file and, for the changes, the backup after it; when a run published in
  // between (the names lead elsewhere now), both are opened again, within the runs' wait.
  std::int64_t start = clock.Milliseconds();
  for (;;) {
    std::optional<host::File> pointerFile = OpenConferenceFile(
        options, msgbase::kPointerExtension, files, clock, held.directory, held.lock, errors);
    if (!pointerFile) {
      return kDataProblem;
    }
    RecordReader pointer(files, *pointerFile);
    if (!options.changed) {
      files.Unlock(held.lock);
      return ListRecords(options, pointer, out, errors);
    }
    std::optional<host::File> backupFile = OpenConferenceFile(
        options, msgbase::kBackupExtension, files, clock, held.directory, held.lock, errors);
    if (!backupFile) {
      return kDataProblem;
    }
    RecordReader backup(files, *backupFile);
    bool published = !StillPublished(options, files, held.directory, held.lock, *backupFile);
    files.Unlock(held.lock);
    if (!published) {
      return ListChanges(options, pointer, backup, out, errors);
    }
    if (clock.Milliseconds() - start >= msgbase::kLockWaitMilliseconds) {
      errors << "zapmark-list: conference " << options.conference
             << " is in use by a zapmark run; waited " << msgbase::kLockWaitMilliseconds / 1000
             << " seconds\n";
      return kDataProblem;
    }
    clock.Sleep(msgbase::kLockRetryMilliseconds);
  }
}

int ListBoard(const ListOptions& options, host::FileSystem& files, host::Clock& clock,
              std::ostream& out, std::ostream& errors) {
  msgbase::DosPath path = msgbase::SplitDosName(msgbase::ConferenceFileName(
      options.mainDirectory, msgbase::BuildConferenceStem(0), msgbase::kPointerExtension));
  host::Directory directory;
  if (host::DosError error = files.OpenDirectory(path.directory, directory); error != host::kDone) {
    errors << "zapmark-list: cannot open " << InMwork(options.mainDirectory) << ": "
           << DescribeError(error) << "\n";
    return kDataProblem;
  }
  // Every conference with a pointer file, Mnnnn.PTR in any letter case, in number order.
  std::set<int> conferences;
  for (const std::string& name : files.NamesIn(directory)) {
    bool pointer = name.size() == 9 && (name[0] == 'M' || name[0] == 'm') && name[5] == '.';
    for (std::size_t i = 1; pointer && i < 5; ++i) {
      pointer = std::isdigit(static_cast<unsigned char>(name[i])) != 0;
    }
    std::string extension = pointer ? name.substr(5) : std::string();
    for (char& c : extension) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (extension == msgbase::kPointerExtension) {
      conferences.insert(std::stoi(name.substr(1, 4)));
    }
  }
  files.CloseDirectory(directory);
  if (options.csv) {
    out << "conference,record,message,P,E,D,R,N\n";
  }
  int status = conferences.empty() ? kDataProblem : kListed;
  if (conferences.empty()) {
    errors << "zapmark-list: " << InMwork(options.mainDirectory)
           << " holds no pointer file (Mnnnn.PTR)\n";
  }
  for (int conference : conferences) {
    ListOptions one = options;
    one.conference = static_cast<std::int16_t>(conference);
    std::ostringstream listed;
    std::ostringstream problems;
    if (ListConference(one, files, clock, listed, problems) != kListed) {
      status = kDataProblem;
    }
    out << listed.str();
    errors << problems.str();
    if (options.json && listed.str().empty()) {
      // A conference that could not be read at all still has its object.
      std::string problem = problems.str();
      problem.erase(0, problem.find(": ") + 2);
      problem.erase(problem.find_last_not_of('\n') + 1);
      out << "{\"conference\":" << conference << ",\"error\":" << JsonString(problem) << "}\n";
    }
  }
  return status;
}

}  // namespace lister
