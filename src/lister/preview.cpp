// The preview of a zapmark run: its parameters read by zapmark's own code, then the records
// it would change and how it would end.
#include "lister/preview.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cmdline/run_options.h"
#include "cmdline/switch_line.h"
#include "host/terminal.h"
#include "lister/describe.h"
#include "lister/list_options.h"
#include "lister/record_reader.h"
#include "msgbase/pointer_record.h"
#include "msgbase/report.h"
#include "runtime/run.h"

namespace lister {
namespace {

using msgbase::kRecordSize;

// A terminal for reading zapmark's parameters as zapmark does, without ending anything: what
// the run would show is kept, and its end is thrown back to the preview.
class PreviewTerminal final : public host::Terminal {
 public:
  struct Ended {
    int status;
  };
  void WriteConsole(std::string_view bytes) override { console += bytes; }
  void WriteStandardOutput(std::string_view bytes) override { console += bytes; }
  void TakeOverBreak() override {}
  void GiveBackBreak() override {}
  bool TakePendingBreak() override { return false; }
  void DiscardPendingInput() override {}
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
  text.erase(0, text.find_first_not_of('\n'));
  return text;
}

struct SwitchText {
  std::string name;  // "/M:"
  bool present = false;
  std::string value;
};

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
  out << "  "
      << (directory.present && !directory.value.empty()
              ? directory.name + directory.value + ": the main directory"
              : NumberRead(directory) + ": the main directory is the root")
      << "\n";
  out << "  " << NumberRead(conference) << ": conference " << cmdline::ParseNumber(conference.value)
      << "\n";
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

int PreviewRun(std::span<const std::string> zapmarkArguments, host::FileSystem& files,
               host::Clock& clock, std::ostream& out, std::ostream& errors) {
  // 1. The parameters read by zapmark's own code, on a terminal that keeps what it shows.
  PreviewTerminal terminal;
  runtime::Run run(terminal, files, clock);
  std::vector<std::string> parameters = cmdline::SplitParameters(zapmarkArguments);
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
  terminal.console.clear();
  msgbase::CompletionReport(options, run.console());
  std::string report = AsLines(terminal.console);
  std::string sentence = report.substr(report.find("The "));
  out << "zapmark would report: " << sentence.substr(0, sentence.find('\n')) << "\n";

  // 2. The records it would change, read as a listing reads them.
  ListOptions conference;
  conference.mainDirectory = options.mainDirectory;
  conference.conference = options.conference;
  HeldConference held(files);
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
  auto showChange = [&](std::uint64_t record, std::int32_t message, std::int16_t stored) {
    if (++changing <= 5) {
      static_cast<void>(std::snprintf(
          line, sizeof line, "%8llu %11d %6d -> %d\n", static_cast<unsigned long long>(record),
          static_cast<int>(message), static_cast<int>(stored),
          static_cast<int>(msgbase::ChangedFlag(stored, options.status))));
      rows += line;
    }
  };
  while (!(options.message != 0 && met)) {
    // The records in a hole are zeros, unread: message 0, which is no single message's, and
    // the flag 0, which every message changes unless it is cleared.
    if (std::uint64_t hole = reader.SkipHole(); hole != 0) {
      if (options.message == 0 && msgbase::ChangedFlag(0, options.status) != 0) {
        std::uint64_t shown = std::min<std::uint64_t>(hole, changing < 5 ? 5 - changing : 0);
        for (std::uint64_t r = 1; r <= shown; ++r) {
          showChange(index + r, 0, 0);
        }
        changing += hole - shown;
      }
      index += hole;
      continue;
    }
    std::span<std::byte> block = reader.Next();
    if (block.empty()) {
      break;
    }
    for (std::size_t i = 0; i < block.size() / kRecordSize && !(options.message != 0 && met); ++i) {
      ++index;
      msgbase::MessagePointerRecord record = RecordIn(block, i);
      if (options.message != 0 && record.messageNumber() != options.message) {
        continue;
      }
      met = true;
      std::int16_t stored = record.flag(flag);
      if (msgbase::ChangedFlag(stored, options.status) == stored) {
        continue;
      }
      showChange(index, record.messageNumber(), stored);
    }
  }
  if (reader.error() != host::kDone || reader.partialBytes() != 0) {
    out << "the pointer file ends in a partial record of " << Counted(reader.partialBytes(), "byte")
        << ": zapmark would stop with 100, changing nothing\n";
    return reader.error() != host::kDone ? reader.error() : host::kShortRead;
  }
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
