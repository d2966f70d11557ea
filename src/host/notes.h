// The note a run leaves in the conference's lock file for the runs after it, where the host
// keeps one (Windows: the lock is a byte locked in the file, whose bytes are free to hold it).
#pragma once

#include <string>
#include <string_view>

#include "host/file_types.h"

namespace host {

class Notes {
 public:
  virtual ~Notes() = default;

  // Leaves a note for the runs after this one in the conference's lock file, through the
  // conference's lock; an empty note takes the last one away.
  virtual DosError LeaveNote(const Lock& conferenceLock, std::string_view note) = 0;
  // The note a run left in the lock file `name` in the directory, whoever holds it; empty
  // where there is none.
  virtual std::string NoteIn(const Directory& directory, std::string_view name) = 0;
};

}  // namespace host
