/*
 * Lists a conference's pointer file record by record, compares it with its backup, and foretells
 * what a zapmark run with given parameters would do. ListConference opens the files under a lock,
 * lets the lock go and hands RecordReaders to ListRecords or ListChanges, which print as they read
 * and ask ReportEnd at the end whether the data was sound. PreviewRun lets zapmark's own option
 * reader work on a PreviewTerminal, whose Exit throws instead of ending the process. It then walks
 * the records with ChangedFlag, probes the files by opening and closing them, and returns the
 * status it foretells.
 */
#include "lister/listing.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cmdline/run_options.h"
#include "cmdline/switch_line.h"
#include "lister/describe.h"
#include "lister/record_reader.h"
#include "msgbase/conference_lock.h"
#include "msgbase/pointer_record.h"
#include "msgbase/rotation.h"
#include "msgbase/update_pass.h"
#include "runtime/run.h"

namespace lister {
namespace {

using msgbase::kRecordSize;

struct FlagColumn {
  char letter;
  std::size_t offset;
};

// The entries stand in the order of the column headings. The format strings in ListRecords take
// exactly five flags, so a sixth entry needs a change there.
constexpr std::array<FlagColumn, 5> kFlagColumns = {{
    {'P', msgbase::kPrivateFlagOffset},
    {'E', msgbase::kEchoFlagOffset},
    {'D', msgbase::kDeleteFlagOffset},
    {'R', msgbase::kReceivedFlagOffset},
    {'N', msgbase::kPermanentFlagOffset},
}};

bool IsFlagByte(std::size_t offset) {
  for (const FlagColumn& column : kFlagColumns) {
    if (offset == column.offset || offset == column.offset + 1) {
      return true;
    }
  }
  return false;
}

// After the records: a failed read or a partial record at the end is a problem with the data.
bool ReportEnd(const RecordReader& reader, std::ostream& errors) {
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

// Rows are printed as they are read and stay when a later read fails. The result is kListed only
// if the file was sound to its end and, with a message asked for, at least one record carried it.
int ListRecords(const ListOptions& options, RecordReader& reader, std::ostream& out,
                std::ostream& errors) {
  char line[128];
  if (options.csv) {
    out << "record,message,P,E,D,R,N\n";
  } else {
    static_cast<void>(std::snprintf(line, sizeof line, "%8s %11s %6s %6s %6s %6s %6s\n", "RECORD",
                                    "MESSAGE", "P", "E", "D", "R", "N"));
    out << line;
  }
  std::uint64_t index = 0;
  std::uint64_t listed = 0;
  std::array<std::uint64_t, kFlagColumns.size()> set{};
  for (auto block = reader.Next(); !block.empty(); block = reader.Next()) {
    for (std::size_t i = 0; i < block.size() / kRecordSize; ++i) {
      // Moves before the filter, so that rows keep the record's place in the file and the total
      // counts every record read.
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
      const char* format =
          options.csv ? "%llu,%d,%d,%d,%d,%d,%d\n" : "%8llu %11d %6d %6d %6d %6d %6d\n";
      static_cast<void>(std::snprintf(line, sizeof line, format,
                                      static_cast<unsigned long long>(index),
                                      static_cast<int>(record.messageNumber()), flags[0], flags[1],
                                      flags[2], flags[3], flags[4]));
      out << line;
    }
  }
  bool sound = ReportEnd(reader, errors);
  if (!options.csv) {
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

// One difference between a record of the pointer file and the same record of the backup.
void ShowDifference(const ListOptions& options, std::uint64_t index, std::int32_t message,
                    std::string_view field, const std::string& before, const std::string& after,
                    std::ostream& out) {
  // `field` chooses the sentence, while CSV writes the values as they come. For "other" there is
  // only a byte count, in `after`, and the `before` column stays empty.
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
  std::span<std::byte> now = pointer.Next();
  std::span<std::byte> was = backup.Next();
  while (!now.empty() && !was.empty()) {
    // One file's block may be shorter: 6 records against 8 compare 6, then the used-up file gets
    // its next block while 2 records wait in the other.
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
      // A changed message number counts as a change outside the flags. Its four bytes are left out
      // of the byte comparison below, so that they are not reported again.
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
      // One per record however many fields differ, while flagChanges counts each field: P and D
      // changed in a file's only record make "1 of 1 record changed: P 1, D 1".
      changed += differs ? 1 : 0;
    }
    now = now.subspan(records * kRecordSize);
    was = was.subspan(records * kRecordSize);
    if (now.empty()) {
      now = pointer.Next();
    }
    if (was.empty()) {
      was = backup.Next();
    }
  }
  // Whatever one file has beyond the other's end.
  std::uint64_t pointerRecords = index;
  // Both counts go on from the records compared. Reading the longer file to its end gives its full
  // count for the message below and lets ReportEnd judge the whole of it.
  std::uint64_t backupRecords = index;
  for (; !now.empty(); now = pointer.Next()) {
    pointerRecords += now.size() / kRecordSize;
  }
  for (; !was.empty(); was = backup.Next()) {
    backupRecords += was.size() / kRecordSize;
  }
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
  std::optional<host::File> pointerFile = OpenConferenceFile(
      options, msgbase::kPointerExtension, files, clock, held.directory, held.lock, errors);
  if (!pointerFile) {
    return kDataProblem;
  }
  RecordReader pointer(files, *pointerFile);
  // The reader works on a file that is already open, so the lock can go before the records are
  // printed.
  if (!options.changed) {
    files.Unlock(held.lock);
    return ListRecords(options, pointer, out, errors);
  }
  std::optional<host::File> backupFile = OpenConferenceFile(
      options, msgbase::kBackupExtension, files, clock, held.directory, held.lock, errors);
  // Both opens happen under one lock, so that the two files belong to the same run. It is released
  // before the check, so that a missing backup lets go of it too.
  files.Unlock(held.lock);
  if (!backupFile) {
    return kDataProblem;
  }
  RecordReader backup(files, *backupFile);
  return ListChanges(options, pointer, backup, out, errors);
}

}  // namespace lister

namespace lister {
namespace {

// A terminal for reading zapmark's parameters as zapmark does, without ending anything: what
// the run would show is kept, and its end is thrown back to the preview.
class PreviewTerminal final : public host::Terminal {
 public:
  // Thrown by Exit and caught in PreviewRun; a type of its own keeps other exceptions from being
  // taken for zapmark's end.
  struct Ended {
    int status;
  };
  // Both outputs go into one string, which keeps their text in the order written.
  void WriteConsole(std::string_view bytes) override { console += bytes; }
  void WriteStandardOutput(std::string_view bytes) override { console += bytes; }
  void TakeOverBreak() override {}
  void GiveBackBreak() override {}
  bool TakePendingBreak() override { return false; }
  void DiscardPendingInput() override {}
  // Callers count on this not returning, as it would end the process in a real run; the throw
  // keeps that promise and unwinds to PreviewRun.
  [[noreturn]] void Exit(int status) override { throw Ended{status}; }

  std::string console;
};

// The console's text as lines of this host: no bells, no CR, no empty lines at the start.
std::string AsLines(std::string_view console) {
  std::string text;
  for (char c : console) {
    if (c != '\a' && c != '\r') {
      text += c;
    }
  }
  // For a text of newlines alone, find_first_not_of gives npos and erase empties it.
  text.erase(0, text.find_first_not_of('\n'));
  return text;
}

struct SwitchText {
  std::string name;  // "/M:"
  bool present = false;
  std::string value;
};

// Presence is looked up apart from the value, so that a switch missing from the line and one left
// empty can be worded differently. The name drops the key's first character, the one before the
// slash.
SwitchText SwitchIn(const std::string& line, std::string_view key) {
  return {std::string(key.substr(1)), line.find(key) != std::string::npos,
          cmdline::ExtractSwitchValue(line, key, cmdline::kTerminator)};
}

// How zapmark reads a number switch: as it stands, or why it reads as 0.
std::string NumberRead(const SwitchText& text) {
  if (!text.present) {
    return "no " + text.name + " switch";
  }
  std::string shown = text.name + text.value;
  switch (cmdline::ReadingOfNumber(text.value)) {
    case cmdline::NumberReading::kNumber:
      return shown;
    case cmdline::NumberReading::kEmpty:
      return shown + " is empty";
    case cmdline::NumberReading::kNotANumber:
      return shown + " is not a number";
    case cmdline::NumberReading::kTooLarge:
      return shown + " is beyond 32 bits";
  }
  return shown;
}

std::string FlagName(char letter) {
  switch (letter) {
    case 'P':
      return "P (private)";
    case 'E':
      return "E (echo)";
    case 'D':
      return "D (delete)";
    case 'R':
      return "R (received)";
    case 'N':
      return "N (permanent)";
    // ShowReadings takes the empty name as a flag that zapmark does not know; the letters above
    // match in upper case only.
    default:
      return {};
  }
}

void ShowReadings(const std::string& line, std::ostream& out) {
  SwitchText directory = SwitchIn(line, cmdline::kDirectoryKey);
  SwitchText conference = SwitchIn(line, cmdline::kConferenceKey);
  SwitchText message = SwitchIn(line, cmdline::kMessageKey);
  SwitchText flag = SwitchIn(line, cmdline::kFlagKey);
  SwitchText status = SwitchIn(line, cmdline::kStatusKey);
  out << "How zapmark reads the line:\n";
  // A missing switch and an empty one both mean the root. NumberRead is borrowed for its wording
  // of those two cases; a directory that is given does not reach it.
  out << "  "
      << (directory.present && !directory.value.empty()
              ? directory.name + directory.value + ": the main directory"
              : NumberRead(directory) + ": the main directory is the root")
      << "\n";
  out << "  " << NumberRead(conference) << ": conference " << cmdline::ParseNumber(conference.value)
      << "\n";
  // A number that cannot be read becomes 0, and 0 means every message, so the value "abc" is shown
  // as "is not a number: every message".
  std::int32_t number = cmdline::ParseNumber(message.value);
  out << "  " << NumberRead(message) << ": "
      << (number == 0 ? std::string("every message") : "message " + std::to_string(number)) << "\n";
  std::string name = flag.value.empty() ? std::string() : FlagName(flag.value.front());
  out << "  " << (flag.present ? flag.name + flag.value : "no " + flag.name + " switch") << ": "
      << (name.empty() ? std::string("no flag zapmark knows") : "the " + name + " flag")
      << (flag.value.size() > 1 && !name.empty() ? " (only its first letter counts)" : "") << "\n";
  std::int32_t value = cmdline::ParseNumber(status.value);
  const char* meaning = value == 0 ? "off" : value == 1 ? "on" : value == 2 ? "toggle" : "no value";
  out << "  " << NumberRead(status) << ": " << meaning << "\n";
}

}  // namespace

// Returns the status of the first check that fails, in the order parameters, pointer file,
// records, old backup, or 0 when each one passes. Files are opened and closed here, but no call
// writes to them or deletes them.
int PreviewRun(std::span<const std::string> zapmarkArguments, host::FileSystem& files,
               host::Clock& clock, std::ostream& out, std::ostream& errors) {
  // 1. The parameters read by zapmark's own code, on a terminal that keeps what it shows.
  PreviewTerminal terminal;
  runtime::Run run(terminal, files, clock);
  std::vector<std::string> parameters = cmdline::SplitParameters(zapmarkArguments);
  // The readings are shown for exactly five parameters; with any other number the line goes to
  // ReadRunOptions without them.
  if (parameters.size() == 5) {
    ShowReadings(cmdline::BuildSwitchLine(parameters), out);
  }
  cmdline::RunOptions options;
  try {
    options = cmdline::ReadRunOptions(zapmarkArguments, run);
  } catch (const PreviewTerminal::Ended& ended) {
    out << "zapmark would refuse the line:\n" << AsLines(terminal.console);
    out << "zapmark would end with status " << ended.status << ", changing nothing\n";
    return ended.status;
  }
  // Drops what was shown while the options were read, so that the report alone is searched below.
  terminal.console.clear();
  msgbase::CompletionReport(options, run.console());
  std::string report = AsLines(terminal.console);
  // Cuts one sentence out of the report, from "The " to the end of its line. Without "The " in the
  // report substr would throw std::out_of_range, so its wording and this search change together.
  std::string sentence = report.substr(report.find("The "));
  out << "zapmark would report: " << sentence.substr(0, sentence.find('\n')) << "\n";

  // 2. The records it would change, read as a listing reads them.
  ListOptions conference;
  conference.mainDirectory = options.mainDirectory;
  conference.conference = options.conference;
  HeldConference held(files);
  // Kept apart from `errors` because the text is searched as well as shown: "is in use" tells a
  // busy conference (status 9) from one that cannot be opened (status 2), so rewording that
  // message changes the result.
  std::ostringstream problems;
  std::optional<host::File> pointerFile = OpenConferenceFile(
      conference, msgbase::kPointerExtension, files, clock, held.directory, held.lock, problems);
  files.Unlock(held.lock);
  if (!pointerFile) {
    errors << problems.str();
    bool busy = problems.str().find("is in use") != std::string::npos;
    out << (busy ? "zapmark would wait 30 seconds for the conference and end with status 9\n"
                 : "zapmark would refuse the conference: its pointer file cannot be opened; "
                   "status 2\n");
    return busy ? 9 : 2;
  }
  std::string stem = msgbase::BuildConferenceStem(options.conference);
  auto nameOf = [&](std::string_view extension) {
    return files.NameIn(held.directory, stem + std::string(extension), {});
  };
  // The pointer file is already open for reading; this second open finds out whether a run could
  // also replace it, and is closed at once.
  host::File probe;
  if (files.OpenExisting(held.directory, nameOf(msgbase::kPointerExtension), kRecordSize, probe) !=
      host::kDone) {
    out << "zapmark would refuse the conference: its pointer file is read-only or not yours "
           "to replace; status 2\n";
    return 2;
  }
  static_cast<void>(files.Close(probe));
  RecordReader reader(files, *pointerFile);
  std::size_t flag =
      msgbase::FlagFieldOffset(options.flagLetter).value_or(msgbase::kPrivateFlagOffset);
  std::uint64_t index = 0;
  std::uint64_t changing = 0;
  bool met = false;
  std::string rows;
  char line[128];
  // With a message number the walk ends at the first record that carries it; with 0 it takes in
  // the whole file. Both loops test this, the inner one to leave the block and the outer one to
  // leave the file.
  for (auto block = reader.Next(); !block.empty() && !(options.message != 0 && met);
       block = reader.Next()) {
    for (std::size_t i = 0; i < block.size() / kRecordSize && !(options.message != 0 && met); ++i) {
      ++index;
      msgbase::MessagePointerRecord record = RecordIn(block, i);
      if (options.message != 0 && record.messageNumber() != options.message) {
        continue;
      }
      // Set before the comparison, so a record that carries the message but already has the wanted
      // value counts as found: the outcome is "0 records would change", not status 8.
      met = true;
      std::int16_t stored = record.flag(flag);
      if (msgbase::ChangedFlag(stored, options.status) == stored) {
        continue;
      }
      // Counts every change but keeps rows for the first five: 7 changes give five rows under "7
      // records would change, the first 5:". The rows are collected because the count is printed
      // above them.
      if (++changing <= 5) {
        static_cast<void>(std::snprintf(
            line, sizeof line, "%8llu %11d %6d -> %d\n", static_cast<unsigned long long>(index),
            static_cast<int>(record.messageNumber()), static_cast<int>(stored),
            static_cast<int>(msgbase::ChangedFlag(stored, options.status))));
        rows += line;
      }
    }
  }
  if (reader.error() != host::kDone || reader.partialBytes() != 0) {
    out << "the pointer file ends in a partial record of " << Counted(reader.partialBytes(), "byte")
        << ": zapmark would stop with 100, changing nothing\n";
    return reader.error() != host::kDone ? reader.error() : host::kShortRead;
  }
  // Asked after the check of the reader, since a failed read cannot show that a message is absent.
  if (options.message != 0 && !met) {
    out << "no record carries message " << options.message
        << ": zapmark would end with status 8, changing nothing\n";
    return 8;
  }
  out << Counted(changing, "record") << " would change";
  if (changing > 0) {
    static_cast<void>(std::snprintf(line, sizeof line, "%8s %11s %6s\n", "RECORD", "MESSAGE",
                                    std::string(1, options.flagLetter).c_str()));
    out << (changing > 5 ? ", the first 5:\n" : ":\n") << line << rows;
  } else {
    out << "\n";
  }

  // 3. The old backup: deleted, or the warning, or a stop when it stays.
  host::File backup;
  std::string backupName = nameOf(msgbase::kBackupExtension);
  // This open shows whether the backup is there, the next one whether a run could delete it. In
  // the other order a missing backup would be taken for a read-only one.
  if (files.OpenForReading(held.directory, backupName, kRecordSize, backup) != host::kDone) {
    out << "there is no old backup to delete: zapmark would warn, then end with status 6\n";
    return 6;
  }
  static_cast<void>(files.Close(backup));
  if (files.OpenExisting(held.directory, backupName, kRecordSize, backup) != host::kDone) {
    out << "the old backup is read-only: zapmark would warn, then stop with 005 at 0004:00B5\n";
    return 5;
  }
  static_cast<void>(files.Close(backup));
  out << "zapmark would end with status 0\n";
  return 0;
}

}  // namespace lister
