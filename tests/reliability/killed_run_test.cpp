// ## A run killed at each step of its publish, on a conference with and without a backup:
// ## whatever the kill leaves, the next run puts it right from the files alone and completes
// ## (never a conference that every later run refuses), and --check and --preview, asked
// ## before it, say what it does. The kills are placed by a recorder that follows the run from
// ## one system call to the next. Beside them, the states a kill or a hand can leave that the
// ## run refuses: --check and --preview say that too.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The seam's operations are declared before the fixture's names: one of them shares a name.
#include "support/faulty_files.h"

#include "e2e/conference_test.h"
#include "host/native.h"
#include "msgbase/publish_steps.h"
#include "support/board_process.h"
#include "support/fake_terminal.h"
#include "support/in_process.h"
#include "support/manual_clock.h"
#include "support/message_base.h"
#include "support/run_binary.h"
#include "support/screens.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

constexpr unsigned kTimeLimit = 20;  // well under the 30 s a wedged run waits

using msgbase::PublishStep;
using msgbase::StepCall;
using msgbase::StepName;

// The text of a /proc file, which tells no size beforehand.
std::string ProcText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether a signal waits for the process: a lease's break, sent while it is stopped.
bool SignalPending(int process) {
  std::string status = ProcText("/proc/" + std::to_string(process) + "/status");
  for (std::string_view field : {"\nSigPnd:\t", "\nShdPnd:\t"}) {
    std::size_t at = status.find(field);
    if (at != std::string::npos &&
        std::strtoull(status.c_str() + at + field.size(), nullptr, 16) != 0) {
      return true;
    }
  }
  return false;
}

class KilledRunTest : public ConferenceTest {
 protected:
  void SetUp() override {
    fs::path a = File("probe.a");
    fs::path b = File("probe.b");
    WriteFile(a, "a");
    WriteFile(b, "b");
    links_ = ::link(a.c_str(), File("probe.c").c_str()) == 0;
    exchange_ = ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
    for (const char* name : {"probe.a", "probe.b", "probe.c"}) {
      fs::remove(File(name));
    }
    if (!everyPath_ && !(links_ && exchange_)) {
      GTEST_SKIP() << "the file system has no links or no exchange";
    }
    records_ = MakeRecords({1, 2, 3, 4});
    changed_ = records_;
    for (std::size_t i = 0; i < 4; ++i) {
      SetField16(records_, i, kPrivate, 0);
      SetField16(changed_, i, kPrivate, 1);
    }
    written_ = records_;
    written_.replace(2 * kRecord, kRecord, MakeRecord(99, 5));
    SetField16(written_, 2, kPrivate, 0);
    writtenChanged_ = written_;
    for (std::size_t i = 0; i < 4; ++i) {
      SetField16(writtenChanged_, i, kPrivate, 1);
    }
  }

  BinaryRun Run(KillAt killAt = {}) {
    return RunZapmarkBinary(Switches("P", 1), {.workingDirectory = dir_.path(),
                                               .timeLimitSeconds = kTimeLimit,
                                               .killAt = std::move(killAt)});
  }
  BinaryRun List(const std::vector<std::string>& arguments) {
    return RunBinary(ZapmarkListBinaryPath(), arguments,
                     {.workingDirectory = dir_.path(), .timeLimitSeconds = kTimeLimit});
  }

  // The check, the preview and the run on the files as they stand: the three agree.
  struct Three {
    BinaryRun check;
    BinaryRun preview;
    BinaryRun run;
  };
  Three CheckPreviewAndRun() {
    Three three;
    three.check = List({"--check", "bbs", "12"});
    three.preview = List({"--preview", "/D:bbs /C:12 /M:0 /F:P /S:1"});
    three.run = Run();
    EXPECT_EQ(three.preview.status, three.run.status)
        << three.preview.standardOutput << three.run.console << three.run.standardOutput;
    bool succeeds = three.run.status == 0 || three.run.status == 6;
    EXPECT_EQ(three.check.status == 0, succeeds) << three.check.standardOutput;
    EXPECT_EQ(three.check.standardOutput.ends_with("conference 12: a run would succeed\n"),
              succeeds)
        << three.check.standardOutput;
    return three;
  }

