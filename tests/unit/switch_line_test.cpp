/*
 * Follows a command line from arguments to numbers. SplitParameters cuts the arguments into
 * parameters, BuildSwitchLine joins these into one upper-case line with an @ before, between and
 * after them, ExtractSwitchValue takes out the text behind a key, and ParseNumber converts such a
 * text. ReadingOfNumber tells a real zero from a text that could not be read. The @ is what the
 * middle steps share: it closes one value and opens the next switch.
 */
#include "cmdline/switch_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cmdline {
namespace {

// An expected 0 stands both for a text that spells zero and for one that is refused.
struct NumberCase {
  const char* text;
  std::int32_t expected;
};

// ParseNumber converts the whole text or gives 0: no partial results, no wrapping.
TEST(ParseNumberTest, ConvertsTheWholePatternOrGivesZero) {
  // A sign goes before the $, never after it; leading blanks pass, but a tab or a trailing blank
  // does not. Hexadecimal fills all 32 bits, so $FFFFFFFF is -1, and negating $80000000 gives the
  // same value again. Decimal digits are limited to 2147483647 before the sign counts, so
  // -2147483648 gives 0. Leading zeros do not count towards the size.
  const NumberCase cases[] = {
      {"7", 7},
      {"+7", 7},
      {"007", 7},
      {"$7", 7},
      {"$1F", 31},
      {"$1f", 31},
      {"+$10", 16},
      {"-$10", -16},
      {"-12", -12},
      {"  42", 42},
      {"$FFFFFFFF", -1},
      {"$80000000", -2147483648},
      {"$7FFFFFFF", 2147483647},
      {"-$80000000", -2147483648},
      {"$100000000", 0},
      {"$000000001", 1},
      {"$0000000000000000FF", 255},
      {"2147483647", 2147483647},
      {"0002147483647", 2147483647},
      {"2147483648", 0},
      {"-2147483648", 0},
      {"99999999999", 0},
      {"0", 0},
      {"12X", 0},
      {"1.5", 0},
      {"$G", 0},
      {"$+10", 0},
      {"/5", 0},
      {"+", 0},
      {"-", 0},
      {"$", 0},
      {"+-5", 0},
      {"--5", 0},
      {"", 0},
      {"   ", 0},
      {"7 ", 0},
      {"1 2", 0},
      {"\t7", 0},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseNumber(c.text), c.expected);
  }
}

struct ExtractCase {
  const char* line;
  const char* key;
  const char* expected;
};

// A value runs from the first occurrence of its key to the next "@"; an unclosed one is lost.
TEST(ExtractSwitchValueTest, TakesTheLeftmostClosedValue) {
  // The keys include the leading @, so in "@X/C:5@/C:6@" the /C: inside the first parameter is
  // passed over and the answer is 6. A missing key, an empty value and an unclosed value all give
  // an empty result.
  const ExtractCase cases[] = {
      {"@/D:C:\\BBS@/C:12@", "@/D:", "C:\\BBS"},
      {"@/D:C:\\BBS@/C:12@", "@/C:", "12"},
      {"@/D:C:\\BBS@/C:12@", "@/M:", ""},
      {"@/M:3@/M:9@", "@/M:", "3"},
      {"@/M:@/S:1@", "@/M:", ""},
      {"@/D:C:\\BBS@/M:4@/C:1@", "@/M:", "4"},
      {"@/F:PRIVATE@", "@/F:", "PRIVATE"},
      {"@/D:C:\\BBS", "@/D:", ""},
      {"@X/C:5@/C:6@", "@/C:", "6"},
      {"", "@/C:", ""},
  };
  for (const ExtractCase& c : cases) {
    SCOPED_TRACE(std::string(c.line) + " " + c.key);
    EXPECT_EQ(ExtractSwitchValue(c.line, c.key, "@"), c.expected);
  }
}

TEST(BuildSwitchLineTest, UpperCasesLettersAndTurnsLeadingMinusIntoSlash) {
  // Only a minus at the start of a parameter changes: the ones in my-bbs and in the value -5 stay.
  std::vector<std::string> parameters = {"-d:c:\\my-bbs", "/c:12", "-M:-5", "/f:p", "/s:1"};
  EXPECT_EQ(BuildSwitchLine(parameters), "@/D:C:\\MY-BBS@/C:12@/M:-5@/F:P@/S:1@");
}

