// The conferences of the fault sweep and the power-loss test: conference 12 before a run, on
// file systems with links, with only an atomic exchange or with neither, with and without
// clones, and one clean or faulty run over it through the file seam.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/posix/files.h"
#include "support/faulty_files.h"
#include "support/in_process.h"
#include "support/message_base.h"
#include "support/temp_dir.h"

namespace testing_support {

enum class Scheme { kLinks, kExchange, kTwoRenames };

struct Fixture {
  const char* name;
  bool withBackup;
  std::int32_t message;  // 0: every message
  Scheme scheme;
  std::int32_t records;
  bool clones = false;  // the file system shares extents
  std::int16_t status = 2;
};

// Three blocks of the pass, the last one short.
inline const auto kSetRecords = static_cast<std::int32_t>(PassBlockStart(2) + 100);

inline const Fixture kFixtures[] = {
    {"backup, every message, links", true, 0, Scheme::kLinks, 40},
    {"backup, one message, links", true, 17, Scheme::kLinks, 40},
    {"no backup, every message, links", false, 0, Scheme::kLinks, 40},
    {"no backup, one message, links", false, 17, Scheme::kLinks, 40},
    {"backup, every message, two blocks, links", true, 0, Scheme::kLinks, 7000},
    {"backup, one message in the second block, links", true, 6900, Scheme::kLinks, 7000},
    {"backup, every message, exchange", true, 0, Scheme::kExchange, 40},
    {"no backup, one message, exchange", false, 17, Scheme::kExchange, 40},
    {"backup, every message, two renames", true, 0, Scheme::kTwoRenames, 40},
    {"no backup, one message, two renames", false, 17, Scheme::kTwoRenames, 40},
    {"backup, one message, clone, links", true, 17, Scheme::kLinks, 40, true},
    {"no backup, one message in the second block, clone, two renames", false, 6900,
     Scheme::kTwoRenames, 7000, true},
    // A set over three blocks, only the second of which holds a change: the first and the
    // last are shared where the file system can.
    {"backup, every message set, three blocks, clone, links", true, 0, Scheme::kLinks, kSetRecords,
     true, 1},
    {"no backup, every message set, three blocks, two renames", false, 0, Scheme::kTwoRenames,
     kSetRecords, false, 1},
};

inline const std::string kPrevious = MakeRecords({900, 901});
inline const std::string kOther = MakeRecords({5, 6});

// For a set, every record outside the second block already carries the flag.
inline std::string OldRecords(const Fixture& fixture) {
  std::vector<std::int32_t> numbers;
  for (std::int32_t n = 1; n <= fixture.records; ++n) {
    numbers.push_back(n);
  }
  std::string records = MakeRecords(numbers);
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    bool settled = fixture.status == 1 && PassBlockOf(i) != 1;
    SetField16(records, i, kPrivate, static_cast<std::int16_t>(settled || i % 3 == 0 ? 1 : 0));
  }
  return records;
}

// The old records with the private flag changed on the selected records.
inline std::string NewRecords(const std::string& old, const Fixture& fixture) {
  std::string records = old;
  for (std::size_t i = 0; i < records.size() / kRecord; ++i) {
    if (fixture.message == 0 || static_cast<std::int32_t>(i + 1) == fixture.message) {
      std::int16_t toggled = Field16(records, i, kPrivate) == 0 ? 1 : 0;
      SetField16(records, i, kPrivate, fixture.status == 2 ? toggled : fixture.status);
    }
  }
  return records;
}

inline std::string Sentence(const Fixture& fixture) {
  std::string sentence = "The P message flag in conference 12 ";
  sentence += fixture.message == 0 ? std::string("are ")
                                   : "for message " + std::to_string(fixture.message) + " is ";
  return sentence + (fixture.status == 2 ? "now toggled." : "now set to ON");
}

struct Board12 {
  explicit Board12(const Fixture& fixture, const std::string& old) : board(dir.path()) {
    WriteFile(board.mwork / "M0012.PTR", old);
    if (fixture.withBackup) {
      WriteFile(board.mwork / "M0012.BKT", kPrevious);
    }
    WriteFile(board.mwork / "M0013.PTR", kOther);
  }
  std::optional<std::string> Read(const std::string& name) const {
    if (!std::filesystem::exists(board.mwork / name)) {
      return std::nullopt;
    }
    return ReadFile(board.mwork / name);
  }
  TempDir dir;
  Board board;
};

struct Outcome {
  InProcessRun run;
  std::vector<FileOperation> calls;
  bool faultHit = false;
};

inline Outcome RunFixture(const Fixture& fixture, const Board12& board, int call = 0,
                          FaultClass fault = FaultClass::kIoError,
                          SeamObserver* observer = nullptr) {
  host::PosixFileSystem real;
  FaultyFiles files(real);
  files.linksUnsupported = fixture.scheme != Scheme::kLinks;
  files.exchangeUnsupported = fixture.scheme == Scheme::kTwoRenames;
  files.clonesSupported = fixture.clones;
  if (call > 0) {
    files.FailCall(call, fault);
  }
  files.observer = observer;
  std::vector<std::string> arguments = {"/D:" + board.board.directory.string(), "/C:12",
                                        "/M:" + std::to_string(fixture.message), "/F:P",
                                        "/S:" + std::to_string(fixture.status)};
  Outcome outcome{RunInProcess(arguments, files), files.calls(), files.faultHit()};
  files.CloseAllOpen();
  return outcome;
}

}  // namespace testing_support
