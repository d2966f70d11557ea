// The note of a give-back by renames under way, and the look at the names it tells of.
#include "msgbase/give_back_note.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>

namespace msgbase {
namespace {

// The opening words keep a gap note from matching here: the scan stops at its first letter and
// fills no field. Old records come first, the reverse of the gap note's order.
constexpr const char* kNoteFormat = "giving back: old records %" SCNu64 ":%" SCNu64
                                    ", new records %" SCNu64 ":%" SCNu64 " written %" SCNd64;

}  // namespace

std::string GiveBackNote(const host::FileIdentity& oldRecords, const host::FileFacts& newRecords) {
  // The longest note takes 152 characters: 52 of wording, 80 for the four identity numbers and 20
  // for the time with its sign.
  char note[160];
  int length = std::snprintf(note, sizeof note,
                             "giving back: old records %" PRIu64 ":%" PRIu64
                             ", new records %" PRIu64 ":%" PRIu64 " written %" PRId64 "\r\n",
                             oldRecords.device, oldRecords.index, newRecords.identity.device,
                             newRecords.identity.index, newRecords.modified);
  return length > 0 ? std::string(note, static_cast<std::size_t>(length)) : std::string();
}

GiveBack GiveBackLeft(host::FileSystem& fs, const host::Directory& directory, std::string_view note,
                      std::string_view pointerName, std::string_view backupName) {
  host::FileIdentity oldRecords;
  host::FileIdentity newRecords;
  std::int64_t written = 0;
  std::string text(note);
  if (std::sscanf(text.c_str(), kNoteFormat, &oldRecords.device, &oldRecords.index,
                  &newRecords.device, &newRecords.index, &written) != 5) {
    return GiveBack::kNone;
  }
  host::FileFacts pointer;
  host::FileFacts backup;
  // Each file's facts are read only after its Inspect succeeded; a failed one gives kOver. With
  // old 1:20 and new 1:10 written 500, a pointer file 1:10 modified at 500 and a backup 1:20 give
  // kUnfinished; once the rename puts 1:20 under the pointer name, kOver.
  bool unfinished =
      oldRecords != host::FileIdentity{} && newRecords != host::FileIdentity{} &&
      oldRecords != newRecords && fs.Inspect(directory, pointerName, pointer) == host::kDone &&
      pointer.exists && pointer.regular && !pointer.link && pointer.identity == newRecords &&
      pointer.modified == written && fs.Inspect(directory, backupName, backup) == host::kDone &&
      backup.exists && backup.regular && !backup.link && backup.identity == oldRecords;
  return unfinished ? GiveBack::kUnfinished : GiveBack::kOver;
}

}  // namespace msgbase
