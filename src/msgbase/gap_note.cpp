// The note of a publish that a board's new pointer file cut short, and the look at the names.
#include "msgbase/gap_note.h"

#include <cinttypes>
#include <cstdio>
#include <optional>

namespace msgbase {
namespace {

// GapNote writes this same wording through its print twin, so the two strings must change
// together. The scan stops after the last number, which leaves the note's line ending unread.
constexpr const char* kNoteFormat =
    "new records %" SCNu64 ":%" SCNu64 ", old records %" SCNu64 ":%" SCNu64;

// What a name leads to, or nothing where nothing regular bears it.
std::optional<host::FileIdentity> IdentityOf(host::FileSystem& fs, const host::Directory& directory,
                                             std::string_view name) {
  host::FileFacts facts;
  if (fs.Inspect(directory, name, facts) != host::kDone || !facts.exists || !facts.regular) {
    return std::nullopt;
  }
  return facts.identity;
}

}  // namespace

std::string GapNote(const host::FileIdentity& newRecords, const host::FileIdentity& oldRecords) {
  // Four 64-bit numbers of up to 20 digits and 30 characters of wording make at most 110, so the
  // note fits its 128 bytes and `length` never counts past them.
  char note[128];
  int length =
      std::snprintf(note, sizeof note,
                    "new records %" PRIu64 ":%" PRIu64 ", old records %" PRIu64 ":%" PRIu64 "\r\n",
                    newRecords.device, newRecords.index, oldRecords.device, oldRecords.index);
  return length > 0 ? std::string(note, static_cast<std::size_t>(length)) : std::string();
}

bool GapLeft(host::FileSystem& fs, const host::Directory& directory, std::string_view note,
             std::string_view pointerName, std::string_view workName, std::string_view backupName) {
  host::FileIdentity newRecords;
  host::FileIdentity oldRecords;
  std::string text(note);
  if (std::sscanf(text.c_str(), kNoteFormat, &newRecords.device, &newRecords.index,
                  &oldRecords.device, &oldRecords.index) != 4 ||
      newRecords == host::FileIdentity{} || oldRecords == host::FileIdentity{}) {
    return false;
  }
  std::optional<host::FileIdentity> work = IdentityOf(fs, directory, workName);
  std::optional<host::FileIdentity> backup = IdentityOf(fs, directory, backupName);
  host::FileFacts pointer;
  if (fs.Inspect(directory, pointerName, pointer) != host::kDone || !pointer.exists) {
    return false;
  }
  // An empty optional equals no identity, so a missing or irregular work or backup file gives
  // false. For a note of 1:10 and 1:20, those names at 1:10 and 1:20 with the pointer name at 1:30
  // give true; the pointer name at 1:10 gives false.
  return work == newRecords && backup == oldRecords && pointer.identity != newRecords &&
         pointer.identity != oldRecords;
}

}  // namespace msgbase
