// The message pointer record and the names of a conference's files: the pointer file, the work
// file, the backup, the previous backup set aside while a run is not yet sure, and the lock file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace msgbase {

// A pointer file is a plain sequence of these records, with no header.
inline constexpr std::size_t kRecordSize = 158;

// Offsets within a record. Every byte that is not the selected flag field passes through.
inline constexpr std::size_t kEchoFlagOffset = 118;
inline constexpr std::size_t kPrivateFlagOffset = 122;
inline constexpr std::size_t kDeleteFlagOffset = 124;
inline constexpr std::size_t kReceivedFlagOffset = 126;
inline constexpr std::size_t kPermanentFlagOffset = 128;
inline constexpr std::size_t kMessageNumberOffset = 150;

// The offset of the flag field that a flag letter selects: P private, E echo, D delete,
// R received, N permanent. Nothing for any other letter.
std::optional<std::size_t> FlagFieldOffset(char flagLetter);

// One record, seen in place: only the fields asked for are decoded (little-endian).
class MessagePointerRecord {
 public:
  explicit MessagePointerRecord(std::span<std::byte, kRecordSize> bytes) : bytes_(bytes) {}

  std::int32_t messageNumber() const;
  std::int16_t flag(std::size_t offset) const;
  void setFlag(std::size_t offset, std::int16_t value);

 private:
  std::span<std::byte, kRecordSize> bytes_;
};

// The value a flag field takes: `status` (0 off, 1 on), or for status 2 the stored value
// toggled: 0 becomes 1, any other value 0.
std::int16_t ChangedFlag(std::int16_t stored, std::int16_t status);

// Sets the field to the value ChangedFlag gives. No other byte of the record changes.
void ApplyFlagChange(MessagePointerRecord record, std::size_t flagOffset, std::int16_t status);

// The flag change on every record of a block of whole records; whether any record changed.
bool ApplyFlagChangeToBlock(std::span<std::byte> records, std::size_t flagOffset,
                            std::int16_t status);

// The index of the first record of a block of whole records that carries the message
// number; nothing when none does.
std::optional<std::size_t> FindMessage(std::span<const std::byte> records, std::int32_t message);

// "M" and the conference number in at least four digits: conference 12 gives "M0012".
std::string BuildConferenceStem(std::int16_t conference);

// mainDirectory + "\MWORK\" + stem + extension, with nothing added or taken away, kept to
// 255 characters.
std::string ConferenceFileName(std::string_view mainDirectory, std::string_view stem,
                               std::string_view extension);

// A DOS file name split at its last separator: the directory that holds the file ("" for the
// current one, "\" for the root) and the file's own name there.
struct DosPath {
  std::string directory;
  std::string leaf;
};
DosPath SplitDosName(std::string_view name);

inline constexpr std::string_view kPointerExtension = ".PTR";
inline constexpr std::string_view kWorkExtension = ".TGL";
inline constexpr std::string_view kBackupExtension = ".BKT";
// The previous backup's name while a run is not yet sure to publish: it takes the backup name
// back at every other end of the run, or at the next run's start after a crash.
inline constexpr std::string_view kSetAsideExtension = ".OBK";
// The conference's lock file, which the runs lock and which no run removes.
inline constexpr std::string_view kLockExtension = ".LCK";

}  // namespace msgbase