  // The conference's files, but the runs' lock file, which a run may leave or not.
  Names Left() const {
    Names names = Files();
    std::erase(names, "M0012.LCK");
    return names;
  }

  // The conference's name a step names, as the run gives it; the directory by its path.
  static std::string NameOf(StepName name) {
    switch (name) {
      case StepName::kPointer:
        return "M0012.PTR";
      case StepName::kWork:
        return "M0012.TGL";
      case StepName::kBackup:
        return "M0012.BKT";
      case StepName::kAside:
        return "M0012.OBK";
      case StepName::kDirectory:
        return "the directory";
      case StepName::kLock:
        return "M0012.LCK";
      case StepName::kNone:
        break;
    }
    return "";
  }
  static std::string Describe(StepCall call, const std::string& name, const std::string& other) {
    const char* calls[] = {"flush",  "link",  "exchange", "rename", "rename-no-replace",
                           "rename", "delete"};
    return std::string(calls[static_cast<int>(call)]) + " " + name +
           (other.empty() ? "" : " " + other);
  }
  static std::string Describe(const PublishStep& step) {
    return Describe(step.call, NameOf(step.name), NameOf(step.other));
  }
  // A recorded call as a step; a call that no step makes, by its number.
  std::string Describe(const RecordedCall& call) const {
    std::string name = call.name;
    switch (call.call) {
      case SYS_fsync:
      case SYS_fdatasync:
        return Describe(StepCall::kFlush,
                        name == fs::canonical(board_.mwork).string()
                            ? "the directory"
                            : fs::path(name).filename().string(),
                        "");
      case SYS_link:
      case SYS_linkat:
        return Describe(StepCall::kLink, name, call.other);
      case SYS_rename:
      case SYS_renameat:
        return Describe(StepCall::kRename, name, call.other);
      case SYS_renameat2:
        if (call.flags == 0 || call.flags == RENAME_EXCHANGE || call.flags == RENAME_NOREPLACE) {
          return Describe(call.flags == RENAME_EXCHANGE    ? StepCall::kExchange
                          : call.flags == RENAME_NOREPLACE ? StepCall::kRenameNoReplace
                                                           : StepCall::kRename,
                          name, call.other);
        }
        break;
      case SYS_unlink:
      case SYS_unlinkat:
        return Describe(StepCall::kDelete, name, "");
      default:
        break;
    }
    return "system call " + std::to_string(call.call) + " " + name + " " + call.other;
  }

  // The files a kill leaves, by the steps made before it: each name with the file it leads
  // to, from what the conference held before the run. A flush of a work name that no file
  // bears is of a work file made since, which holds the pass again's new records: a kill
  // just before that flush finds it, one just after the step before it not yet.
  struct Model {
    std::map<std::string, int> names;  // name: file
    std::map<int, std::string> holds;  // file: its records
    int made = 0;
  };
  Model ModelAfter(const std::vector<PublishStep>& steps, std::size_t made, bool beforeNext,
                   bool laterRun, bool written) const {
    Model model;
    model.names = {{"M0012.PTR", 0}, {"M0012.TGL", 1}};
    model.holds = {{0, written ? written_ : records_}, {1, changed_}};
    if (laterRun) {
      model.names["M0012.BKT"] = 2;
      model.holds[2] = previous_;
    }
    model.made = 3;
    auto makeWork = [&](std::size_t at) {
      if (at < steps.size() && steps[at].call == StepCall::kFlush &&
          steps[at].name == StepName::kWork && !model.names.contains("M0012.TGL")) {
        model.names["M0012.TGL"] = model.made;
        model.holds[model.made++] = writtenChanged_;
      }
    };
    for (std::size_t at = 0; at < made; ++at) {
      makeWork(at);
      const PublishStep& step = steps[at];
      std::string name = NameOf(step.name);
      std::string other = NameOf(step.other);
      switch (step.call) {
        case StepCall::kFlush:
          break;
        case StepCall::kLink:
          model.names[other] = model.names.at(name);
          break;
        case StepCall::kExchange:
          std::swap(model.names.at(name), model.names.at(other));
          break;
        case StepCall::kRename:
        case StepCall::kRenameNoReplace:
        case StepCall::kRenameOntoClaimedName:
          model.names[other] = model.names.at(name);
          model.names.erase(name);
          break;
        case StepCall::kDelete:
          model.names.erase(name);
          break;
      }
    }
    if (beforeNext) {
      makeWork(made);
      // The name the next rename claims, by an empty file of the run's own.
      if (made < steps.size() && steps[made].call == StepCall::kRenameOntoClaimedName) {
        model.names[NameOf(steps[made].other)] = model.made;
        model.holds[model.made++] = "";
      }
    }
    return model;
  }
  // The conference's files are as the model says: the same names, each with its records, and
  // two names one file exactly where the model has them so.
  void ExpectFilesAsModelled(const Model& model) const {
    Names expected;
    for (const auto& [name, file] : model.names) {
      expected.push_back(name);
    }
    ASSERT_EQ(Left(), expected);
    for (const auto& [name, file] : model.names) {
      EXPECT_EQ(Read(name), model.holds.at(file)) << name << " holds other records";
      for (const auto& [otherName, otherFile] : model.names) {
        EXPECT_EQ(fs::equivalent(File(name), File(otherName)), file == otherFile)
            << name << " and " << otherName;
      }
    }
  }

