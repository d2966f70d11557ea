// The wording of counts and DOS errors in zapmark-list's reports.
#include "lister/describe.h"

namespace lister {

// Zero takes the plural ("0 records"), and the plural is a bare "s", so the noun must be one that
// forms it that way.
std::string Counted(std::uint64_t count, const char* noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

std::string DescribeError(host::DosError error) {
  switch (error) {
    case host::kFileNotFound:
      return "file not found";
    case host::kPathNotFound:
      return "path not found";
    case host::kNoFreeHandle:
      return "too many open files";
    case host::kAccessDenied:
      return "access denied (not a regular file, or no permission)";
    case host::kSharingViolation:
      return "in use: another program has it open for writing";
    default:
      // A code with no wording above still reaches the report, as its decimal number.
      return "DOS error " + std::to_string(error);
  }
}

std::string InMwork(std::string_view mainDirectory, std::string_view file) {
#ifdef _WIN32
  constexpr char kSeparator = '\\';
#else
  constexpr char kSeparator = '/';
#endif
  std::string path = std::string(mainDirectory) + kSeparator + "MWORK";
  // With no name the result is the directory itself, without a trailing separator: "/bbs" gives
  // "/bbs/MWORK".
  if (!file.empty()) {
    path += kSeparator;
    path += file;
  }
  return path;
}

}  // namespace lister
