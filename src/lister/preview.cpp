// The preview of a zapmark run: zapmark's own steps as a dry run, up to its first write, then
// the records it would change and how it would end.
#include "lister/preview.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmdline/run_options.h"
#include "cmdline/switch_line.h"
#include "host/terminal.h"
#include "lister/describe.h"
#include "lister/dry_run_files.h"
#include "lister/list_options.h"
#include "lister/record_reader.h"
#include "msgbase/conference_lock.h"
#include "msgbase/open_files.h"
#include "msgbase/pointer_record.h"
#include "msgbase/report.h"
#include "runtime/run.h"

namespace lister {
namespace {

using msgbase::kRecordSize;

// A terminal on which zapmark's steps run as zapmark runs them: what the run would show is
// kept, and no break comes.
class PreviewTerminal final : public host::Terminal {
 public:
  void WriteConsole(std::string_view bytes) override { console += bytes; }
  void WriteStandardOutput(std::string_view bytes) override { standardOutput += bytes; }
  void TakeOverBreak() override {}
  void GiveBackBreak() override {}
  bool TakePendingBreak() override { return false; }
  void DiscardPendingInput() override {}

  std::string console;
  std::string standardOutput;  // the stop report, as zapmark writes it
};

// The console's text as lines of this host: no bells, no CR, no empty lines at the start.
std::string AsLines(std::string_view console) {
  std::string text;
  for (char c : console) {
    if (c != '\a' && c != '\r') {
      text += c;
    }
  }
  // With nothing but newlines, or no text at all, the search gives npos and erase removes
  // everything, leaving an empty string.
  text.erase(0, text.find_first_not_of('\n'));
  return text;
}

struct SwitchText {
  std::string name;  // "/M:"
  bool present = false;
  std::string value;
};

SwitchText SwitchIn(const std::string& line, std::string_view key) {
  // The search uses the whole key, while the name shown drops its first character. Presence is
  // kept apart from the value so that a missing switch and one with nothing after it can be worded
  // differently.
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

// Letters are matched exactly, so a lower-case p gets the empty name, which ShowReadings words as
// no known flag.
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

// Where each of the five parameters starts and ends in the switch line, as BuildSwitchLine
// puts them there.
std::vector<std::pair<std::size_t, std::size_t>> SpansInLine(
    const std::vector<std::string>& parameters) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::size_t at = 1;
  for (const std::string& parameter : parameters) {
    std::size_t end = std::min(at + parameter.size(), cmdline::kMaxTextLength);
    spans.emplace_back(at, end);
    at = std::min(end + 1, cmdline::kMaxTextLength);
  }
  return spans;
}

// The parameters from which zapmark reads no switch: one that starts with none it knows (a
// path typed without /D:), or a switch given again, of which only the first counts. Each is
// shown as typed.
int ShowIgnored(const std::vector<std::string>& parameters, const std::string& line,
                std::ostream& out) {
  std::vector<std::pair<std::size_t, std::size_t>> spans = SpansInLine(parameters);
  std::vector<bool> read(parameters.size(), false);
  for (std::string_view key : {cmdline::kDirectoryKey, cmdline::kConferenceKey,
                               cmdline::kMessageKey, cmdline::kFlagKey, cmdline::kStatusKey}) {
    std::size_t at = line.find(key);
    for (std::size_t i = 0; at != std::string::npos && i < spans.size(); ++i) {
      if (at + 1 >= spans[i].first && at + 1 < spans[i].second) {
        read[i] = true;
      }
    }
  }
  int ignored = 0;
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    if (read[i]) {
      continue;
    }
    ++ignored;
    std::string typed = line.substr(spans[i].first, spans[i].second - spans[i].first);
    std::string_view again;
    for (std::string_view key : {cmdline::kDirectoryKey, cmdline::kConferenceKey,
                                 cmdline::kMessageKey, cmdline::kFlagKey, cmdline::kStatusKey}) {
      if (typed.starts_with(key.substr(1))) {
        again = key.substr(1);
      }
    }
    out << "  " << parameters[i] << ": ignored: "
        << (again.empty() ? std::string("it starts with no switch zapmark knows")
                          : "only the first " + std::string(again) + " counts")
        << "\n";
  }
  return ignored;
}

// How zapmark reads each switch, and each parameter it ignores; returns how many of these
// readings are lenient: a number that is none, a value read as every message, a missing main
// directory, a flag word, an ignored parameter.
int ShowReadings(const std::vector<std::string>& parameters, std::ostream& out) {
  std::string line = cmdline::BuildSwitchLine(parameters);
  SwitchText directory = SwitchIn(line, cmdline::kDirectoryKey);
  SwitchText conference = SwitchIn(line, cmdline::kConferenceKey);
  SwitchText message = SwitchIn(line, cmdline::kMessageKey);
  SwitchText flag = SwitchIn(line, cmdline::kFlagKey);
  SwitchText status = SwitchIn(line, cmdline::kStatusKey);
  int lenient = 0;
  auto number = [&lenient](const SwitchText& text) {
    std::string read = NumberRead(text);
    lenient += read == text.name + text.value ? 0 : 1;
    return read;
  };
  out << "How zapmark reads the line:\n";
  bool rooted = !directory.present || directory.value.empty();
  lenient += rooted ? 1 : 0;
  out << "  "
      << (rooted ? NumberRead(directory) + ": the main directory is the root"
                 : directory.name + directory.value + ": the main directory")
      << "\n";
  out << "  " << number(conference) << ": conference " << cmdline::ParseNumber(conference.value)
      << "\n";
  std::int32_t chosen = cmdline::ParseNumber(message.value);
  out << "  " << number(message) << ": "
      << (chosen == 0 ? std::string("every message") : "message " + std::to_string(chosen)) << "\n";
  std::string name = flag.value.empty() ? std::string() : FlagName(flag.value.front());
  bool word = flag.value.size() > 1 && !name.empty();
  lenient += word ? 1 : 0;
  out << "  " << (flag.present ? flag.name + flag.value : "no " + flag.name + " switch") << ": "
      << (name.empty() ? std::string("no flag zapmark knows") : "the " + name + " flag")
      << (word ? " (only its first letter counts)" : "") << "\n";
  std::int32_t value = cmdline::ParseNumber(status.value);
  const char* meaning = value == 0 ? "off" : value == 1 ? "on" : value == 2 ? "toggle" : "no value";
  out << "  " << number(status) << ": " << meaning << "\n";
  return lenient + ShowIgnored(parameters, line, out);
}

// A clock on which the dry run's wait runs its whole course at once: a pause only moves it on.
class DryRunClock final : public host::Clock {
 public:
  std::int64_t Milliseconds() override { return now_; }
  void Sleep(std::int64_t milliseconds) override { now_ += milliseconds; }

