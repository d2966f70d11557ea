// One run of zapmark, from the banner to the closing lines.
#include "app/zapmark.h"

#include <optional>

#include "cmdline/run_options.h"
#include "host/files.h"
#include "msgbase/conference_lock.h"
#include "msgbase/open_files.h"
#include "msgbase/pointer_record.h"
#include "msgbase/report.h"
#include "msgbase/update_transaction.h"
#include "runtime/run.h"

namespace app {
namespace {

// How long the tidying after an unfinished run may take besides its wait for the conference.
constexpr std::int64_t kTidyMilliseconds = 3'000;

// 7-9. The completion report, the closing lines, and the run exit status: 0, or 6 after the
// backup warning.
[[noreturn]] void FinishRun(const cmdline::RunOptions& options, runtime::Run& run) {
  msgbase::CompletionReport(options, run.console());
  run.EndNormally();
}

// Whose rights the run acts with, decided once, before it opens anything of the board's. A run
// with root's rights in a board's tree takes the board's rights here, for good, and is watched
// from here on by the process that stays root, which the board cannot signal: it ends the run
// once its wait budget and its pass are spent (the conference in use, nothing changed; or, once
// the new records held the pointer name, the report with status 6), and writes the report of a
// run that handed over. A run that stays root (root's own directories) or has no root rights
// goes on as it is. The watcher's ends, like every other, unwind to the top of the run in the
// watching process.
void StopBeingRoot(const cmdline::RunOptions& options, runtime::Run& run) {
  host::FileSystem& files = run.files();
  host::RootRights* root = files.Can().root;
  if (root == nullptr) {
    return;
  }
  msgbase::DosPath pointer = msgbase::SplitDosName(msgbase::ConferenceFileName(
      options.mainDirectory, msgbase::BuildConferenceStem(options.conference),
      msgbase::kPointerExtension));
  std::optional<host::Account> board = root->BoardAccount(pointer.directory, pointer.leaf);
  if (!board) {
    return;
  }
  root->StartWatcher({
      .waitMilliseconds = msgbase::kLockWaitMilliseconds,
      .handedOver =
          [&](int status) {
            run.SetExitStatus(static_cast<runtime::ExitStatus>(status));
            FinishRun(options, run);
          },
      .unfinished =
          [&, root, account = *board](bool told, std::optional<host::FileIdentity> newRecords) {
            // Where the new records are is asked of the files, with the board's rights
            // (the run's word may lag a rename behind); what an unfinished run left goes,
            // so that it changed nothing. Where the files cannot be asked, the run's word
            // holds.
            std::optional<int> tidied = root->RunAsBoard(
                account,
                [&] {
                  return static_cast<int>(
                      msgbase::TidyAfterUnfinishedRun(options, run, newRecords));
                },
                msgbase::kTidyWaitMilliseconds + kTidyMilliseconds);
            bool published = tidied == static_cast<int>(msgbase::Tidied::kPublished) ||
                             (tidied != static_cast<int>(msgbase::Tidied::kUnchanged) && told);
            run.console().ActOnBreak();  // the sysop's Ctrl-C, which the run could not act on
            if (!published) {
              msgbase::RefuseConferenceInUse(options, run);
            }
            // The new records hold the pointer name: the run's change is in place,
            // reported with 6, since the run itself did not see its previous backup
            // deleted.
            run.SetExitStatus(runtime::ExitStatus::kBackupNotDeleted);
            FinishRun(options, run);
          },
  });
  // A change of rights that fails leaves the run root: opening the directory then refuses it.
  static_cast<void>(root->Take(*board));
}

// The run's steps, each of which may end the run; the last ends it normally. An end unwinds
// from wherever it comes, also from the watcher's calls above, to the top of the run.
[[noreturn]] void RunSteps(std::span<const std::string> arguments, runtime::Run& run) {
  host::Terminal& terminal = run.terminal();
  host::FileSystem& files = run.files();
  runtime::Console& console = run.console();

  // 1-2. The break key belongs to the run until it ends. There is no display mode to set.
  terminal.TakeOverBreak();

  // 3. The banner, shown on every run.
  console.WriteLine();
  console.WriteLine("ZAPMARK - Mireth Message Flag Toggle Utility");
  console.WriteLine("Version " ZAPMARK_VERSION);

  // 4-7. The phases; each one may end the run itself.
  cmdline::RunOptions options = cmdline::ReadRunOptions(arguments, run);
  // Here the run stops being root, where it is root in a board's tree: from here on it has the
  // board's rights alone, and is watched by the process that stays root.
  StopBeingRoot(options, run);
  msgbase::UpdateTransaction update(options, run);
  update.Begin();
  // The pass is made again when another program changed the pointer file or had it open to
  // write into it just as the commit replaced it.
  do {
    update.Pass();
  } while (update.Commit() == msgbase::Rotation::kPassAgain);
  // The change is for good: a watched run leaves the rest to its watcher.
  if (host::Supervision* watch = files.Can().supervisor) {
    watch->HandOver(static_cast<int>(run.exitStatus()));
  }
  FinishRun(options, run);
}

}  // namespace

int RunZapmark(std::span<const std::string> arguments, host::Terminal& terminal,
               host::FileSystem& files, host::Clock& clock) {
  runtime::Run run(terminal, files, clock);
  return run.Carry([&] { RunSteps(arguments, run); });
}

}  // namespace app
