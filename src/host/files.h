// Files with DOS semantics, as the message base needs them: the one object a run is given.
//
// Every operation returns a DOS error number, 0 when it succeeded, and passes its results
// back through out-parameters. The operations come in small tables, each in a header of its
// own: the names of the run's files (names.h), what is done with an open file (file_io.h),
// the run's hold on a file against other programs (holds.h), whose rights the process uses
// (identity.h, which also gives what a root process can do about its rights and the watch
// over a root run that acts as a board, where there are such things) and the looks that change
// nothing (inspection.h). This class joins them: it is the single seam through which the
// program touches a file, so a test can make any chosen call fail. What a host can do beyond
// them (renames of open files, notes in the lock file, naming other programs) it tells once,
// in its capabilities (capabilities.h): the optional tables it has.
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
