// The reading of zapmark-list's command line, and its help and version texts.
#include "lister/list_options.h"

#include <algorithm>
#include <cctype>

#include "cmdline/switch_line.h"

namespace lister {

// Turns the words after the program name into a ListArguments value, and holds the texts that main
// prints for help and version. ReadListArguments walks the words once with the index `at`, filling
// in options as it goes, and checks combinations and operands after the walk, so a conflict is
// found in whichever order the two options come. IsNumber tests a number's form and has to pass
// before ValueOf converts it. Refusals go through Bad, which carries a single message back.
const std::string_view kListHelp =
    "Usage: zapmark-list [OPTION]... DIRECTORY CONFERENCE\n"
    "  or:  zapmark-list --check DIRECTORY\n"
    "  or:  zapmark-list --csv|--json [--check] DIRECTORY\n"
    "List the message pointer file of a Mireth conference, DIRECTORY/MWORK/Mnnnn.PTR,\n"
    "record by record: the record's index (from 1), its message number and the stored\n"
    "values of its five flags, P private, E echo, D delete, R received, N permanent,\n"
    "then how many records have each flag set (not 0). Nothing is ever written.\n"
    "\n"
    "  -c, --changed      list only what differs between the pointer file and its\n"
    "                     backup (Mnnnn.BKT), field by field: what the last zapmark\n"
    "                     run changed\n"
    "  -m, --message=N    only the records that carry message number N\n"
    "      --check        everything that would make the next zapmark run fail or\n"
    "                     surprise, each with its fix as a command to paste; with no\n"
    "                     CONFERENCE, every conference in DIRECTORY/MWORK; status 0\n"
    "                     only when every run would succeed\n"
    "      --csv          comma-separated values with a header line, for scripts;\n"
    "                     with no CONFERENCE, every conference in DIRECTORY/MWORK,\n"
    "                     each row led by its conference (also with --check)\n"
    "      --json         one JSON object a line for each conference, for\n"
    "                     monitoring: its records and how many have each flag set,\n"
    "                     or (with --check) its problems, notes and status\n"
    "      --preview ZAPMARK-PARAMETERS\n"
    "                     what zapmark would do with these five parameters, changing\n"
    "                     nothing and never waiting: how it reads each switch and\n"
    "                     which parameters it ignores, its refusal, stop or wait, the\n"
    "                     records that would change and how it would end; the exit\n"
    "                     status is zapmark's\n"
    "      --strict       before --preview: a line that zapmark reads leniently or\n"
    "                     in part ends with status 10 where zapmark would end 0 or 6;\n"
    "                     with --check: a note ends it with status 1 as a problem does\n"
    "      --help         show this help and exit\n"
    "      --version      show the version and exit\n"
    "\n"
    "CONFERENCE is 0 to 9999; numbers are decimal or $ and hexadecimal digits. File\n"
    "names are found whatever their letter case, as zapmark finds them.\n"
    "\n"
    "Exit status: 0 listed; 1 a file is missing or unreadable, ends in a partial record,\n"
    "no record carries message N, or (with --changed) the two files differ in their\n"
    "number of records or outside the flag fields; (with --check) a run would not\n"
    "succeed; 2 bad usage.\n";

// The literals are joined while compiling, so ZAPMARK_VERSION has to expand to a string literal.
const std::string_view kListVersion = "zapmark-list " ZAPMARK_VERSION "\n";

namespace {

// Decimal digits, or "$" and hexadecimal digits, with an optional leading "-".
bool IsNumber(std::string_view text) {
  // The sign goes before the "$" is looked for, so "-$1F" is a number and "$-1F" is not. A lone
  // "-" or "$" leaves nothing behind and fails the test for emptiness below.
  if (!text.empty() && text.front() == '-') {
    text.remove_prefix(1);
  }
  bool hex = !text.empty() && text.front() == '$';
  if (hex) {
    text.remove_prefix(1);
  }
  return !text.empty() && std::all_of(text.begin(), text.end(), [hex](char c) {
    // The character functions take no negative values, which a plain char above 127 can have.
    auto u = static_cast<unsigned char>(c);
    return hex ? std::isxdigit(u) != 0 : std::isdigit(u) != 0;
  });
}

// The number's value, or nothing when it does not fit in 32 bits.
std::optional<std::int32_t> ValueOf(std::string_view text) {
  std::int32_t value = cmdline::ParseNumber(text);
  // ParseNumber gives 0 for a number too large as well as for a real zero, so the text decides:
  // "$000" holds only signs and zeros and is 0, while "4294967296" has other digits and yields
  // nothing. Empty text would pass as zero here, which is why callers ask IsNumber first.
  bool zero = text.find_first_not_of("-$0") == std::string_view::npos;
  if (value == 0 && !zero) {
    return std::nullopt;
  }
  return value;
}

// The request keeps its default, kRefused, and options read so far are dropped.
ListArguments Bad(std::string problem) {
  ListArguments result;
  result.problem = std::move(problem);
  return result;
}

}  // namespace

// Returns early for a preview, help or version, before the checks on combinations. Otherwise the
// request becomes kList only once the operands have been accepted.
ListArguments ReadListArguments(std::span<const std::string> arguments) {
  ListArguments result;
  std::size_t at = 0;
  // Taken here so that --preview may still follow it; further along the line, the loop reads
  // --strict.
  if (!arguments.empty() && arguments.front() == "--strict") {
    result.options.strict = true;
    at = 1;
  }
  // Looked for only in this place: after another option, such as --csv, the loop refuses --preview
  // as unknown.
  if (at < arguments.size() && arguments[at] == "--preview") {
    result.request = ListRequest::kPreview;
    result.zapmarkArguments.assign(arguments.begin() + static_cast<std::ptrdiff_t>(at) + 1,
                                   arguments.end());
    return result;
  }
  for (; at < arguments.size(); ++at) {
    const std::string& argument = arguments[at];
    if (argument == "--") {
      // Steps past the "--" itself, so that the next word is an operand even if it starts with
      // "-".
      ++at;
      break;
    }
    // An empty word, a lone "-" and a negative number count as operands too. Options after this
    // point are not read: "DIR 5 --csv" has three operands and is refused.
    if (argument.size() < 2 || argument.front() != '-' || IsNumber(argument)) {
      break;  // the first operand
    }
    std::string_view value;
    bool hasValue = false;
    std::string name = argument;
    // Only long options are split at "=": "--message=5" gives the name "--message" and the value
    // "5", while "-m=5" stays whole and is unknown.
    if (std::size_t equals = argument.find('=');
        argument.starts_with("--") && equals != std::string::npos) {
      name = argument.substr(0, equals);
      // A view into the caller's string, not into `name`, so it stays valid for the rest of this
      // pass.
      value = std::string_view(argument).substr(equals + 1);
      hasValue = true;
    }
    if (name == "--help") {
      result.request = ListRequest::kHelp;
      return result;
    }
    if (name == "--version") {
      result.request = ListRequest::kVersion;
      return result;
    }
    if ((name == "-c" || name == "--changed") && !hasValue) {
      result.options.changed = true;
    } else if (name == "--check" && !hasValue) {
      result.options.check = true;
    } else if (name == "--strict" && !hasValue) {
      result.options.strict = true;
    } else if (name == "--csv" && !hasValue) {
      result.options.csv = true;
    } else if (name == "--json" && !hasValue) {
      result.options.json = true;
    } else if (name == "-m" || name == "--message") {
      if (!hasValue) {
        if (at + 1 == arguments.size()) {
          return Bad("option '" + name + "' needs a message number");
        }
        // The next word is taken whatever it looks like, so "-m -5" asks for message -5; moving
        // `at` keeps the loop from reading it again.
        value = arguments[++at];
      }
      std::optional<std::int32_t> number = IsNumber(value) ? ValueOf(value) : std::nullopt;
      if (!number) {
        return Bad("'" + std::string(value) + "' is not a message number");
      }
      // When the option is repeated, the last number counts.
      result.options.message = number;
    } else {
      return Bad("unknown option '" + argument + "'");
    }
  }
  // `at` is at most the number of arguments, so with no operands this is an empty span.
  std::span<const std::string> operands = arguments.subspan(at);
  if (result.options.csv && result.options.json) {
    return Bad("options '--csv' and '--json' do not go together");
  }
  if (result.options.json && result.options.changed) {
    return Bad("option '--json' goes with a listing or --check, not with --changed");
  }
  if (result.options.strict && !result.options.check) {
    return Bad("option '--strict' goes with --check or --preview");
  }
  // One operand with --check passes on to the next branch, so --message is not refused there.
  if (operands.size() == 1 && !result.options.check &&
      (result.options.csv || result.options.json)) {
    if (result.options.changed || result.options.message) {
      return Bad("every conference is listed whole: --changed and --message need a conference");
    }
    result.options.mainDirectory = operands[0];
    result.options.everyConference = true;
    result.request = ListRequest::kList;
    return result;
  }
  if (result.options.check && operands.size() == 1) {
    result.options.mainDirectory = operands[0];
    result.options.everyConference = true;
    result.request = ListRequest::kList;
    return result;
  }
  if (operands.size() != 2) {
    return Bad(operands.size() < 2 ? "a directory and a conference are needed"
                                   : "too many operands");
  }
  const std::string& conference = operands[1];
  // Text that is no number and a value beyond 32 bits both become -1, so one range test refuses
  // them: "$270F" is 9999 and passes, "$2710" is 10000 and does not.
  std::int32_t number = IsNumber(conference) ? ValueOf(conference).value_or(-1) : -1;
  if (number < 0 || number > 9999) {
    return Bad("'" + conference + "' is not a conference number (0 to 9999)");
  }
  result.options.mainDirectory = operands[0];
  // The range test above makes this narrowing lossless.
  result.options.conference = static_cast<std::int16_t>(number);
  result.request = ListRequest::kList;
  return result;
}

}  // namespace lister