TEST(BuildSwitchLineTest, AMinusAfterAnAtInsideAParameterStartsASwitch) {
  std::vector<std::string> parameters = {"/d:x@-m:4", "a", "b", "c", "d"};
  EXPECT_EQ(BuildSwitchLine(parameters), "@/D:X@/M:4@A@B@C@D@");
}

TEST(BuildSwitchLineTest, LeavesBytesAboveTheAsciiLettersAlone) {
  // The { is the byte right after z, so it checks the upper end of the range of letters that
  // change.
  std::vector<std::string> parameters = {"/d:\xe4\xc4z{", "1", "2", "3", "4"};
  EXPECT_EQ(BuildSwitchLine(parameters), "@/D:\xe4\xc4Z{@1@2@3@4@");
}

TEST(BuildSwitchLineTest, KeepsTheFirst255Characters) {
  // "@/M:1@" takes 6 characters, which leaves room for 249 of the 300 X's. The closing @ of that
  // parameter and everything after it are cut, so /C:1 is gone while /M:1 is still closed and
  // readable.
  std::vector<std::string> parameters = {"/M:1", std::string(300, 'x'), "/C:1", "/F:P", "/S:1"};
  std::string line = BuildSwitchLine(parameters);
  EXPECT_EQ(line.size(), 255U);
  EXPECT_EQ(line, "@/M:1@" + std::string(249, 'X'));
  EXPECT_EQ(ExtractSwitchValue(line, kConferenceKey, kTerminator), "");
  EXPECT_EQ(ExtractSwitchValue(line, kMessageKey, kTerminator), "1");
}

struct SplitCase {
  std::vector<std::string> arguments;
  std::vector<std::string> expected;
};

// The arguments are read as one DOS command tail: split at every control character or blank.
TEST(SplitParametersTest, SplitsLikeADosCommandTail) {
  // Quotes have no special meaning, and empty pieces vanish. The last row matters where char is
  // signed: 0xFF is then negative, and a plain comparison with the blank would take it for a
  // control character.
  const SplitCase cases[] = {
      {{}, {}},
      {{"/D:a", "/C:1"}, {"/D:a", "/C:1"}},
      {{"/D:my dir"}, {"/D:my", "dir"}},
      {{"\"/D:my dir\""}, {"\"/D:my", "dir\""}},
      {{"", "/C:1", ""}, {"/C:1"}},
      {{"  /C:1\t\x01/M:2\x1f"}, {"/C:1", "/M:2"}},
      {{"\xff/C:1"}, {"\xff/C:1"}},
  };
  for (const SplitCase& c : cases) {
    EXPECT_EQ(SplitParameters(c.arguments), c.expected);
  }
}

// ## How a value reads: as the number it spells, or as 0 for one of three reasons, which a
// ## preview names. ParseNumber gives 0 for every text that is not read as a number.
TEST(ReadingOfNumberTest, TellsWhyAValueReadsAsZero) {
  struct Case {
    std::string_view text;
    NumberReading reading;
  };
  // "0" reads as a number although its value is 0, and $FFFFFFFF does too, since it fits in 32
  // bits. One digit more, as in $100000000, is too large.
  const Case cases[] = {
      {"", NumberReading::kEmpty},
      {"4", NumberReading::kNumber},
      {"-5", NumberReading::kNumber},
      {"+7", NumberReading::kNumber},
      {"$1F", NumberReading::kNumber},
      {"$FFFFFFFF", NumberReading::kNumber},
      {"0", NumberReading::kNumber},
      {"2147483647", NumberReading::kNumber},
      {"4X", NumberReading::kNotANumber},
      {"ON", NumberReading::kNotANumber},
      {"1.5", NumberReading::kNotANumber},
      {"$", NumberReading::kNotANumber},
      {"-", NumberReading::kNotANumber},
      {"$G", NumberReading::kNotANumber},
      {"2147483648", NumberReading::kTooLarge},
      {"12345678901", NumberReading::kTooLarge},
      {"$100000000", NumberReading::kTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(ReadingOfNumber(c.text), c.reading);
    // Ties the two functions together: whatever is not read as a number must also convert to 0.
    if (c.reading != NumberReading::kNumber) {
      EXPECT_EQ(ParseNumber(c.text), 0);
    }
  }
}

}  // namespace
}  // namespace cmdline
