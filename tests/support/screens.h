// The program's screen texts, written out here so that an end-to-end test compares the
// binary's bytes against the texts themselves, not against the program's own code.
#pragma once

#include <string>

namespace testing_support {

// The main directory as the switch line delivers it, in which the program's messages name it.
inline std::string UpperCase(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return text;
}

inline const std::string kBell = "\a\r\n";

inline const std::string kBanner =
    "\r\n"
    "ZAPMARK - Mireth Message Flag Toggle Utility\r\n"
    "Version 1.00\r\n";

inline const std::string kUsage =
    "\a\r\n"
    "Usage:  ZAPMARK /D:pathname /C:conference /M:message /F:flag /S:status\r\n"
    "\r\n"
    "Switches:\r\n"
    "\r\n"
    "/D:pathname   - Specifies the main BBS directory.\r\n"
    "                eg. /D:c:\\mireth  Do not add a trailing \\\r\n"
    "\r\n"
    "/C:conference - Specifies the conference to toggle the flags in.\r\n"
    "                eg. /C:3218 Values must be in the range 1-9999\r\n"
    "\r\n"
    "/M:message    - Specifies message(s) to change flags on.\r\n"
    "                If no message number specified the default is all.\r\n"
    "\r\n"
    "/F:flag       - Specifies which flag to toggle.\r\n"
    "                eg. /F:P  Valid flags are: P-private, D-delete,\r\n"
    "                E-echo, R-received, N-permanent\r\n"
    "\r\n"
    "/S:status     - Specifies the value to set the flag TO.\r\n"
    "                eg. /S:1 Valid values are: 0-off, 1-on, 2-toggle\r\n"
    "\r\n";

inline const std::string kClosing =
    "\a\r\n"
    "Thank you for using ZAPMARK.\r\n"
    "\r\n";

inline const std::string kBackupWarning =
    "\a\r\n"
    "Warning: Backup file not found.\r\n"
    "\r\n";

// The completion report around its sentence.
inline std::string Report(const std::string& sentence) {
  return "\r\nZAPMARK operations done.\r\n\a\r\n" + sentence + "\r\n\r\n";
}

// What a completed run shows after the banner.
inline std::string Completed(const std::string& sentence, bool backupWarning = false) {
  return kBanner + (backupWarning ? kBackupWarning : "") + Report(sentence) + kClosing;
}

inline std::string Refusal(const std::string& error, const std::string& rule) {
  return kBanner + kBell + error + "\r\n" + rule + "\r\n\r\n";
}

}  // namespace testing_support
