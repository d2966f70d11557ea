// CSV fields and JSON strings for zapmark-list's output.
#include "lister/formats.h"

#include <cstdio>

namespace lister {

std::string CsvField(std::string_view text) {
  // Only a comma, quote or line break forces quoting; a"b becomes "a""b", while plain text and an
  // empty field stay bare.
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
    return std::string(text);
  }
  std::string field = "\"";
  for (char c : text) {
    field += c;
    if (c == '"') {
      field += '"';
    }
  }
  return field + "\"";
}

std::string JsonString(std::string_view text) {
  std::string json = "\"";
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters.
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      json += '\\';
      json += c;
    } else if (c == '\n') {
      json += "\\n";
    } else if (byte < 0x20 || byte == 0x7f) {
      char escaped[8];
      static_cast<void>(std::snprintf(escaped, sizeof escaped, "\\u%04x", byte));
      json += escaped;
    } else {
      json += c;
    }
  }
  return json + "\"";
}

}  // namespace lister
