// Files with DOS semantics, as the message base needs them: the one object a run is given.
//
// Every operation returns a DOS error number, 0 when it succeeded, and passes its results
// back through out-parameters. The seam has 29 primitives that every host has, in small
// tables, each in a header of its own:
//   - 20 operations on files: their names (names.h, 11: the directory found, opened and
//     flushed, a name's stored spelling, files opened, made, deleted, linked and renamed, the
//     previous backup set aside as a mode of the rename, and where the run's held file is
//     named), what is done with an open file (file_io.h, 6: its size, reads and writes at an
//     offset, cutting, the flush, with the write-back started early as a mode of it, and
//     closing), whose rights the process uses (identity.h, 1; it also gives what a root
//     process can do about its rights and the watch over a root run that acts as a board,
//     where there are such things) and the looks that change nothing (inspection.h, 2);
//   - 8 holds against other programs (holds.h), two interfaces of their own: the conference's
//     lock, runs against runs (3), and the watch on other writers (4), with the Unlock that
//     ends a lock or a watch;
//   - Can(), which tells once what a host can do beyond them (clones, holes, renames of open
//     files, notes in the lock file, naming other programs, a root process's rights and the
//     watch over its run): the optional tables it has (capabilities.h).
// This class joins them: it is the single seam through which the program touches a file, so a
// test can make any chosen call fail.
#pragma once

#include "host/capabilities.h"
#include "host/clones.h"
#include "host/file_io.h"
#include "host/file_types.h"
#include "host/holds.h"
#include "host/holes.h"
#include "host/identity.h"
#include "host/inspection.h"
#include "host/names.h"
#include "host/notes.h"
#include "host/open_file_names.h"
#include "host/other_programs.h"
#include "host/supervision.h"

namespace host {

class FileSystem : public Names, public FileIo, public Holds, public Identity, public Inspection {
 public:
  // The optional tables of operations this host has, each null where it has none.
  virtual Capabilities Can() = 0;
};

}  // namespace host
