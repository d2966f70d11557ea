// The names of the run's files: finding the run's directory, and opening, making, removing and
// renaming the files in it.
//
// A run finds its directory once, by its DOS name ("C:\MIRETH\MWORK"), and opens it; every file
// is then named within that directory, by the name it has there (NameIn), so that nothing done
// to the path afterwards can send a later operation elsewhere.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "host/file_types.h"

namespace host {

class Names {
 public:
  virtual ~Names() = default;

  // Finds the directory by its DOS name, each component without regard to letter case (the
  // exact spelling first), following symbolic links, and opens it for the run. Past a directory
  // of a user other than root (or a link of another user's met in a directory of root's that
  // others may write) the walk goes on only with that user's rights, so that a link leads only
  // where that user could go; a second such user on the way is refused (5), and so is a loop of
  // links. A process with root's rights that decided whose rights it acts with
  // (RootRights::BoardAccount) and took them goes on from where the decision's walk stopped;
  // one that decided to stay root is refused a user's tree (5); one that made no decision
  // (zapmark-list) takes that user's rights and groups there, for good.
  virtual DosError OpenDirectory(std::string_view name, Directory& directory) = 0;
  virtual void CloseDirectory(Directory& directory) = 0;
  // The name a DOS file name has in the directory: the file's stored spelling when it is
  // there in any letter case (the exact spelling first), otherwise the name in the letter case
  // of `caseLike`, for a file still to be made.
  virtual std::string NameIn(Directory& directory, std::string_view name,
                             std::string_view caseLike) = 0;

  // Opens an existing regular file at its start; never creates one. For update, the file must
  // be one that may be written: a read-only file, or one the process may not write, cannot be
  // opened so; it is only read through it all the same, so that nothing of the program's own
  // keeps a lock from holding off other writers. For reading, it never changes the file, and a
  // read-only file opens as well as any other.
  virtual DosError Open(const Directory& directory, std::string_view name, std::size_t recordSize,
                        Access access, File& file) = 0;
  // Creates the file for writing, empty; an existing one is replaced by a new file. Never
  // follows a symbolic link and never empties or removes `like` itself (5). The file gets the
  // permission bits, owner and group of `like` (the owner and group where the process may set
  // them).
  virtual DosError CreateLike(const Directory& directory, std::string_view name, const File& like,
                              File& file) = 0;

  // Deletes a file; a read-only file may not be deleted (5).
  virtual DosError Delete(const Directory& directory, std::string_view name) = 0;
  // Gives an existing file a second name; fails with 5 when the new name is taken and with
  // 1 where the file system has no links.
  virtual DosError Link(const Directory& directory, std::string_view name,
                        std::string_view newName) = 0;
  // Renames a file within the directory. Fails with 1 where the mode is not supported.
  virtual DosError Rename(const Directory& directory, std::string_view name,
                          std::string_view newName, RenameMode mode) = 0;
  // Flushes the directory to stable storage.
  virtual DosError SyncDirectory(const Directory& directory) = 0;
  // Whether the name still leads to the locked file; false when it leads elsewhere or nowhere.
  virtual DosError LeadsTo(const Directory& directory, std::string_view name, const Lock& lock,
                           bool& leads) = 0;
  // Whether the locked file still bears a name anywhere.
  virtual DosError StillNamed(const Lock& lock, bool& named) = 0;
};

}  // namespace host
