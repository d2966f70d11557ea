// Renames of files that are open, by their handles: where a host has them (Windows), a run
// keeps its files open, sharing no writing, through the publish.
#pragma once

#include <string_view>

#include "host/file_types.h"

namespace host {

class OpenFileNames {
 public:
  virtual ~OpenFileNames() = default;

  // Renames the open file within the directory by its handle; never replaces: a taken name
  // fails with 5 and changes nothing.
  virtual DosError RenameOpen(const Directory& directory, File& file, std::string_view newName) = 0;
  // Takes the right to rename the open file by its handle, so that a publish that renames two
  // open files never has its second rename refused halfway: where the host grants it only
  // while no other program has the file open without sharing deletion (Windows), 32 while one
  // has, and other programs' opens that share no deletion fail from then on, until Close.
  virtual DosError ClaimForRename(File& file) = 0;
  // Where the file system can replace a file that is open (on Windows the POSIX-semantics
  // replace of Windows 10 1709 and later, on NTFS), gives the file that bears `newName` the
  // second name `keepName` and renames the open file onto `newName`, replacing it at once: some
  // file bears `newName` at every moment. 1, with nothing changed, where the system or the
  // file system cannot (older Windows, FAT, Wine) and wherever the second name or the replace
  // cannot be made: the caller's other way of publishing then meets any failure that is real.
  virtual DosError ReplaceOpen(const Directory& directory, File& file, std::string_view newName,
                               std::string_view keepName) = 0;
};

}  // namespace host
