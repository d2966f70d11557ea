// ParseNumber against a second, independent reading of the same pattern, and the switch-line
// pieces against their properties.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cmdline/switch_line.h"

namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The pattern read with std::from_chars on the significant digits.
std::int32_t Reference(std::string_view text) {
  // Only blanks are skipped, so a leading tab makes the text malformed. Text of nothing but blanks
  // is 0, and past this test front() has a character to look at.
  std::size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    return 0;
  }
  text.remove_prefix(start);
  bool negative = text.front() == '-';
  if (text.front() == '+' || text.front() == '-') {
    text.remove_prefix(1);
  }
  int base = 10;
  // A lone sign leaves nothing here, so emptiness is tested before front(); "-" and "$" both end
  // as 0 below.
  if (!text.empty() && text.front() == '$') {
    base = 16;
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return 0;
  }
  // std::from_chars would stop at the first bad character and keep the digits before it, turning
  // "12x" into 12, so the whole text is checked first.
  for (char c : text) {
    if (base == 16 ? !IsHexDigit(c) : !IsDigit(c)) {
      return 0;
    }
  }
  // Leading zeros must not count towards the length limit: "000000000012" becomes "12", and a text
  // of zeros is cut to a single "0".
  std::size_t significant = text.find_first_not_of('0');
  text = significant == std::string_view::npos ? std::string_view("0") : text.substr(significant);
  // Eight hex digits fill 32 bits and ten decimal digits fit in 64, so the conversion below cannot
  // overflow.
  if (text.size() > (base == 16 ? 8U : 10U)) {
    return 0;
  }
  std::uint64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The limit applies before the sign, so "-2147483648" gives 0 while "$80000000" gives
  // -2147483648.
  if (base == 10 && value > 2147483647U) {
    return 0;
  }
  // Negating as unsigned wraps without undefined behaviour: "-$FFFFFFFF" becomes 1.
  auto bits = static_cast<std::uint32_t>(value);
  return static_cast<std::int32_t>(negative ? 0U - bits : bits);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (cmdline::ParseNumber(text) != Reference(text)) {
    std::abort();
  }

  // The same bytes as five parameters: the line's properties and each key's value.
  std::vector<std::string> parameters(5);
  // Bytes are dealt out in turn, so bytes 0, 5 and 10 form the first parameter; short input leaves
  // some parameters empty.
  for (std::size_t i = 0; i < size; ++i) {
    parameters[i % 5] += static_cast<char>(data[i]);
  }
  std::string line = cmdline::BuildSwitchLine(parameters);
  if (line.size() > cmdline::kMaxTextLength || line.front() != '@' ||
      line.find("@-") != std::string::npos) {
    std::abort();
  }
  for (char c : line) {
    if (c >= 'a' && c <= 'z') {
      std::abort();
    }
  }
  for (std::string_view key : {cmdline::kDirectoryKey, cmdline::kConferenceKey, cmdline::kFlagKey,
                               cmdline::kMessageKey, cmdline::kStatusKey}) {
    std::string value = cmdline::ExtractSwitchValue(line, key, cmdline::kTerminator);
    if (value.find('@') != std::string::npos) {
      std::abort();
    }
    // A key that is not in the line gives npos, on which compare would throw, so empty values are
    // passed over. Any other value must stand directly after the key's first occurrence and be
    // closed by '@'.
    std::size_t at = line.find(key);
    if (!value.empty() &&
        line.compare(at, key.size() + value.size() + 1, std::string(key) + value + "@") != 0) {
      std::abort();
    }
  }
  return 0;
}
