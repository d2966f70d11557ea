// The limit of a run on one message where the file system shares extents: the pointer file
// cloned whole into a fresh file (FICLONE), the one record read, its flag toggled and written
// back into the clone, then the clone flushed to stable storage. Nothing else: no checks, no
// search, no rotation. Fails with status 3 where the file system cannot clone.
//
//   zapmark_clone_limit POINTER OUTPUT RECORD
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "msgbase/pointer_record.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    static_cast<void>(std::fputs("usage: zapmark_clone_limit POINTER OUTPUT RECORD\n", stderr));
    return 2;
  }
  int in = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  int out = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || out < 0) {
    std::perror("zapmark_clone_limit: open");
    return 1;
  }
  if (::ioctl(out, FICLONE, in) != 0) {
    std::perror("zapmark_clone_limit: clone");
    return 3;
  }
  off_t at = std::strtol(argv[3], nullptr, 10) * static_cast<off_t>(msgbase::kRecordSize);
  std::array<std::byte, msgbase::kRecordSize> record{};
  msgbase::MessagePointerRecord view(record);
  if (::pread(in, record.data(), record.size(), at) != static_cast<ssize_t>(record.size())) {
    std::perror("zapmark_clone_limit: read");
    return 1;
  }
  msgbase::ApplyFlagChange(view, msgbase::kPrivateFlagOffset, 2);
  if (::pwrite(out, record.data(), record.size(), at) != static_cast<ssize_t>(record.size()) ||
      ::fsync(out) != 0 || ::close(out) != 0) {
    std::perror("zapmark_clone_limit: write");
    return 1;
  }
  ::close(in);
  return 0;
}
