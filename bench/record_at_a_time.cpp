// The baseline the pass is measured against: the pointer file copied one record at a time,
// one 158-byte read and one 158-byte write system call per record, with the flag changed on
// every record, then the copy flushed to stable storage. It does less than zapmark (no
// checks, no rotation), so the comparison flatters it.
//
//   zapmark_record_at_a_time POINTER OUTPUT FLAG STATUS
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string_view>

#include "msgbase/pointer_record.h"

int main(int argc, char** argv) {
  if (argc != 5 || std::string_view(argv[3]).size() != 1 || std::string_view(argv[4]).size() != 1) {
    static_cast<void>(
        std::fputs("usage: zapmark_record_at_a_time POINTER OUTPUT FLAG STATUS\n", stderr));
    return 2;
  }
  auto flag = msgbase::FlagFieldOffset(argv[3][0]);
  auto status = static_cast<std::int16_t>(argv[4][0] - '0');
  if (!flag || status < 0 || status > 2) {
    static_cast<void>(std::fputs(
        "zapmark_record_at_a_time: a flag letter PEDRN and a status 0, 1 or 2\n", stderr));
    return 2;
  }
  int in = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  int out = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || out < 0) {
    std::perror("zapmark_record_at_a_time: open");
    return 1;
  }
  std::array<std::byte, msgbase::kRecordSize> record{};
  for (;;) {
    ssize_t got = ::read(in, record.data(), record.size());
    if (got == 0) {
      break;
    }
    if (got != static_cast<ssize_t>(record.size())) {
      static_cast<void>(
          std::fputs("zapmark_record_at_a_time: read failed or a partial record\n", stderr));
      return 1;
    }
    msgbase::ApplyFlagChange(msgbase::MessagePointerRecord(record), *flag, status);
    if (::write(out, record.data(), record.size()) != static_cast<ssize_t>(record.size())) {
      std::perror("zapmark_record_at_a_time: write");
      return 1;
    }
  }
  if (::fsync(out) != 0 || ::close(out) != 0 || ::close(in) != 0) {
    std::perror("zapmark_record_at_a_time: fsync");
    return 1;
  }
  return 0;
}
