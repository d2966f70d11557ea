// The leases the process holds, shared between the locks, the leases and the stop signal's
// handler.
#pragma once

namespace host::posix {

// The handlers call the first four; each is safe in a signal handler, since it only reads
// and writes the table's sig_atomic_t slots and calls fcntl.

// How many leases the process holds now.
int LeasesHeld();
// Notes that a stop at the terminal waits until the process holds fewer than two leases; the
// lease that goes then lets the stop happen.
void NoteStopWaiting();
// Lets every lease the process holds go, for a stop at the terminal.
void LetEveryLeaseGo();
// Lets the lease on the descriptor go at once, for a writer whose open waits on it.
void LetLeaseGo(int fd);

// Sets a read lease on the descriptor, noted in the table before the kernel can break it, so
// that the handlers always find it. False, with errno, when the kernel refuses it.
bool SetLease(int fd);

// The lease on the descriptor goes; a stop that waited for it happens now.
void EndLease(int fd);

}  // namespace host::posix
