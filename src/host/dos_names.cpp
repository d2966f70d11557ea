// DOS name components against the spellings that a directory holds.
#include "host/dos_names.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace host {
namespace {

// Folds only a to z, without the locale, so any other byte, such as part of a UTF-8 sequence, has
// to match exactly.
char FoldCase(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return FoldCase(x) == FoldCase(y); });
}

std::string_view BaseName(std::string_view path) {
  auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Text without letters gives false, so a stored extension such as ".7" makes SpellLike choose
// upper case.
bool IsAllLowerCase(std::string_view text) {
  bool anyLetter = false;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') {
      return false;
    }
    anyLetter = anyLetter || (c >= 'a' && c <= 'z');
  }
  return anyLetter;
}

}  // namespace

std::string SpellLike(std::string_view component, std::string_view caseLike) {
  std::string_view stored = BaseName(caseLike);
  auto storedDot = stored.find_last_of('.');
  auto dot = component.find_last_of('.');
  // Without a dot the position is npos, and substr then takes the whole name as the stem.
  std::string_view storedStem = stored.substr(0, storedDot);
  std::string_view stem = component.substr(0, dot);
  if (stored.empty() || !SameIgnoringCase(stem, storedStem)) {
    return std::string(component);
  }
  std::string spelled(storedStem);
  if (dot != std::string_view::npos) {
    std::string extension(component.substr(dot));
    // The stored extension lends only its case, never its letters: "MSGS.BAK" like "dir/Msgs.dat"
    // becomes "Msgs.bak".
    bool lower = storedDot != std::string_view::npos && IsAllLowerCase(stored.substr(storedDot));
    for (char& c : extension) {
      if (lower && c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      } else if (!lower) {
        c = FoldCase(c);
      }
    }
    spelled += extension;
  }
  return spelled;
}

std::optional<std::string> StoredSpelling(const std::vector<std::string>& names,
                                          std::string_view component) {
  std::optional<std::string> first;
  for (const std::string& name : names) {
    if (name == component) {
      return name;
    }
    // Keeping the smallest match makes the answer independent of the listing's order; the loop
    // still runs on, since an exact spelling may come later.
    if (SameIgnoringCase(name, component) && (!first || name < *first)) {
      first = name;
    }
  }
  return first;
}

std::vector<std::string> CaseVariants(std::string_view name, std::size_t mostLetters) {
  std::vector<std::size_t> letters;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (FoldCase(name[i]) != name[i] || (name[i] >= 'A' && name[i] <= 'Z')) {
      letters.push_back(i);
    }
  }
  // This limit comes before the shift below: n letters make 2^n strings, so `mostLetters` must
  // stay small and below the bit width of size_t.
  if (letters.size() > mostLetters) {
    return {};
  }
  std::vector<std::string> variants;
  variants.reserve(std::size_t{1} << letters.size());
  for (std::size_t mask = 0; mask < (std::size_t{1} << letters.size()); ++mask) {
    std::string variant(name);
    for (std::size_t bit = 0; bit < letters.size(); ++bit) {
      char upper = FoldCase(variant[letters[bit]]);
      // A set bit means lower case: for "a1b", masks 0 to 3 give "A1B", "a1B", "A1b", "a1b".
      variant[letters[bit]] =
          (mask >> bit & 1U) != 0 ? static_cast<char>(upper - 'A' + 'a') : upper;
    }
    variants.push_back(std::move(variant));
  }
  // Mask order is not byte order: "A1b" must come before "a1B". A name without letters yields just
  // itself.
  std::sort(variants.begin(), variants.end());
  return variants;
}

}  // namespace host
