// ## The host's own flushes, seen in the system calls of real runs (recorded by strace): the
// ## work file's data reaches the disk before the work file takes the pointer name, nothing is
// ## written into it after that flush, and the directory is flushed after the name is taken,
// ## before the run ends. A power loss after a run that skipped either could leave a pointer
// ## file of garbage, or the old name back.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/message_base.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

constexpr const char* kStrace = "/usr/bin/strace";
// The calls that open, write, flush and name files.
constexpr const char* kTraced =
    "trace=open,openat,close,write,pwrite64,writev,pwritev,pwritev2,ftruncate,fallocate,ioctl,"
    "copy_file_range,fsync,fdatasync,rename,renameat,renameat2,linkat";

// One recorded call: its name, its arguments as strace prints them, its result.
struct Call {
  std::string name;
  std::string arguments;
  long result = -1;
};

std::vector<Call> ReadCalls(const fs::path& log) {
  static const std::regex line(R"(^([a-z0-9_]+)\((.*)\)\s+=\s+(-?[0-9]+).*$)");
  std::vector<Call> calls;
  std::ifstream in(log);
  std::string text;
  while (std::getline(in, text)) {
    std::smatch match;
    if (std::regex_match(text, match, line)) {
      calls.push_back({match[1], match[2], std::stol(match[3])});
    }
  }
  return calls;
}

// The first argument, a descriptor; -1 where it is none (AT_FDCWD).
long FirstDescriptor(const std::string& arguments) {
  std::size_t comma = arguments.find(',');
  std::string first = arguments.substr(0, comma);
  return first.find_first_not_of("0123456789") == std::string::npos && !first.empty()
             ? std::stol(first)
             : -1;
}

std::vector<std::string> QuotedNames(const std::string& arguments) {
  static const std::regex quoted("\"([^\"]*)\"");
  std::vector<std::string> names;
  for (auto it = std::sregex_iterator(arguments.begin(), arguments.end(), quoted);
       it != std::sregex_iterator(); ++it) {
    names.push_back((*it)[1]);
  }
  return names;
}

// What the calls show of the flushes; empty when they are as they must be, else what is wrong.
std::string FlushFault(const std::vector<Call>& calls) {
  long work = -1;            // the work file's descriptor, while it is open
  bool workFlushed = false;  // flushed since its last write
  long directory = -1;       // the directory the work file took the pointer name in
  bool directoryFlushed = false;
  bool published = false;
  for (const Call& call : calls) {
    const long fd = FirstDescriptor(call.arguments);
    const std::vector<std::string> names = QuotedNames(call.arguments);
    const bool flush = call.name == "fsync" || call.name == "fdatasync";
    if (!published && (call.name == "openat" || call.name == "open") && call.result >= 0 &&
        !names.empty() && fs::path(names.front()).filename() == "M0012.TGL" &&
        call.arguments.find("O_CREAT") != std::string::npos) {
      work = call.result;
      workFlushed = false;
    } else if (work >= 0 && fd == work && call.name == "close") {
      work = -1;
    } else if (work >= 0 && fd == work && !published &&
               (call.name == "write" || call.name == "pwrite64" || call.name == "writev" ||
                call.name == "pwritev" || call.name == "pwritev2" || call.name == "ftruncate" ||
                call.name == "fallocate" || call.name == "ioctl" ||
                call.name == "copy_file_range")) {
      workFlushed = false;
    } else if (work >= 0 && fd == work && flush && call.result == 0) {
      workFlushed = true;
    } else if (!published &&
               (call.name == "renameat2" || call.name == "renameat" || call.name == "linkat" ||
                call.name == "rename") &&
               call.result == 0 && names.size() == 2 && names[0] == "M0012.TGL" &&
               names[1] == "M0012.PTR") {
      if (!workFlushed) {
        return "the work file took the pointer name with data not flushed (" + call.name + ")";
      }
      published = true;
      directory = fd;
    } else if (published && directory >= 0 && fd == directory && flush && call.result == 0) {
      directoryFlushed = true;
    }
  }
  if (!published) {
    return "the work file never took the pointer name";
  }
  return directoryFlushed ? "" : "the directory was not flushed after the work file took the name";
}

// ## A first run (no backup yet) and a run after it, each recorded whole: the flushes stand
// ## where they must. The check itself is tried on calls that lack each flush.
TEST(FlushOrderTest, TheWorkFileIsFlushedBeforeItTakesTheNameAndTheDirectoryAfter) {
  if (::access(kStrace, X_OK) != 0) {
    if (std::getenv("CI") != nullptr || std::getenv("ZAPMARK_REQUIRE_MATRIX") != nullptr) {
      FAIL() << "strace is needed to record a run's calls (CI must run it)";
    }
    GTEST_SKIP() << "skipped: no strace";
  }
  TempDir dir;
  Board board(dir.path());
  const std::string records = MakeRecords({1, 2, 3, 4});
  WriteFile(board.mwork / "M0012.PTR", records);
  for (int status : {6, 0}) {
    SCOPED_TRACE(status == 6 ? "the first run" : "a run with a backup");
    fs::path log = dir / ("calls." + std::to_string(status));
    BinaryRun run =
        RunBinary(kStrace,
                  {"-qq", "-o", log.string(), "-e", kTraced, ZapmarkBinaryPath(),
                   "/D:" + board.directory.string(), "/C:12", "/M:0", "/F:P", "/S:1"},
                  // A sanitizer build's leak check cannot run under a tracer.
                  {.environment = {{"ASAN_OPTIONS", "detect_leaks=0"}}, .timeLimitSeconds = 60});
    ASSERT_EQ(run.status, status) << run.console;
    std::vector<Call> calls = ReadCalls(log);
    ASSERT_FALSE(calls.empty()) << "strace recorded nothing";
    EXPECT_EQ(FlushFault(calls), "");

    // The same calls without the work file's flush, and without the directory's, are caught.
    auto without = [&](bool directory) {
      std::vector<Call> fewer;
      bool published = false;
      for (const Call& call : calls) {
        bool flush = call.name == "fsync" || call.name == "fdatasync";
        published = published || (call.arguments.find("\"M0012.TGL\"") != std::string::npos &&
                                  call.arguments.find("\"M0012.PTR\"") != std::string::npos);
        if (!(flush && published == directory)) {
          fewer.push_back(call);
        }
      }
      return fewer;
    };
    EXPECT_NE(FlushFault(without(false)), "");
    EXPECT_NE(FlushFault(without(true)), "");
  }
  std::string expected = records;
  for (std::size_t i = 0; i < 4; ++i) {
    SetField16(expected, i, kPrivate, 1);
  }
  EXPECT_EQ(ReadFile(board.mwork / "M0012.PTR"), expected);
}

}  // namespace
