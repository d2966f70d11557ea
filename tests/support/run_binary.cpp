// What running a binary means on every host; RunBinary itself is in run_binary_posix.cpp and
// run_binary_windows.cpp.
#include "support/run_binary.h"

namespace testing_support {

std::string ZapmarkBinaryPath() {
  return ZAPMARK_BINARY;
}

std::string ZapmarkListBinaryPath() {
  return ZAPMARK_LIST_BINARY;
}

BinaryRun RunZapmarkBinary(const std::vector<std::string>& arguments,
                           const BinaryRunOptions& options) {
  return RunBinary(ZapmarkBinaryPath(), arguments, options);
}

}  // namespace testing_support
