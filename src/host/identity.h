// Whose rights the process uses on the run's directory, so that a root run can do no more there
// than the directory's user could.
//
// A process started with root's rights that works in a board's tree takes the board's rights
// for good, at one step of the program: it asks whose rights the directory calls for
// (`RootRights::BoardAccount`), starts the process that watches it (`StartWatcher`, where the
// run is to be watched), and takes them (`Take`); only then does it open the directory. A host
// without root rights has no `RootRights` at all (its capabilities, host/capabilities.h, name
// none).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/file_types.h"

namespace host {

struct RunWatch;

// A user of the system and the group its rights go with where the system does not know it.
struct Account {
  std::uint32_t user = 0;
  std::uint32_t group = 0;
};

// What a process started with root's rights does about them.
class RootRights {
 public:
  virtual ~RootRights() = default;

  // Whose rights a run on `file` in the directory by the DOS name `directory` acts with, where
  // the process has root's: walking the name from its start as far as root's own directories
  // go, and no further, the user whose directory (or whose link, in a directory of root's that
  // a group or everyone may write) the walk meets; in a directory of root's that a group or
  // everyone may write, the owner of `file` there where that is not root. None where the
  // process has no root rights, where root's rights are the run's (the walk ends in root's
  // directories), or where the walk fails: opening the directory then meets the failure. The
  // walk waits where it stopped, so that opening the directory by the same name goes on from
  // there with the rights taken; no walk after this one takes rights on its way.
  virtual std::optional<Account> BoardAccount(std::string_view directory,
                                              std::string_view file) = 0;
  // Splits the process before the run takes a board's rights: only the run returns, and the
  // process that stays root watches it as `watch` says and ends with it (host/supervision.h).
  virtual void StartWatcher(const RunWatch& watch) = 0;
  // Takes the account's rights and groups for good, in the order that leaves no way back.
  virtual DosError Take(const Account& account) = 0;
  // In the watching process, once the run has gone: runs `task` in a process of its own with
  // the account's rights on files but not its signals, ended after `milliseconds` if it has not
  // ended by then, and gives the status the task's process ended with; none where it was
  // ended or could not run.
  virtual std::optional<int> RunAsBoard(const Account& account, const std::function<int()>& task,
                                        std::int64_t milliseconds) = 0;
  // The user whose rights the process took, by name (or number where the system does not know
  // it); empty where it took none.
  virtual std::string ActingFor() const = 0;
};

class Identity {
 public:
  virtual ~Identity() = default;

  // Where the process has root's rights in a directory that another user may write, takes
  // that user's rights and groups for the rest of its life, before it opens anything in the
  // directory, so that the kernel refuses it whatever that user could not do: the
  // directory's owner; in a directory of root's that a group or everyone may write, the owner
  // of `file` there where that is not root; where it is root (or there is none), the process
  // stays root but opens no file there through a symbolic link. Changes nothing otherwise. A
  // process that has decided whose rights it acts with (RootRights::BoardAccount) takes none
  // here: where the directory would call for other rights than it decided on, it is refused.
  virtual DosError ActAsOwner(Directory& directory, std::string_view file) = 0;
};

}  // namespace host
