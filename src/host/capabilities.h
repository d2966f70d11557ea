// What a host can do beyond the primitives every host has, told once: each optional table of
// operations the host has, null where it has none, so that no caller asks for an operation
// only to hear that it cannot be done, and no host has methods that do nothing. A caller that
// finds a table null takes its other way.
//
// What a volume can do (links, the exchange, modes, whether a clone is made, whether it keeps
// holes) is not told here: one directory may lie on FAT and another on btrfs, so those
// primitives answer for the volume they meet (1 where it cannot, a clone not made, no hole
// found) and the caller takes its other way then.
#pragma once

namespace host {

class Clones;
class Holes;
class Notes;
class OpenFileNames;
class OtherPrograms;
class RootRights;
class Supervision;

struct Capabilities {
  // Makes files share extents (Linux: FICLONE); null where every byte is copied.
  Clones* clones = nullptr;
  // Tells where a file's holes lie (SEEK_DATA, SEEK_HOLE); null where every byte is data.
  Holes* holes = nullptr;
  // Renames and replaces files through their open handles (Windows), so that a run keeps its
  // files open, sharing no writing, through the publish; null where files are renamed only by
  // their names (POSIX: the run closes them and watches by LeadsTo and StillNamed instead).
  OpenFileNames* openFileNames = nullptr;
  // Keeps a note for the runs after this one in the conference's lock file; null where the
  // host keeps none.
  Notes* notes = nullptr;
  // Names the other programs that hold a lock on a file or have it open for writing (Linux:
  // /proc), for zapmark-list; null where the host cannot tell.
  OtherPrograms* otherPrograms = nullptr;
  // What a process started with root's rights does about them (host/identity.h): whose rights
  // a run in a board's tree takes, and the process that watches it; null where the host has
  // no such thing (Windows). Where it has, a process without root's rights is answered that
  // there are none to give up (BoardAccount).
  RootRights* root = nullptr;
  // The watch over the run by the process that stayed root (host/supervision.h), once the run
  // is watched; null where nobody watches it.
  Supervision* supervisor = nullptr;
};

}  // namespace host
