// The update pass over arbitrary pointer-file bytes with arbitrary valid options. The work
// file must hold one record per whole input record, each equal to its input but for the
// selected field of the selected record(s); a partial record must stop the pass with 100.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "cmdline/run_options.h"
#include "host/clock.h"
#include "host/posix/files.h"
#include "msgbase/block_buffer.h"
#include "msgbase/open_files.h"
#include "msgbase/update_transaction.h"
#include "runtime/run.h"
#include "support/fake_terminal.h"
#include "support/faulty_files.h"
#include "support/message_base.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// Made on the first call and kept for the whole process, so every input works in the same
// directory and finds the files of the one before. mkdtemp gives each process a directory of its
// own.
const fs::path& ScratchBoard() {
  static const fs::path board = [] {
    std::string base = fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
    std::string pattern = base + "/zapmark-fuzz-XXXXXX";
    Check(::mkdtemp(pattern.data()) != nullptr);
    fs::create_directories(fs::path(pattern) / "MWORK");
    return fs::path(pattern);
  }();
  return board;
}

// Reads the four bytes as little-endian, highest first: 01 02 00 00 gives 513. The cast to
// unsigned char keeps a byte from 80h up from spreading its sign over the others. The index must
// be that of a whole record.
std::int32_t NumberAt(const std::string& records, std::size_t index) {
  std::uint32_t bits = 0;
  for (std::size_t i = 4; i > 0; --i) {
    bits = (bits << 8) | static_cast<unsigned char>(records[index * kRecord + kNumber + i - 1]);
  }
  return static_cast<std::int32_t>(bits);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first four bytes choose flag, status, kind of selection and message; the rest is the
  // pointer file, which may be empty.
  if (size < 4) {
    return 0;
  }
  // Letter and offset are paired by position, so both arrays must keep the same order.
  const char letters[] = {'P', 'E', 'D', 'R', 'N'};
  const std::size_t offsets[] = {kPrivate, kEcho, kDelete, kReceived, kPermanent};
  std::size_t flag = data[0] % 5;
  auto status = static_cast<std::int16_t>(data[1] % 3);
  std::string bytes(reinterpret_cast<const char*>(data + 4), size - 4);
  std::size_t whole = bytes.size() / kRecord;

  // Every message, the number of one of the records, or any other positive number.
  std::int32_t message = 0;
  // Without a whole record the modulo would divide by zero; the message then stays 0, which
  // selects every record.
  if (data[2] % 3 == 1 && whole > 0) {
    message = NumberAt(bytes, data[3] % whole);
  } else if (data[2] % 3 == 2) {
    // Gives 1 to 256; the added 1 keeps clear of 0, which would mean every message.
    message = data[3] + 1;
  }
  // A number taken from a record can be negative, which the command line refuses, so it is
  // replaced to keep the options valid.
  if (message < 0) {
    message = 0;
  }

  std::string expected = bytes.substr(0, whole * kRecord);
  // With message 0 nothing has to be found, so even an empty file counts as a success.
  bool found = message == 0;
  for (std::size_t i = 0; i < whole; ++i) {
    // Of several records with the same number, only the first is selected.
    bool selected = message == 0 || (!found && NumberAt(bytes, i) == message);
    if (!selected) {
      continue;
    }
    found = true;
    std::int16_t value = status;
    if (status == 2) {
      // Toggling turns any nonzero field into 0, not just a 1: 5 becomes 0, and 0 becomes 1.
      value = Field16(expected, i, offsets[flag]) == 0 ? 1 : 0;
    }
    SetField16(expected, i, offsets[flag], value);
    if (message != 0) {
      break;
    }
  }

  const fs::path& board = ScratchBoard();
  fs::path work = board / "MWORK" / "M0001.TGL";
  // A work file left by the previous input would break the test below that none exists after a
  // message was not found.
  fs::remove(work);
  WriteFile(board / "MWORK" / "M0001.PTR", bytes);

  cmdline::RunOptions options{board.string(), 1, message, letters[flag], status};
  FakeTerminal terminal;
  host::PosixFileSystem real;
  FaultyFiles files(real);
  host::SteadyClock clock;
  runtime::Run run(terminal, files, clock);
  // Commit is not called, so the work file can be compared under its own name.
  std::optional<int> end = run.CarryPart([&] {
    msgbase::UpdateTransaction update(options, run);
    update.Begin();
    update.Pass();
  });
  int ended = end.value_or(-1);
  files.CloseAllOpen();

  // Tested before `found`, because a partial record must give 100 even where the message is
  // missing; the work file then holds the whole records, unchanged in that case.
  if (bytes.size() % kRecord != 0) {
    Check(ended == 100);
    Check(terminal.standardOutput == "Runtime error 100 at 0003:01D8.\r\n");
    Check(ReadFile(work) == expected);
  } else if (!found) {
    Check(ended == 8);
    Check(terminal.console ==
          "\a\r\nError: Message number not found - " + std::to_string(message) + "\r\n\r\n");
    Check(!fs::exists(work));
  } else {
    Check(ended == -1 && terminal.console.empty());
    Check(ReadFile(work) == expected);
  }
  return 0;
}
