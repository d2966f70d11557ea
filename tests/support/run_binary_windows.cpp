// Runs a binary on Windows: a raw command line (the program's path, then the arguments joined
// with blanks, as a DOS command tail), standard output and error into files, and the exit
// code. Breaks and file-size limits are POSIX notions; a test that asks for one is an error.
#include <windows.h>

#include <stdexcept>
#include <string>

#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace testing_support {

namespace {

// A file the child inherits as one of its standard handles.
HANDLE InheritableFile(const std::string& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE handle = ::CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    throw std::runtime_error("cannot open " + path);
  }
  return handle;
}

}  // namespace

BinaryRun RunBinary(const std::string& path, const std::vector<std::string>& arguments,
                    const BinaryRunOptions& options) {
  if (options.breakPending || options.fileSizeLimit >= 0) {
    throw std::invalid_argument("breaks and file-size limits are not available on Windows");
  }
  TempDir capture;
  std::string outPath = (capture / "stdout").string();
  std::string errPath = (capture / "stderr").string();
  std::string commandLine = "\"" + path + "\"";
  for (const std::string& argument : arguments) {
    commandLine += " " + argument;
  }

  HANDLE in = InheritableFile("NUL", GENERIC_READ, OPEN_EXISTING);
  HANDLE out = InheritableFile(outPath, GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err = InheritableFile(errPath, GENERIC_WRITE, CREATE_ALWAYS);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  std::string directory = options.workingDirectory.string();
  // Under Wine a process now and then fails to start while others start and end around it:
  // the start is tried again, a few times, before the test is failed for it.
  BOOL started = FALSE;
  DWORD error = 0;
  for (int tries = 0; started == 0 && tries < 5; ++tries) {
    if (tries > 0) {
      ::Sleep(200);
    }
    started = ::CreateProcessA(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                               directory.empty() ? nullptr : directory.c_str(), &startup, &process);
    error = started == 0 ? ::GetLastError() : 0;
  }
  ::CloseHandle(in);
  ::CloseHandle(out);
  ::CloseHandle(err);
  if (started == 0) {
    throw std::runtime_error("cannot start " + path + " (error " + std::to_string(error) +
                             ", 5 tries)");
  }
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(process.hProcess, &code);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);

  BinaryRun run;
  run.status = static_cast<int>(code);
  run.standardOutput = ReadFile(outPath);
  run.console = ReadFile(errPath);
  return run;
}

}  // namespace testing_support
