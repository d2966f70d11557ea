// Whose rights the process uses on the run's directory, so that a root run can do no more there
// than the directory's user could.
#pragma once

#include <string>
#include <string_view>

#include "host/file_types.h"

namespace host {

class Identity {
 public:
  virtual ~Identity() = default;

  // Where the process has root's rights in a directory that another user may write, takes
  // that user's rights and groups for the rest of its life, before it opens anything in the
  // directory, so that the kernel refuses it whatever that user could not do: the
  // directory's owner; in a directory of root's that a group or everyone may write, the owner
  // of `file` there where that is not root; where it is root (or there is none), the process
  // stays root but opens no file there through a symbolic link. Changes nothing otherwise.
  virtual DosError ActAsOwner(Directory& directory, std::string_view file) = 0;
  // The user whose rights a process started as root took, by name (or number where the system
  // does not know it); empty where it took none.
  virtual std::string ActingFor() const { return {}; }
};

}  // namespace host
