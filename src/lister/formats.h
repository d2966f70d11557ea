// The fields of zapmark-list's output for scripts and monitoring: CSV (RFC 4180) and JSON.
#pragma once

#include <string>
#include <string_view>

namespace lister {

// The text as one CSV field: as it is, or in double quotes (each one inside doubled) where it
// holds a comma, a quote or a line end.
std::string CsvField(std::string_view text);

// The text as a JSON string, quotes included: quotes, backslashes and control characters
// escaped, every other byte as it is.
std::string JsonString(std::string_view text);

}  // namespace lister