 private:
  std::int64_t now_ = 0;
};

// What held the conference through the dry run's wait, in the host's words where it has them.
std::string WhatHeld(const DryRunFiles::Met& met, const std::string& pointer) {
  if (met.writerOpen) {
    return "another program has " + pointer + " open for writing" +
           (met.holder.empty() ? std::string() : " (" + met.holder + ")");
  }
  std::string program = met.holder.substr(0, met.holder.find(','));
  std::string process = met.holder.find(", ") == std::string::npos
                            ? ""
                            : met.holder.substr(met.holder.find(", ") + 2);
  // Only runs lock a conference: a listing takes no lock.
  if (met.holder.empty()) {
    return "another run holds the conference";
  }
  if (program == "zapmark") {
    return "a zapmark run holds the conference (" + process + ")";
  }
  return "another program holds the conference (" + met.holder + ")";
}

// The stop report indented, its bytes as zapmark writes them: CR LF at its end. A Windows
// text stream makes each LF CR LF itself.
std::string StopReportLine(std::string_view report) {
  std::string line(report);
#ifdef _WIN32
  std::erase(line, '\r');
#endif
  return line.empty() ? line : "  " + line;
}

// The console's text of the dry run, each line indented.
std::string Indented(std::string_view console) {
  std::string text = AsLines(console);
  std::string lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end;
    if (end > at) {
      lines += "  " + text.substr(at, end - at) + "\n";
    }
    at = end + 1;
  }
  return lines;
}

}  // namespace

