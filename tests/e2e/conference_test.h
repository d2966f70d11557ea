// The fixture of the end-to-end conference tests: one conference in a test directory of its
// own, which the binary runs in.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/message_base.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace testing_support {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// The five switches for conference 12 (by default) of the board "bbs".
inline std::vector<std::string> Switches(const std::string& flag, int status, long message = 0,
                                         int conference = 12) {
  return {"/D:bbs", "/C:" + std::to_string(conference), "/M:" + std::to_string(message),
          "/F:" + flag, "/S:" + std::to_string(status)};
}

class ConferenceTest : public ::testing::Test {
 protected:
  BinaryRun Zap(const std::vector<std::string>& arguments, long fileSizeLimit = -1) {
    return RunZapmarkBinary(arguments,
                            {.workingDirectory = dir_.path(), .fileSizeLimit = fileSizeLimit});
  }
  fs::path File(const std::string& name) const { return board_.mwork / name; }
  std::string Read(const std::string& name) const { return ReadFile(File(name)); }
  // A new file each time: fusefat cannot grow a file that was cut back, so a file written
  // over in place there would not hold the bytes.
  void Put(const std::string& name, const std::string& bytes) {
    fs::remove(File(name));
    WriteFile(File(name), bytes);
  }
  Names Files() const { return ListDirectory(board_.mwork); }

  static std::string Stop(const std::string& number, const std::string& location) {
    return "Runtime error " + number + " at " + location + ".\r\n";
  }

  TempDir dir_;
  Board board_{dir_.path()};
};

}  // namespace testing_support
