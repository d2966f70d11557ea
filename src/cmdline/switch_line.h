// The switch line and the values read from it. Pure functions: no I/O, no failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cmdline {

// Every text of the command line (a parameter, the switch line, a value) holds at most this
// many characters; whatever a joining would put beyond it is dropped.
inline constexpr std::size_t kMaxTextLength = 255;

inline constexpr std::string_view kDirectoryKey = "@/D:";
inline constexpr std::string_view kConferenceKey = "@/C:";
inline constexpr std::string_view kFlagKey = "@/F:";
inline constexpr std::string_view kMessageKey = "@/M:";
inline constexpr std::string_view kStatusKey = "@/S:";
inline constexpr std::string_view kTerminator = "@";

// The program's arguments as parameters of a DOS command tail: joined with single blanks,
// then split at every character from 00h to 20h, with no quoting. An argument that holds a
// blank counts as two parameters; an empty one counts as none.
std::vector<std::string> SplitParameters(std::span<const std::string> arguments);

// "@", then each of the first five parameters followed by "@", kept to 255 characters; then
// the letters a-z upper-cased (no other byte changes) and a "-" that starts a parameter
// (one directly after an "@") turned into "/".
std::string BuildSwitchLine(std::span<const std::string> parameters);

// The text between the first occurrence of `key` in `line` and the next `terminator`.
// Empty when the key does not occur, or when no terminator closes the value.
std::string ExtractSwitchValue(std::string_view line, std::string_view key,
                               std::string_view terminator);

// Converts a whole text, or gives 0: leading blanks, one optional sign, then either decimal
// digits up to 2147483647 or "$" and hexadecimal digits of up to 32 significant bits, read
// as a signed two's-complement number. Anything else anywhere gives 0.
std::int32_t ParseNumber(std::string_view text);

// How ParseNumber reads a text: as the number it spells, or as 0 because it is empty, is no
// number at all ("4X", "ON", "1.5") or spells one beyond 32 bits. Pure.
enum class NumberReading { kEmpty, kNumber, kNotANumber, kTooLarge };
NumberReading ReadingOfNumber(std::string_view text);

}  // namespace cmdline