  // A board's write into the old records through a name they bear after the exchange, by a
  // node whose open waits on the run's lease: the run is held at the exchange's return until
  // the lease's break is sent to it, so that it learns of the writer at its next look.
  KillAt::Call WriteIntoOldRecordsAtTheExchange() const {
    fs::path backup = File("M0012.BKT");
    std::string record = written_.substr(2 * kRecord, kRecord);
    return [backup, record, done = false](int process, const RecordedCall& call, int) mutable {
      bool publishes =
          call.result == 0 && ((call.call == SYS_renameat2 && call.flags == RENAME_EXCHANGE) ||
                               (call.name == "M0012.TGL" && call.other == "M0012.PTR"));
      if (done || !publishes) {
        return;
      }
      done = true;
      pid_t writer = ::fork();
      if (writer == 0) {
        ::alarm(kTimeLimit);
        int fd = ::open(backup.c_str(), O_WRONLY | O_CLOEXEC);
        bool stored = fd >= 0 && ::pwrite(fd, record.data(), record.size(), 2 * kRecord) ==
                                     static_cast<ssize_t>(record.size());
        ::_exit(::close(fd) == 0 && stored ? 0 : 1);
      }
      for (int waited = 0; writer > 0 && waited < 5000 && !SignalPending(process); ++waited) {
        ::usleep(1000);
      }
    };
  }

  bool everyPath_ = false;  // the test follows whichever path the file system takes
  bool links_ = false;
  bool exchange_ = false;
  std::string records_;
  std::string changed_;
  std::string previous_ = MakeRecords({7});
  std::string written_;         // the old records with a board's write
  std::string writtenChanged_;  // those with the run's change
};

// The table's test follows the path the file system takes: with links and an exchange, with
// links alone (NTFS through ntfs-3g), or with neither (FAT through FUSE), where the matrix of
// file systems runs it.
class KilledRunStepsTest : public KilledRunTest {
 protected:
  KilledRunStepsTest() { everyPath_ = true; }
};

