// After a watched run was ended, the files decide whether its change is in place: the pointer
// name leading to the file that held the new records, whatever the run last said. Each state
// a kill can leave around the publish, with the files afterwards.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cmdline/run_options.h"
#include "host/posix/files.h"
#include "msgbase/open_files.h"
#include "runtime/run.h"
#include "support/fake_terminal.h"
#include "support/manual_clock.h"
#include "support/message_base.h"
#include "support/temp_dir.h"

namespace {

using namespace testing_support;
using Names = std::vector<std::string>;
namespace fs = std::filesystem;

host::FileIdentity IdentityOf(const fs::path& file) {
  struct stat status {};
  EXPECT_EQ(::stat(file.c_str(), &status), 0) << file;
  return {.device = static_cast<std::uint64_t>(status.st_dev),
          .index = static_cast<std::uint64_t>(status.st_ino)};
}

struct Killed {
  const char* name;
  // The files as the kill left them: "old" and "new" records, the "previous" backup.
  std::vector<std::pair<std::string, std::string>> files;
  // The name that held the new records when the run told of its publish; none where it was
  // killed before it got so far.
  const char* newRecordsUnder;
  msgbase::Tidied tidied;
  std::vector<std::pair<std::string, std::string>> after;
};

const Killed kKilled[] = {
    {"before the publish, the previous backup set aside",
     {{"M0012.PTR", "old"}, {"M0012.TGL", "new"}, {"M0012.OBK", "previous"}},
     "M0012.TGL",
     msgbase::Tidied::kUnchanged,
     {{"M0012.BKT", "previous"}, {"M0012.PTR", "old"}}},
    {"before it told which file holds the new records",
     {{"M0012.PTR", "old"}, {"M0012.TGL", "new"}, {"M0012.OBK", "previous"}},
     nullptr,
     msgbase::Tidied::kUnchanged,
     {{"M0012.BKT", "previous"}, {"M0012.PTR", "old"}}},
    // Killed between the publishing rename and telling of it: the run's word was "not yet".
    {"just after the publish",
     {{"M0012.PTR", "new"}, {"M0012.BKT", "old"}, {"M0012.OBK", "previous"}},
     "M0012.PTR",
     msgbase::Tidied::kPublished,
     {{"M0012.BKT", "old"}, {"M0012.PTR", "new"}}},
    // Killed after the old records took the name back, before telling of it: its word was
    // "published".
    {"just after the name was given back",
     {{"M0012.PTR", "old"}, {"M0012.TGL", "new"}, {"M0012.OBK", "previous"}},
     "M0012.TGL",
     msgbase::Tidied::kUnchanged,
     {{"M0012.BKT", "previous"}, {"M0012.PTR", "old"}}},
};

class TidyAfterUnfinishedRunTest : public ::testing::TestWithParam<Killed> {};

TEST_P(TidyAfterUnfinishedRunTest, TheFilesSayWhetherTheChangeIsInPlace) {
  const Killed& killed = GetParam();
  SCOPED_TRACE(killed.name);
  TempDir dir;
  Board board(dir.path());
  const std::string records[] = {MakeRecords({1, 2}), MakeRecords({1, 2, 3}), MakeRecords({4})};
  auto content = [&](const std::string& which) {
    return which == "old" ? records[0] : which == "new" ? records[1] : records[2];
  };
  for (const auto& [name, which] : killed.files) {
    WriteFile(board.mwork / name, content(which));
  }
  std::optional<host::FileIdentity> newRecords;
  if (killed.newRecordsUnder != nullptr) {
    newRecords = IdentityOf(board.mwork / killed.newRecordsUnder);
  }
  // The publishing rename, if the kill came after it, is made after the identity was told.
  host::PosixFileSystem files;
  ManualClock clock;
  FakeTerminal terminal;
  runtime::Run run(terminal, files, clock);
  const std::vector<std::string> line = {"/D:" + board.directory.string(), "/C:12", "/M:0", "/F:P",
                                         "/S:1"};
  cmdline::RunOptions options = cmdline::ReadRunOptions(line, run);
  terminal.console.clear();

  EXPECT_EQ(msgbase::TidyAfterUnfinishedRun(options, run, newRecords), killed.tidied);

  std::vector<std::pair<std::string, std::string>> after;
  for (const std::string& name : ListDirectory(board.mwork)) {
    std::string bytes = ReadFile(board.mwork / name);
    after.emplace_back(name, bytes == records[0]   ? "old"
                             : bytes == records[1] ? "new"
                             : bytes == records[2] ? "previous"
                                                   : "other");
  }
  EXPECT_EQ(after, killed.after);
  EXPECT_EQ(terminal.console, "") << "the tidying writes nothing";
}

INSTANTIATE_TEST_SUITE_P(EveryKill, TidyAfterUnfinishedRunTest, ::testing::ValuesIn(kKilled),
                         [](const ::testing::TestParamInfo<Killed>& param) {
                           std::string name;
                           for (const char* c = param.param.name; *c != '\0'; ++c) {
                             if (std::isalnum(static_cast<unsigned char>(*c)) != 0) {
                               name += *c;
                             }
                           }
                           return name;
                         });

}  // namespace
