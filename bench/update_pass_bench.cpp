// Throughput of the update pass on a real file: the pointer file read and the work file
// written in blocks, every record's flag toggled.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "app/run.h"
#include "cmdline/run_options.h"
#include "host/posix_files.h"
#include "msgbase/update_pass.h"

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
  [[noreturn]] void Exit(int status) override {
    throw std::runtime_error("the pass ended the run with " + std::to_string(status));
  }
};

std::filesystem::path MakeBoard(long records) {
  std::string pattern = (std::filesystem::temp_directory_path() / "zapmark-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  std::filesystem::path board = pattern;
  std::filesystem::create_directories(board / "MWORK");
  std::ofstream out(board / "MWORK" / "M0001.PTR", std::ios::binary);
  std::string record(158, 'r');
  for (long n = 0; n < records; ++n) {
    out.write(record.data(), static_cast<std::streamsize>(record.size()));
  }
  return board;
}

void BM_UpdatePass(benchmark::State& state) {
  long records = state.range(0);
  std::filesystem::path board = MakeBoard(records);
  cmdline::RunOptions options{board.string(), 1, 0, 'P', 2};
  QuietTerminal terminal;
  host::PosixFileSystem files;
  app::Run run(terminal, files);
  for (auto _ : state) {
    msgbase::ConferenceFiles conference = msgbase::OpenConferenceFiles(options, run);
    msgbase::UpdatePass(options, conference, run);
    files.Close(conference.pointer);
    files.Close(conference.work);
  }
  state.SetBytesProcessed(state.iterations() * records * 158);
  std::filesystem::remove_all(board);
}
BENCHMARK(BM_UpdatePass)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
