// What the host layer translates on every host: Windows error codes into DOS error numbers,
// and a raw command line into its command tail.
#include <gtest/gtest.h>

#include "host/dos_errors.h"
#include "host/program_arguments.h"

namespace host {
namespace {

TEST(DosErrorTest, MapsWindowsErrorsOntoDosNumbers) {
  struct Case {
    std::uint32_t error;
    Transfer transfer;
    DosError expected;
  };
  const Case cases[] = {
      {0, Transfer::kNone, 0},         {2, Transfer::kNone, 2},        // file not found
      {3, Transfer::kNone, 3},         {123, Transfer::kNone, 3},      // invalid name
      {206, Transfer::kNone, 3},       {4, Transfer::kNone, 4},        // name too long
      {5, Transfer::kNone, 5},         {32, Transfer::kNone, 5},       // sharing violation
      {33, Transfer::kNone, 5},        {183, Transfer::kNone, 5},      // already exists
      {80, Transfer::kNone, 5},        {6, Transfer::kNone, 6},        // file exists
      {112, Transfer::kWriting, 101},  {39, Transfer::kWriting, 101},  // disk full
      {112, Transfer::kNone, 162},     {19, Transfer::kNone, 150},     // write-protected
      {21, Transfer::kNone, 152},      {23, Transfer::kReading, 154},  // not ready, CRC
      {29, Transfer::kWriting, 160},   {30, Transfer::kReading, 161},  // write, read fault
      {31, Transfer::kNone, 162},      {1, Transfer::kNone, 162},      // general failure
      {1117, Transfer::kReading, 162},                                 // I/O device error
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(DosErrorFromWindows(c.error, c.transfer), c.expected);
  }
}

TEST(CommandTailTest, DropsTheProgramNameAndKeepsTheRestAsItIs) {
  const std::pair<const char*, const char*> cases[] = {
      {"zapmark /D:C:\\MIRETH /C:12", " /D:C:\\MIRETH /C:12"},
      {"\"C:\\Program Files\\zapmark.exe\" /C:1  /M:\"x y\"", " /C:1  /M:\"x y\""},
      {"C:\\BBS\\ZAPMARK.EXE\t/F:P", "\t/F:P"},
      {"zapmark", ""},
      {"\"unclosed quote /C:1", ""},
      {"", ""},
  };
  for (const auto& [commandLine, tail] : cases) {
    SCOPED_TRACE(commandLine);
    EXPECT_EQ(CommandTail(commandLine), tail);
  }
}

}  // namespace
}  // namespace host
