// The pointer record's fields, the flag change on a record or a block, and a conference's names.
#include "msgbase/pointer_record.h"

namespace msgbase {
namespace {

// Works from the last byte down, so the first byte ends up least significant: 34 12 gives 0x1234.
// Spans of two and four bytes both fit the 32-bit result.
std::uint32_t LoadLittleEndian(std::span<const std::byte> bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = bytes.size(); i > 0; --i) {
    value = (value << 8) | std::to_integer<std::uint32_t>(bytes[i - 1]);
  }
  return value;
}

}  // namespace

std::optional<std::size_t> FlagFieldOffset(char flagLetter) {
  switch (flagLetter) {
    case 'P':
      return kPrivateFlagOffset;
    case 'E':
      return kEchoFlagOffset;
    case 'D':
      return kDeleteFlagOffset;
    case 'R':
      return kReceivedFlagOffset;
    case 'N':
      return kPermanentFlagOffset;
    default:
      return std::nullopt;
  }
}

std::int32_t MessagePointerRecord::messageNumber() const {
  return static_cast<std::int32_t>(LoadLittleEndian(bytes_.subspan(kMessageNumberOffset, 4)));
}

// The narrowing cast brings the sign back: bytes FF FF read as -1. The offset is not checked, so
// both bytes must lie within the record.
std::int16_t MessagePointerRecord::flag(std::size_t offset) const {
  return static_cast<std::int16_t>(LoadLittleEndian(bytes_.subspan(offset, 2)));
}

// The value goes through an unsigned type so that the shift brings in zeros for a negative one.
// Low byte first, as flag() reads it.
void MessagePointerRecord::setFlag(std::size_t offset, std::int16_t value) {
  auto bits = static_cast<std::uint16_t>(value);
  bytes_[offset] = static_cast<std::byte>(bits & 0xFFU);
  bytes_[offset + 1] = static_cast<std::byte>(bits >> 8);
}

// Toggling twice need not restore the field: a stored -1 becomes 0, then 1.
std::int16_t ChangedFlag(std::int16_t stored, std::int16_t status) {
  if (status == 2) {
    return stored == 0 ? 1 : 0;
  }
  return status;
}

void ApplyFlagChange(MessagePointerRecord record, std::size_t flagOffset, std::int16_t status) {
  record.setFlag(flagOffset, ChangedFlag(record.flag(flagOffset), status));
}

// A change is judged by value: status 1 over a stored 1 reports nothing, over a stored -1 it does.
// A tail shorter than a record is left alone.
bool ApplyFlagChangeToBlock(std::span<std::byte> records, std::size_t flagOffset,
                            std::int16_t status) {
  bool changed = false;
  for (std::size_t at = 0; at + kRecordSize <= records.size(); at += kRecordSize) {
    MessagePointerRecord record(records.subspan(at).first<kRecordSize>());
    std::int16_t stored = record.flag(flagOffset);
    std::int16_t value = ChangedFlag(stored, status);
    record.setFlag(flagOffset, value);
    changed |= value != stored;
  }
  return changed;
}

// The index counts from the start of this block, not of the file: a match in the record at byte
// 316 gives 2.
std::optional<std::size_t> FindMessage(std::span<const std::byte> records, std::int32_t message) {
  for (std::size_t at = 0; at + kRecordSize <= records.size(); at += kRecordSize) {
    auto number =
        static_cast<std::int32_t>(LoadLittleEndian(records.subspan(at + kMessageNumberOffset, 4)));
    if (number == message) {
      return at / kRecordSize;
    }
  }
  return std::nullopt;
}

std::string BuildConferenceStem(std::int16_t conference) {
  std::string digits = std::to_string(conference);
  // Longer numbers are not cut: 12345 gives "M12345".
  if (digits.size() < 4) {
    digits.insert(0, 4 - digits.size(), '0');
  }
  return "M" + digits;
}

std::string ConferenceFileName(std::string_view mainDirectory, std::string_view stem,
                               std::string_view extension) {
  std::string name;
  // Each piece gets only the room left, so the end of the name is lost first. The name never
  // passes 255, which keeps the subtraction from wrapping.
  for (std::string_view piece : {mainDirectory, std::string_view("\\MWORK\\"), stem, extension}) {
    name.append(piece.substr(0, 255 - name.size()));
  }
  return name;
}

DosPath SplitDosName(std::string_view name) {
  std::size_t separator = name.find_last_of("\\/");
  if (separator == std::string_view::npos) {
    return {"", std::string(name)};
  }
  // A separator in first place is kept, since an empty directory would mean the current one
  // instead of the root.
  return {std::string(name.substr(0, separator == 0 ? 1 : separator)),
          std::string(name.substr(separator + 1))};
}

}  // namespace msgbase