// ## The steps a clean run makes, recorded, are the transaction's own list of steps, in order;
// ## then a run killed before and after each one, first run and later run, and with a board's
// ## write into the old records after the exchange (the run gives the pointer name back and
// ## publishes again): the kill leaves the files as the steps made so far say, --check,
// ## --preview and the next run agree, the run completes, and the board's write is in the
// ## pointer file.
TEST_F(KilledRunStepsTest, AKillAtEachStepIsPutRightByTheNextRun) {
  for (bool giveBack : {false, true}) {
    for (bool laterRun : {false, true}) {
      std::string scenario = std::string(laterRun ? "a later run" : "a first run") +
                             (giveBack ? ", a board's write after the exchange" : "");
      SCOPED_TRACE(scenario);
      if (giveBack && links_ && !exchange_) {
        // On NTFS through ntfs-3g a second name is a node of its own to the kernel, so that an
        // open through the backup name breaks no lease the run took through the pointer name:
        // this board cannot be played there. A board's open of the pointer name that waits on
        // the lease across the rename is seen as on every volume; a kill while the name is
        // given back there is the in-process test's below.
        continue;
      }
      // The transaction's steps for it.
      std::vector<PublishStep> steps;
      auto add = [&](std::span<const PublishStep> list, std::size_t from, std::size_t to) {
        for (std::size_t at = from; at < std::min(to, list.size()); ++at) {
          if (laterRun || !list[at].withPreviousBackup) {
            steps.push_back(list[at]);
          }
        }
      };
      std::span<const PublishStep> publish = msgbase::kPublishByLinkAndExchange;
      std::span<const PublishStep> back = msgbase::kGiveBackAfterLinkAndExchange;
      if (!exchange_) {
        publish = links_ ? std::span<const PublishStep>(msgbase::kPublishByLinkAndRename)
                         : std::span<const PublishStep>(msgbase::kPublishByTwoRenames);
        back = msgbase::kGiveBackAfterTwoRenames;  // the give-back is not played with links
      }
      ASSERT_TRUE(links_ || !exchange_) << "no path of the table has an exchange but no links";
      if (giveBack) {
        std::size_t exchange = 0;
        while (publish[exchange].call != StepCall::kExchange &&
               !(publish[exchange].name == StepName::kWork &&
                 publish[exchange].other == StepName::kPointer)) {
          ++exchange;
        }
        add(publish, 0, exchange + 1);
        add(back, 0, SIZE_MAX);
      }
      add(publish, 0, SIZE_MAX);
      std::vector<std::string> named;
      named.reserve(steps.size());
      for (const PublishStep& step : steps) {
        named.push_back(Describe(step));
      }
      auto start = [&] {
        for (const std::string& name : Files()) {
          fs::remove(File(name));
        }
        Put("M0012.PTR", records_);
        if (laterRun) {
          Put("M0012.BKT", previous_);
        }
      };
      auto run = [&](KillAt killAt) {
        if (giveBack) {
          killAt.atRecorded = WriteIntoOldRecordsAtTheExchange();
        }
        return RunZapmarkBinary(Switches("P", 1), {.workingDirectory = dir_.path(),
                                                   .timeLimitSeconds = kTimeLimit,
                                                   .killAt = std::move(killAt),
                                                   .recordCalls = true});
      };

      // A clean run's calls that changed something are the steps, one for one.
      start();
      BinaryRun clean = run({});
      ASSERT_TRUE(clean.status == 0 || clean.status == 6) << clean.console;
      std::vector<std::string> made;
      std::vector<int> madeAt;  // each step's place among the recorded calls, from 1
      for (std::size_t at = 0; at < clean.calls.size(); ++at) {
        if (clean.calls[at].result == 0) {
          made.push_back(Describe(clean.calls[at]));
          madeAt.push_back(static_cast<int>(at) + 1);
        }
      }
      ASSERT_EQ(made, named) << "the run's steps are not the transaction's";
      ASSERT_EQ(Read("M0012.PTR"), giveBack ? writtenChanged_ : changed_);
      std::size_t firstExchange = 0;
      while (steps[firstExchange].call != StepCall::kExchange &&
             !(steps[firstExchange].name == StepName::kWork &&
               steps[firstExchange].other == StepName::kPointer)) {
        ++firstExchange;
      }

      for (std::size_t step = 0; step < steps.size(); ++step) {
        for (bool after : {false, true}) {
          SCOPED_TRACE(std::string(after ? "killed after " : "killed before ") + steps[step].done +
                       " (" + named[step] + ")");
          start();
          BinaryRun killed = run({.after = after, .recorded = madeAt[step]});
          ASSERT_TRUE(killed.killed) << "the step was never reached: " << killed.status
                                     << killed.console << killed.standardOutput;
          ASSERT_EQ(killed.status, -1);
          // The board writes once the run has made the exchange and gone on.
          bool written = giveBack && step > firstExchange;
          Model left = ModelAfter(steps, step + (after ? 1 : 0), !after, laterRun, written);
          ExpectFilesAsModelled(left);
          if (!left.names.contains("M0012.PTR")) {
            // Between the two renames: the old and the new records whole under their names,
            // and the conference refused until the sysop gives one of them the pointer name.
            Three three = CheckPreviewAndRun();
            EXPECT_EQ(three.run.status, 2) << three.run.console << three.run.standardOutput;
            ExpectFilesAsModelled(left);
            continue;
          }

          Three three = CheckPreviewAndRun();
          ASSERT_TRUE(three.run.status == 0 || three.run.status == 6)
              << three.run.status << three.run.console << three.run.standardOutput;
          EXPECT_EQ(three.run.standardOutput, "");
          if (!after && steps[step].writeLostBeforeIt) {
            // The steps say that this kill loses the board's write with the backup, which
            // the kill left whole (above); the run's change is in place.
            EXPECT_EQ(Read("M0012.PTR"), changed_);
            continue;
          }
          EXPECT_EQ(Read("M0012.PTR"), written ? writtenChanged_ : changed_)
              << (written ? "the board's write or the run's change is lost"
                          : "the run's change is lost");
          EXPECT_EQ(Left(), (Names{"M0012.BKT", "M0012.PTR"}));
          std::string backup = Read("M0012.BKT");
          EXPECT_TRUE(backup == (written ? written_ : records_) || backup == Read("M0012.PTR"))
              << "a backup of neither";
          // The run after it finds nothing to put right.
          Three again = CheckPreviewAndRun();
          EXPECT_EQ(again.run.status, 0);
          EXPECT_EQ(Read("M0012.PTR"), written ? writtenChanged_ : changed_);
        }
      }
    }
  }
}