int PreviewRun(std::span<const std::string> zapmarkArguments, bool strict,
               host::FileSystem& realFiles, std::ostream& out) {
  // 1. The parameters read by zapmark's own code, on a terminal that keeps what it shows.
  PreviewTerminal terminal;
  DryRunFiles files(realFiles);
  DryRunClock clock;
  runtime::Run run(terminal, files, clock);
  std::vector<std::string> parameters = cmdline::SplitParameters(zapmarkArguments);
  int lenient = parameters.size() == 5 ? ShowReadings(parameters, out) : 0;
  // The status with which zapmark would end, and what a run that changes no record leaves: the
  // work file it made, where it stops after making it, and the runs' lock file, where it makes
  // one. With --strict, a lenient reading turns a success into kLenientLine.
  auto ending = [&](int status, bool changed, const std::string& workFileLeft = {}) {
    std::vector<std::string> left;
    if (!workFileLeft.empty()) {
      left.push_back("its work file " + workFileLeft);
    }
    if (!files.lockFileMade().empty()) {
      left.push_back("the runs' lock file " + files.lockFileMade());
    }
    out << "zapmark would end with status " << status;
    if (!changed && left.empty()) {
      out << ", changing nothing";
    } else if (!changed) {
      out << ", changing no record but leaving " << left.front();
      for (std::size_t i = 1; i < left.size(); ++i) {
        out << " and " << left[i];
      }
    }
    out << "\n";
    if (strict && lenient > 0 && (status == 0 || status == 6)) {
      out << "--strict: the line is read leniently ("
          << Counted(static_cast<std::uint64_t>(lenient), "reading") << "): status " << kLenientLine
          << "\n";
      return kLenientLine;
    }
    return status;
  };
  cmdline::RunOptions options;
  if (std::optional<int> ended =
          run.CarryPart([&] { options = cmdline::ReadRunOptions(zapmarkArguments, run); })) {
    out << "zapmark would refuse the line:\n" << Indented(terminal.console);
    return ending(*ended, false);
  }

  // 2. The conference opened as zapmark opens it, up to its first write; its wait runs on the
  // dry run's clock, so the preview never waits.
  terminal.console.clear();
  msgbase::UpdateTransaction update(options, run);
  if (std::optional<int> ended = run.CarryPart([&] { update.BeginDry(); })) {
    std::string shown = Indented(terminal.console) + StopReportLine(terminal.standardOutput);
    if (*ended == static_cast<int>(runtime::ExitStatus::kConferenceInUse)) {
      out << "zapmark would wait up to " << msgbase::kLockWaitMilliseconds / 1000 << " seconds: "
          << WhatHeld(files.met(), msgbase::BuildConferenceStem(options.conference) +
                                       std::string(msgbase::kPointerExtension))
          << "\nzapmark would show, if it stays so:\n"
          << shown;
    } else if (*ended == static_cast<int>(runtime::ExitStatus::kPointerFileNotOpened)) {
      out << "zapmark would refuse the conference:\n" << shown;
    } else if (terminal.standardOutput.find(runtime::StopLocation(
                   runtime::GuardedOperation::kCreateWorkFile)) != std::string::npos) {
      out << "zapmark would stop creating the work file:\n" << shown;
    } else {
      out << "zapmark would stop:\n" << shown;
    }
    return ending(*ended, false);
  }
  const msgbase::ConferenceNames& conference = update.names();
  host::Directory& directory = update.names().directory;

  // What a killed run left, as the run puts it right first (4 below); where the old records
  // take the pointer name back, they are the records the run reads.
  msgbase::LeftByKilledRun left = msgbase::FindLeftByKilledRun(conference, files);

  // 3. The records it would change, read as a listing reads them.
  host::File pointer;
  host::DosError opened = files.Open(directory,
                                     left.publishUndone        ? conference.workIn
                                     : left.giveBackUnfinished ? conference.backupStored
                                                               : conference.pointerIn,
                                     kRecordSize, host::Access::kForReading, pointer);
  if (opened != host::kDone) {
    files.CloseDirectory(directory);
    out << "zapmark would stop reading the pointer file:\n"
        << StopReportLine(runtime::StopReport(opened, runtime::GuardedOperation::kReadRecords));
    return ending(opened, false, conference.workIn);
  }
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
  host::DosError readError = host::kDone;
  std::size_t partial = 0;
  {
    RecordReader reader(files, std::move(pointer));
    // The whole file is read, as the pass reads it: a partial record at its end stops the run
    // whatever it found before.
    for (;;) {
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
      for (std::size_t i = 0; i < block.size() / kRecordSize; ++i) {
        ++index;
        msgbase::MessagePointerRecord record = RecordIn(block, i);
        if (options.message != 0 && (met || record.messageNumber() != options.message)) {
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
    readError = reader.error();
    partial = reader.partialBytes();
  }
  if (readError != host::kDone || partial != 0) {
    files.CloseDirectory(directory);
    host::DosError error = readError != host::kDone ? readError : host::kShortRead;
    out << "zapmark would stop reading the pointer file"
        << (readError != host::kDone
                ? std::string()
                : ", which ends in a partial record of " + Counted(partial, "byte"))
        << ":\n"
        << StopReportLine(runtime::StopReport(error, runtime::GuardedOperation::kReadRecords));
    return ending(error, false, conference.workIn);
  }
  if (options.message != 0 && !met) {
    files.CloseDirectory(directory);
    out << "zapmark would find no record that carries message " << options.message
        << ":\n  Error: Message number not found - " << options.message << "\n";
    return ending(static_cast<int>(runtime::ExitStatus::kMessageNotFound), false);
  }
  if (changing == 0) {
    out << "zapmark would change no record\n";
  } else {
    static_cast<void>(std::snprintf(line, sizeof line, "%8s %11s %6s\n", "RECORD", "MESSAGE",
                                    std::string(1, options.flagLetter).c_str()));
    out << "zapmark would change " << Counted(changing, "record")
        << (changing > 5 ? ", the first 5:\n" : ":\n") << line << rows;
  }

  // 4. The old backup: deleted, or the warning, or a stop when it stays. What a killed run
  // left is put right first: a second name of the pointer file goes, a backup it set aside
  // takes its name back or goes. Anything but a regular file under the aside name stops the
  // run as a backup that cannot be deleted does.
  using Aside = msgbase::LeftByKilledRun::Aside;
  host::FileFacts backup;
  if (left.aside == Aside::kTakesBackupName || left.aside == Aside::kReplacesBackup) {
    static_cast<void>(files.Inspect(directory, conference.asideIn, backup));
  } else if (!left.backupIsPointer && !left.giveBackUnfinished) {
    static_cast<void>(files.Inspect(directory, conference.backupStored, backup));
  }
  bool asideInTheWay = left.aside == Aside::kInTheWay;
  host::FileFacts aside;
  if (asideInTheWay) {
    static_cast<void>(files.Inspect(directory, conference.asideIn, aside));
  }
  const bool asideNoFile = asideInTheWay && (!aside.regular || aside.link);
  files.CloseDirectory(directory);
  // The report and zapmark's closing lines, by zapmark's own normal end.
  terminal.console.clear();
  static_cast<void>(run.CarryPart([&] {
    msgbase::CompletionReport(options, run.console());
    run.EndNormally();
  }));
  std::string report = Indented(terminal.console);
  if (!backup.exists && !asideInTheWay) {
    out << "zapmark would warn, since there is no old backup to delete: Warning: Backup file "
           "not found.\n";
  } else if (asideInTheWay || !backup.regular || backup.readOnly) {
    out << (asideNoFile
                ? "zapmark would warn, since " + conference.asideIn +
                      " is not a regular file and stands in the way: Warning: Backup file not "
                      "found.\n"
            : asideInTheWay
                ? "zapmark would warn, since it cannot set the old backup aside beside the " +
                      conference.asideIn + " a killed run left: Warning: Backup file not found.\n"
            : !backup.regular
                ? std::string("zapmark would warn, since the old backup is not a regular file and "
                              "cannot be deleted: Warning: Backup file not found.\n")
                : std::string("zapmark would warn, since it cannot delete the read-only old "
                              "backup: Warning: Backup file not found.\n"))
        << "zapmark would then stop giving the old records the backup name:\n"
        << StopReportLine(
               runtime::StopReport(host::kAccessDenied, runtime::GuardedOperation::kKeepBackup));
    return ending(host::kAccessDenied, false, conference.workIn);
  }
  out << "zapmark would report:\n" << report;
  return ending(backup.exists ? 0 : static_cast<int>(runtime::ExitStatus::kBackupNotDeleted), true);
}

}  // namespace lister
