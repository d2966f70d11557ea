// The switch line: the parameters joined, switches found in any order and case, numbers read.
#include "cmdline/switch_line.h"

#include <algorithm>
#include <optional>

namespace cmdline {
namespace {

// The cast matters where char is signed: without it the bytes 80h to FFh would be negative and
// split a parameter.
bool IsSeparator(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}

// The min keeps the subtraction from wrapping if the text is already past the cap; a full text has
// room 0 and stays as it is.
void AppendCapped(std::string& text, std::string_view more) {
  std::size_t room = kMaxTextLength - std::min(text.size(), kMaxTextLength);
  text.append(more.substr(0, room));
}

std::optional<std::uint32_t> HexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return static_cast<std::uint32_t>(c - '0');
  }
  if (c >= 'A' && c <= 'F') {
    return static_cast<std::uint32_t>(c - 'A' + 10);
  }
  if (c >= 'a' && c <= 'f') {
    return static_cast<std::uint32_t>(c - 'a' + 10);
  }
  return std::nullopt;
}

// The limit is on significant bits, not on digits: leading zeros are free, while "123456789" is
// refused at its ninth digit, because 12345678h already has a bit set in its top four.
std::optional<std::uint32_t> ParseHex(std::string_view digits) {
  if (digits.empty()) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (char c : digits) {
    auto digit = HexDigit(c);
    if (!digit || (value >> 28) != 0) {
      return std::nullopt;  // not a digit, or a set bit would be shifted out of 32 bits
    }
    value = (value << 4) | *digit;
  }
  return value;
}

// The sign is gone by now, so 2147483648 is refused even after a minus; only "$80000000" reaches
// the lowest 32-bit value.
std::optional<std::uint32_t> ParseDecimal(std::string_view digits) {
  if (digits.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 2147483647U) {
      return std::nullopt;  // checked at each digit, so 64 bits never wrap
    }
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::vector<std::string> SplitParameters(std::span<const std::string> arguments) {
  std::vector<std::string> parameters;
  std::string current;
  // The test for empty makes a run of separators yield no parameter; clear() is needed because a
  // moved-from string has no specified content.
  auto finish = [&] {
    if (!current.empty()) {
      parameters.push_back(std::move(current));
      current.clear();
    }
  };
  for (const std::string& argument : arguments) {
    for (char c : argument) {
      if (IsSeparator(c)) {
        finish();
      } else {
        current += c;
      }
    }
    finish();  // the blank that joins two arguments
  }
  return parameters;
}

// Neighbours share one "@", which closes a value and opens the next key: "/d:mail" and "-c:12"
// give "@/D:MAIL@/C:12@". When the cap cuts off the last "@", ExtractSwitchValue finds that value
// unclosed and gives nothing.
std::string BuildSwitchLine(std::span<const std::string> parameters) {
  std::string line = "@";
  for (std::size_t i = 0; i < parameters.size() && i < 5; ++i) {
    AppendCapped(line, parameters[i]);
    AppendCapped(line, "@");
  }
  for (std::size_t i = 0; i < line.size(); ++i) {
    char& c = line[i];
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (c == '-' && i > 0 && line[i - 1] == '@') {
      c = '/';  // "-D:" works as "/D:"; a minus sign inside a value stays
    }
  }
  return line;
}

// In "@/D:MAIL@/C:12@" the key "@/C:" is found at 8, the rest is "12@" and the value "12". A
// repeated switch counts only the first time, and "@/C:@" gives the same empty text as no switch.
std::string ExtractSwitchValue(std::string_view line, std::string_view key,
                               std::string_view terminator) {
  std::size_t at = line.find(key);
  if (at == std::string_view::npos) {
    return {};
  }
  std::string_view rest = line.substr(at + key.size());
  std::size_t end = rest.find(terminator);
  if (end == std::string_view::npos) {
    return {};  // a value that no terminator closes is lost whole
  }
  return std::string(rest.substr(0, end));
}

std::int32_t ParseNumber(std::string_view text) {
  std::size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    return 0;
  }
  text.remove_prefix(start);
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  std::optional<std::uint32_t> value;
  // A lone sign leaves the text empty here, so front() must wait for the test; ParseDecimal then
  // refuses the empty text.
  if (!text.empty() && text.front() == '$') {
    value = ParseHex(text.substr(1));
  } else {
    value = ParseDecimal(text);
  }
  if (!value) {
    return 0;
  }
  // Negating unsigned bits wraps instead of overflowing: "-$1" becomes FFFFFFFFh, read as -1, and
  // "-$80000000" stays the lowest value.
  std::uint32_t bits = negative ? 0U - *value : *value;
  return static_cast<std::int32_t>(bits);
}

// Blanks, sign and "$" must be taken off just as in ParseNumber, or the two would disagree about a
// text.
NumberReading ReadingOfNumber(std::string_view text) {
  std::size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    return NumberReading::kEmpty;
  }
  text.remove_prefix(start);
  if (text.front() == '+' || text.front() == '-') {
    text.remove_prefix(1);
  }
  bool hex = !text.empty() && text.front() == '$';
  std::string_view digits = hex ? text.substr(1) : text;
  bool spelled = !digits.empty() && std::all_of(digits.begin(), digits.end(), [hex](char c) {
    return (c >= '0' && c <= '9') || (hex && ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')));
  });
  if (!spelled) {
    return NumberReading::kNotANumber;
  }
  // The digits are known to be well formed here, so a failed parse can only mean size:
  // "2147483648" is too large, but "2147483648X" was already turned away as no number.
  bool fits = hex ? ParseHex(digits).has_value() : ParseDecimal(digits).has_value();
  return fits ? NumberReading::kNumber : NumberReading::kTooLarge;
}

}  // namespace cmdline