// States that a kill, or a hand, leaves beside the pointer file, and what the next run does
// with each; --check and --preview say the same.
TEST_F(KilledRunTest, WhatIsLeftIsPutRightOrNamedAlike) {
  struct Case {
    const char* left;
    std::function<void()> make;
    int status;
    std::string stop;   // the run's standard output
    std::string named;  // what --check names
  };
  auto hardLink = [this](const char* name) {
    return [this, name] { fs::create_hard_link(File("M0012.PTR"), File(name)); };
  };
  const std::string backup = MakeRecords({7});
  const Case cases[] = {
      {"the pointer file's second name as the backup, no other", hardLink("M0012.BKT"), 6, "",
       "M0012.BKT is a second name of M0012.PTR"},
      {"the pointer file's second name set aside, no backup", hardLink("M0012.OBK"), 6, "",
       "M0012.OBK is a second name of M0012.PTR"},
      {"the pointer file's second name set aside beside a backup",
       [&] {
         Put("M0012.BKT", backup);
         fs::create_hard_link(File("M0012.PTR"), File("M0012.OBK"));
       },
       0, "", "M0012.OBK is a second name of M0012.PTR"},
      {"a set-aside backup, no backup", [&] { Put("M0012.OBK", backup); }, 0, "",
       "M0012.OBK is the previous backup"},
      {"a read-only set-aside backup beside a backup",
       [&] {
         Put("M0012.BKT", backup);
         Put("M0012.OBK", backup);
         ::chmod(File("M0012.OBK").c_str(), 0444);
       },
       5, Stop("005", "0004:00B5"), "M0012.OBK is read-only beside M0012.BKT"},
      {"a read-only set-aside backup, no backup",
       [&] {
         Put("M0012.OBK", backup);
         ::chmod(File("M0012.OBK").c_str(), 0444);
       },
       5, Stop("005", "0004:00B5"), "M0012.OBK is read-only"},
      {"a work name that is a symbolic link",
       [&] {
         Put("M0012.BKT", backup);
         WriteFile(dir_ / "elsewhere", "theirs");
         fs::create_symlink(dir_ / "elsewhere", File("M0012.TGL"));
       },
       5, Stop("005", "0003:0129"), "M0012.TGL is a symbolic link"},
      {"a work name that is the pointer file's second name",
       [&] {
         Put("M0012.BKT", backup);
         fs::create_hard_link(File("M0012.PTR"), File("M0012.TGL"));
       },
       0, "",
       "M0012.TGL is a second name of M0012.PTR, left by a killed run: the next run removes "
       "that name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left);
    for (const std::string& name : Files()) {
      ::chmod(File(name).c_str(), 0644);
      fs::remove(File(name));
    }
    fs::remove(dir_ / "elsewhere");
    Put("M0012.PTR", records_);
    c.make();
    Three three = CheckPreviewAndRun();
    EXPECT_EQ(three.run.status, c.status) << three.run.console << three.run.standardOutput;
    EXPECT_EQ(three.run.standardOutput, c.stop);
    EXPECT_NE(three.check.standardOutput.find(c.named), std::string::npos)
        << three.check.standardOutput;
    if (c.status == 5) {
      EXPECT_EQ(Read("M0012.PTR"), records_);
      if (fs::exists(dir_ / "elsewhere")) {
        EXPECT_EQ(ReadFile(dir_ / "elsewhere"), "theirs");
      }
    } else {
      EXPECT_EQ(Read("M0012.PTR"), changed_);
      EXPECT_EQ(Left(), (Names{"M0012.BKT", "M0012.PTR"}));
    }
  }
}

// ## A run killed just after its exchange, and a write into the old file after it, as a
// ## board's open that waited on the run's lease makes once the kill lets the lease go: the
// ## next run finds the write where it belongs, in the pointer file, with its own change.
TEST_F(KilledRunTest, AWriteIntoTheOldFileAfterAKilledPublishStaysInThePointerFile) {
  for (bool laterRun : {false, true}) {
    SCOPED_TRACE(laterRun ? "a later run" : "a first run");
    for (const std::string& name : Files()) {
      fs::remove(File(name));
    }
    Put("M0012.PTR", records_);
    if (laterRun) {
      Put("M0012.BKT", MakeRecords({7}));
    }
    BinaryRun killed = Run({.call = SYS_renameat2, .occurrence = 2, .after = true});
    ASSERT_TRUE(killed.killed);
    // The board's write, through the descriptor its open got: the old file's.
    std::string written = records_;
    written.replace(2 * kRecord, kRecord, MakeRecord(99, 5));
    SetField16(written, 2, kPrivate, 0);
    int fd = ::open(File("M0012.TGL").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, written.data() + 2 * kRecord, kRecord, 2 * kRecord),
              static_cast<ssize_t>(kRecord));
    ASSERT_EQ(::close(fd), 0);

    Three three = CheckPreviewAndRun();
    ASSERT_TRUE(three.run.status == 0 || three.run.status == 6)
        << three.run.console << three.run.standardOutput;
    std::string expected = written;
    for (std::size_t i = 0; i < 4; ++i) {
      SetField16(expected, i, kPrivate, 1);
    }
    EXPECT_EQ(Read("M0012.PTR"), expected) << "the board's write is not in the pointer file";
    EXPECT_EQ(Read("M0012.BKT"), written);
    EXPECT_EQ(Left(), (Names{"M0012.BKT", "M0012.PTR"}));
  }
}

