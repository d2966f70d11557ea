// The command line of zapmark-list: options first, then the board's main directory and the
// conference.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lister {

// Exit statuses, as Unix tools give them.
inline constexpr int kListed = 0;
inline constexpr int kDataProblem = 1;  // a file missing or unreadable, or data that is not sound
inline constexpr int kBadUsage = 2;

struct ListOptions {
  std::string mainDirectory;
  std::int16_t conference = 0;
  bool changed = false;          // compare the pointer file with the backup
  bool check = false;            // tell what would make the next run fail or surprise
  bool everyConference = false;  // no conference given: every one in MWORK
  bool csv = false;              // CSV for scripts instead of the aligned table
  bool json = false;             // one JSON object a conference, for monitoring
  // --preview, --check: whatever a batch file should not run unseen (a lenient reading, an
  // ignored parameter, a note) makes the status non-zero
  bool strict = false;
  std::optional<std::int32_t> message;  // only the records that carry this number
};

enum class ListRequest { kList, kPreview, kHelp, kVersion, kRefused };

struct ListArguments {
  ListRequest request = ListRequest::kRefused;
  ListOptions options;
  std::vector<std::string> zapmarkArguments;  // kPreview: zapmark's parameters, as they stand
  std::string problem;                        // what is wrong with the command line, for kRefused
};

// Reads the arguments after the program name. Options come before the operands; "--" ends
// them. Numbers are decimal or "$" and hexadecimal digits, as zapmark reads them. With
// --preview first (after --strict, if given), every later argument is one of zapmark's.
ListArguments ReadListArguments(std::span<const std::string> arguments);

extern const std::string_view kListHelp;
extern const std::string_view kListVersion;

}  // namespace lister
