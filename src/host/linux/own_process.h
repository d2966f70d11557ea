// What the process asks of Linux about itself: its own open files seen again by name
// (/proc/self/fd), and its ties to the process that started it (prctl).
#pragma once

namespace host {

// A new open file, for reading only, of the file that the descriptor has open, opened through
// the process's own view of its descriptors; -1 where it cannot be had or is not that file.
int ReopenForReading(int fd);

// Ties the process to the one that forked it: it is not dumpable (no process with its rights
// may ptrace it, and its descriptors under /proc are root's) and it is killed with that
// process. A change of rights undoes both, so the call comes after it.
void TieToParent();

}  // namespace host