// ## The old records under the work name as well as the backup name, as a kill just after
// ## the exchange leaves them, but not written since: a second name made by hand (or left by a
// ## work name's removal that failed), with times that two runs within one clock tick leave
// ## equal, or that were set by hand. The next run keeps the pointer file, with the last run's
// ## change: only a write into the old records after the new ones' last write, and nothing
// ## changed on them since that write, gives them the pointer name back.
TEST_F(KilledRunTest, OldRecordsNotWrittenSinceNeverTakeThePointerNameBack) {
  for (bool equalTimes : {true, false}) {
    SCOPED_TRACE(equalTimes ? "the pointer file and the backup of equal times"
                            : "the backup's time set later by hand");
    for (const std::string& name : Files()) {
      fs::remove(File(name));
    }
    Put("M0012.PTR", records_);
    ASSERT_EQ(Run().status, 6);
    BinaryRun second = RunZapmarkBinary(
        Switches("D", 1, 3), {.workingDirectory = dir_.path(), .timeLimitSeconds = kTimeLimit});
    ASSERT_EQ(second.status, 0) << second.console;
    const std::string published = Read("M0012.PTR");
    ASSERT_NE(published, changed_);
    ASSERT_EQ(::link(File("M0012.BKT").c_str(), File("M0012.TGL").c_str()), 0);
    struct stat pointer {};
    ASSERT_EQ(::stat(File("M0012.PTR").c_str(), &pointer), 0);
    timespec times[2] = {{0, UTIME_OMIT}, pointer.st_mtim};
    if (!equalTimes) {
      times[1].tv_sec += 5;
    }
    ASSERT_EQ(::utimensat(AT_FDCWD, File("M0012.BKT").c_str(), times, 0), 0);

    Three three = CheckPreviewAndRun();
    EXPECT_EQ(three.run.status, 0) << three.run.console << three.run.standardOutput;
    EXPECT_EQ(Read("M0012.PTR"), published) << "the last run's change was undone";
    EXPECT_EQ(Read("M0012.BKT"), published);
    EXPECT_EQ(Left(), (Names{"M0012.BKT", "M0012.PTR"}));
  }
}

