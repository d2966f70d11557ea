// Throughput of the update pass on a real file (the pointer file read and the work file
// written in blocks, every record's flag toggled), and of its two loops over a block in
// memory: the flag change and the message search, in records per second.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cmdline/run_options.h"
#include "host/clock.h"
#include "host/posix/files.h"
#include "msgbase/block_buffer.h"
#include "msgbase/open_files.h"
#include "msgbase/pointer_record.h"
#include "msgbase/update_transaction.h"
#include "runtime/run.h"

namespace {

// The pass writes nothing to the console and never ends the run on a sound file.
class QuietTerminal final : public host::Terminal {
 public:
  void WriteConsole(std::string_view) override {}
  void WriteStandardOutput(std::string_view) override {}
  void TakeOverBreak() override {}
  void GiveBackBreak() override {}
  bool TakePendingBreak() override { return false; }
  void DiscardPendingInput() override {}
};

// A board whose conference 1 holds the records, dense, every message number 0x72727272 but the
// last record's, which is `lastMessage`.
std::filesystem::path MakeBoard(long records, std::int32_t lastMessage = 0x72727272) {
  std::string pattern = (std::filesystem::temp_directory_path() / "zapmark-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  std::filesystem::path board = pattern;
  std::filesystem::create_directories(board / "MWORK");
  std::ofstream out(board / "MWORK" / "M0001.PTR", std::ios::binary);
  std::string record(158, 'r');
  for (long n = 0; n < records; ++n) {
    if (n == records - 1) {
      for (std::size_t b = 0; b < 4; ++b) {
        record[msgbase::kMessageNumberOffset + b] = static_cast<char>(lastMessage >> (8 * b));
      }
    }
    out.write(record.data(), static_cast<std::streamsize>(record.size()));
  }
  return board;
}

// The pass over every record (range 1: 0), or over a dense file for the message its last record
// carries (range 1: 7): where the file system shares no extents, every record is read and
// written.
void BM_UpdatePass(benchmark::State& state) {
  long records = state.range(0);
  auto message = static_cast<std::int32_t>(state.range(1));
  std::filesystem::path board = MakeBoard(records, message == 0 ? 0x72727272 : message);
  cmdline::RunOptions options{board.string(), 1, message, 'P', 2};
  QuietTerminal terminal;
  host::PosixFileSystem files;
  host::SteadyClock clock;
  runtime::Run run(terminal, files, clock);
  for (auto _ : state) {
    // The transaction, not committed, lets go of its files and holds as it goes.
    if (std::optional<int> ended = run.CarryPart([&] {
          msgbase::UpdateTransaction update(options, run);
          update.Begin();
          update.Pass();
        })) {
      throw std::runtime_error("the pass ended the run with " + std::to_string(*ended));
    }
  }
  state.SetBytesProcessed(state.iterations() * records * 158);
  std::filesystem::remove_all(board);
}
BENCHMARK(BM_UpdatePass)
    ->ArgsProduct({{1000, 100000, 1000000}, {0, 7}})
    ->Unit(benchmark::kMillisecond);

// One block of the pass, in memory: records with ascending message numbers.
std::vector<std::byte> MakeBlock() {
  std::vector<std::byte> block(msgbase::kBlockRecords * msgbase::kRecordSize, std::byte{0x5A});
  for (std::size_t i = 0; i < msgbase::kBlockRecords; ++i) {
    for (std::size_t b = 0; b < 4; ++b) {
      block[i * msgbase::kRecordSize + msgbase::kMessageNumberOffset + b] =
          static_cast<std::byte>((i + 1) >> (8 * b));
    }
  }
  return block;
}

// The flag change on every record of a block (the /M:0 pass), by status.
void BM_ApplyFlagChangeToBlock(benchmark::State& state) {
  std::vector<std::byte> block = MakeBlock();
  auto status = static_cast<std::int16_t>(state.range(0));
  for (auto _ : state) {
    bool changed = msgbase::ApplyFlagChangeToBlock(block, msgbase::kPrivateFlagOffset, status);
    benchmark::DoNotOptimize(changed);
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(msgbase::kBlockRecords));
}
BENCHMARK(BM_ApplyFlagChangeToBlock)->Arg(0)->Arg(1)->Arg(2);

// The search of a block for a message number that no record carries: every record looked at.
void BM_FindMessage(benchmark::State& state) {
  std::vector<std::byte> block = MakeBlock();
  for (auto _ : state) {
    benchmark::DoNotOptimize(msgbase::FindMessage(block, -1));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(msgbase::kBlockRecords));
}
BENCHMARK(BM_FindMessage);

}  // namespace

BENCHMARK_MAIN();
