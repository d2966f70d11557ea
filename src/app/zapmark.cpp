// One run of zapmark, from the banner to the closing lines.
#include "app/zapmark.h"

#include "cmdline/run_options.h"
#include "msgbase/open_files.h"
#include "msgbase/report.h"
#include "msgbase/rotation.h"
#include "msgbase/update_pass.h"
#include "runtime/run.h"

namespace app {

void RunZapmark(std::span<const std::string> arguments, host::Terminal& terminal,
                host::FileSystem& files, host::Clock& clock) {
  runtime::Run run(terminal, files, clock);
  runtime::Console& console = run.console();

  // 1-2. The break key belongs to the run until it ends. There is no display mode to set.
  terminal.TakeOverBreak();

  // 3. The banner, shown on every run.
  console.WriteLine();
  console.WriteLine("ZAPMARK - Mireth Message Flag Toggle Utility");
  console.WriteLine("Version " ZAPMARK_VERSION);

  // 4-7. The phases; each one may end the run itself.
  cmdline::RunOptions options = cmdline::ReadRunOptions(arguments, run);
  msgbase::ConferenceFiles conference = msgbase::OpenConferenceFiles(options, run);
  // The pass is made again when another program changed the pointer file or had it open to
  // write into it just as the rotation replaced it.
  do {
    msgbase::UpdatePass(options, conference, run);
  } while (msgbase::RotateFiles(conference, run) == msgbase::Rotation::kPassAgain);
  msgbase::CompletionReport(options, console);

  // 8-9. The closing lines, and the run exit status: 0, or 6 after the backup warning.
  console.BellLine();
  console.WriteLine("Thank you for using ZAPMARK.");
  console.WriteLine();
  run.EndNormally();
}

}  // namespace app