// ## Where the file system has links but no exchange, the publish is a link and a rename, and
// ## a board's write into the old records just after it makes the run give the pointer name
// ## back: the new records linked to the work name, then the old records renamed over the
// ## pointer name. No volume here lacks only the exchange, so the run goes in a process of its
// ## own through a seam that plays the exchange away, and is killed between the two: the work
// ## name is left as a second name of the pointer file, and the old records, with the board's
// ## write, under the backup name; the lock file's note tells the next run, which gives them
// ## the pointer name and removes the work name, so that the write ends in the pointer file.
TEST_F(KilledRunTest, AKillWhileTheNameIsGivenBackByALinkAndARenameIsPutRight) {
  Put("M0012.PTR", records_);
  Put("M0012.BKT", MakeRecords({7}));
  const fs::path mwork = board_.mwork;
  const std::string directory = board_.directory.string();
  const std::string old = records_;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(kTimeLimit);
    host::NativeFileSystem real;
    FaultyFiles files(real);
    files.exchangeUnsupported = true;
    ManualClock clock;
    FakeTerminal terminal;
    int links = 0;
    bool written = false;
    files.onCall = [&](FileOperation operation) {
      links += operation == FileOperation::kLink ? 1 : 0;
      if (operation == FileOperation::kSyncDirectory && links == 1 && !written) {
        // The old records, under whichever name holds them byte for byte.
        for (const std::string& name : ListDirectory(mwork)) {
          if (ReadFile(mwork / name) == old) {
            written = true;
            BoardProcess board([&, name] {
              int fd = ::open((mwork / name).c_str(), O_WRONLY | O_CLOEXEC);
              bool done = fd >= 0 && ::pwrite(fd, "!", 1, kRecord + 3) == 1;
              return ::close(fd) == 0 && done;
            });
            static_cast<void>(board.Finish());
            break;
          }
        }
      }
      if (operation == FileOperation::kRename && links == 2) {
        ::kill(::getpid(), SIGKILL);  // the new records linked to the work name, not yet replaced
      }
    };
    static_cast<void>(
        RunInProcess({"/D:" + directory, "/C:12", "/M:0", "/F:P", "/S:1"}, files, clock, terminal));
    ::_exit(written ? 3 : 4);  // the give-back was never reached
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the give-back was never reached: " << status;
  struct stat pointer {};
  struct stat work {};
  ASSERT_EQ(::stat(File("M0012.PTR").c_str(), &pointer), 0);
  ASSERT_EQ(::lstat(File("M0012.TGL").c_str(), &work), 0);
  ASSERT_EQ(work.st_ino, pointer.st_ino) << "the work name is no second name of the pointer file";
  ASSERT_EQ(Read("M0012.PTR"), changed_);
  ASSERT_EQ(Read("M0012.BKT").substr(kRecord + 3, 1), "!") << "the board's write is not there";
  // The old records with the board's write, and those with the run's change.
  const std::string written = Read("M0012.BKT");
  std::string writtenChanged = written;
  for (std::size_t i = 0; i < 4; ++i) {
    SetField16(writtenChanged, i, kPrivate, 1);
  }

  Three three = CheckPreviewAndRun();
  EXPECT_EQ(three.run.status, 0) << three.run.console << three.run.standardOutput;
  EXPECT_EQ(three.run.standardOutput, "");
  EXPECT_NE(three.check.standardOutput.find(
                "M0012.TGL is a second name of M0012.PTR, left by a killed run: the next run "
                "removes that name"),
            std::string::npos)
      << three.check.standardOutput;
  EXPECT_NE(three.check.standardOutput.find(
                "M0012.BKT holds the old records, which a board wrote after a run published: the "
                "run was killed while it gave them the pointer name back"),
            std::string::npos)
      << three.check.standardOutput;
  EXPECT_EQ(Left(), (Names{"M0012.BKT", "M0012.PTR"}));
  EXPECT_EQ(Read("M0012.PTR"), writtenChanged) << "the board's write is not in the pointer file";
  EXPECT_EQ(Read("M0012.BKT"), written);
}

}  // namespace

// ## The give-back's note through a seam that fails it, on the path of a link and a rename: a
// ## note that cannot be left leaves the give-back to be made all the same, and the run
// ## completes with the board's write; a note that cannot be taken away stops the run with the
// ## old records, and the write, under the pointer name, and the next run completes.
TEST_F(KilledRunTest, AGiveBackWhoseNoteFailsKeepsTheBoardsWrite) {
  const fs::path mwork = board_.mwork;
  const std::string directory = board_.directory.string();
  for (int failed : {1, 2}) {
    SCOPED_TRACE(failed == 1 ? "the note is not left" : "the note is not taken away");
    for (const std::string& name : Files()) {
      fs::remove(File(name));
    }
    Put("M0012.PTR", records_);
    Put("M0012.BKT", MakeRecords({7}));
    const std::string old = records_;
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::alarm(kTimeLimit);
      ::close(ends[0]);
      host::NativeFileSystem real;
      FaultyFiles files(real);
      files.exchangeUnsupported = true;
      ManualClock clock;
      FakeTerminal terminal;
      int links = 0;
      int notes = 0;
      bool written = false;
      files.onCall = [&](FileOperation operation) {
        links += operation == FileOperation::kLink ? 1 : 0;
        if (operation == FileOperation::kLeaveNote && ++notes == failed) {
          files.FailCall(static_cast<int>(files.calls().size()) + 1, FaultClass::kIoError);
        }
        if (operation == FileOperation::kSyncDirectory && links == 1 && !written) {
          for (const std::string& name : ListDirectory(mwork)) {
            if (ReadFile(mwork / name) == old) {
              written = true;
              BoardProcess board([&, name] {
                int fd = ::open((mwork / name).c_str(), O_WRONLY | O_CLOEXEC);
                bool done = fd >= 0 && ::pwrite(fd, "!", 1, kRecord + 3) == 1;
                return ::close(fd) == 0 && done;
              });
              static_cast<void>(board.Finish());
              break;
            }
          }
        }
      };
      InProcessRun run = RunInProcess({"/D:" + directory, "/C:12", "/M:0", "/F:P", "/S:1"}, files,
                                      clock, terminal);
      std::string told = std::to_string(run.status) + "\n" + run.standardOutput;
      static_cast<void>(::write(ends[1], told.data(), told.size()));
      ::_exit(written && files.faultHit() ? 0 : 4);
    }
    ::close(ends[1]);
    std::string told;
    char chunk[256];
    for (ssize_t got = 0; (got = ::read(ends[0], chunk, sizeof chunk)) > 0;) {
      told.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(ends[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the give-back or its note was never reached: " << status << " " << told;
    std::string written = records_;
    written[kRecord + 3] = '!';
    std::string writtenChanged = written;
    for (std::size_t i = 0; i < 4; ++i) {
      SetField16(writtenChanged, i, kPrivate, 1);
    }
    if (failed == 1) {
      EXPECT_EQ(told, "0\n");
      EXPECT_EQ(Read("M0012.PTR"), writtenChanged)
          << "the board's write is not in the pointer file";
      EXPECT_EQ(ReadFile(File("M0012.LCK")), "") << "a note was left";
    } else {
      EXPECT_EQ(told, "162\nRuntime error 162 at 0004:0112.\r\n");
      EXPECT_EQ(Read("M0012.PTR"), written) << "the old records do not bear the pointer name";
      Three three = CheckPreviewAndRun();
      EXPECT_EQ(three.run.status, 0) << three.run.console << three.run.standardOutput;
      EXPECT_EQ(Read("M0012.PTR"), writtenChanged)
          << "the board's write is not in the pointer file";
      EXPECT_EQ(ReadFile(File("M0012.LCK")), "");
    }
    EXPECT_EQ(Left(), (Names{"M0012.BKT", "M0012.PTR"}));
  }
}
