// A board node on Windows, for the tests: it opens the pointer file the way a DOS-era board
// does (read and write, sharing only reading), writes one stamped record at its end or eight
// stamped bytes in place, and closes it again.
//
//   zapmark_test_board once append|inplace FILE STAMP
//       one write; the exit code is 0 when it was made, else the open's Windows error
//   zapmark_test_board loop append|inplace|create|read FILE PERIOD_MS STOPFILE [FIRST]
//       writes stamps FIRST (0), FIRST + 1 ... one every PERIOD_MS (a fraction of a
//       millisecond is waited out on the performance counter) until STOPFILE exists, then
//       prints "written W sharing S missing M other O longest L" (the opens that failed, by
//       their error, and the longest time in milliseconds from a failed open to the next
//       write); "create" appends as a board does that opens the file creating it when it is
//       missing (OPEN_ALWAYS), "read" only opens the file for reading, sharing reading and
//       writing, and closes it (W counts the opens that succeeded)
//   zapmark_test_board hold FILE READYFILE STOPFILE [read]
//       opens the file (with "read" for reading only, sharing reading and writing), makes
//       READYFILE, keeps the file open until STOPFILE exists (two minutes at most), closes it;
//       the exit code is the open's Windows error, 0 when it opened
//   zapmark_test_board once read FILE 0
//       opens the file for reading, sharing reading and writing, as most readers do, and
//       closes it; the exit code is 0 when it opened, else the open's Windows error
//
// A stamp appended is a record whose message number is 1000000 + STAMP; a stamp written in
// place is STAMP + 1, as eight little-endian bytes at the start of record STAMP % (records).
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr DWORD kRecord = 158;
constexpr DWORD kNumber = 150;
constexpr std::int32_t kFirstAppended = 1'000'000;

bool Exists(const std::string& path) {
  return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

enum class Way { kAppend, kInPlace, kCreate, kRead };

Way WayOf(const std::string& word) {
  if (word == "append") {
    return Way::kAppend;
  }
  if (word == "create") {
    return Way::kCreate;
  }
  return word == "read" ? Way::kRead : Way::kInPlace;
}

HANDLE OpenAsBoard(const std::string& path, Way way = Way::kAppend) {
  if (way == Way::kRead) {
    return ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  return ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                       way == Way::kCreate ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

bool WriteAt(HANDLE file, std::uint64_t offset, const unsigned char* bytes, DWORD count) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFU);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD written = 0;
  return ::WriteFile(file, bytes, count, &written, &at) != 0 && written == count;
}

// One write of the stamp; 0, or the Windows error of the open (or of the write).
DWORD WriteStamp(const std::string& path, Way way, std::uint32_t stamp) {
  HANDLE file = OpenAsBoard(path, way);
  if (file == INVALID_HANDLE_VALUE) {
    return ::GetLastError();
  }
  if (way == Way::kRead) {
    ::CloseHandle(file);
    return 0;
  }
  bool append = way != Way::kInPlace;
  LARGE_INTEGER size{};
  bool done = ::GetFileSizeEx(file, &size) != 0;
  auto bytes = static_cast<std::uint64_t>(size.QuadPart);
  if (done && append) {
    unsigned char record[kRecord];
    for (DWORD i = 0; i < kRecord; ++i) {
      record[i] = static_cast<unsigned char>((stamp * 31U + i * 7U) & 0xFFU);
    }
    auto number = static_cast<std::uint32_t>(kFirstAppended + static_cast<std::int32_t>(stamp));
    for (DWORD i = 0; i < 4; ++i) {
      record[kNumber + i] = static_cast<unsigned char>((number >> (8 * i)) & 0xFFU);
    }
    done = WriteAt(file, bytes - bytes % kRecord, record, kRecord);
  } else if (done && bytes >= kRecord) {
    std::uint64_t value = static_cast<std::uint64_t>(stamp) + 1;
    unsigned char eight[8];
    for (int i = 0; i < 8; ++i) {
      eight[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFFU);
    }
    done = WriteAt(file, (stamp % (bytes / kRecord)) * kRecord, eight, 8);
  }
  DWORD error = done ? 0 : ::GetLastError();
  ::CloseHandle(file);
  return done ? 0 : (error == 0 ? ERROR_WRITE_FAULT : error);
}

// Waits out the period: Sleep for whole milliseconds, the performance counter for less.
void Pause(double periodMs) {
  if (periodMs >= 1) {
    ::Sleep(static_cast<DWORD>(periodMs));
    return;
  }
  LARGE_INTEGER frequency{};
  LARGE_INTEGER start{};
  LARGE_INTEGER now{};
  ::QueryPerformanceFrequency(&frequency);
  ::QueryPerformanceCounter(&start);
  auto ticks = static_cast<LONGLONG>(periodMs * static_cast<double>(frequency.QuadPart) / 1000);
  do {
    ::QueryPerformanceCounter(&now);
  } while (now.QuadPart - start.QuadPart < ticks);
}

int Loop(const std::string& path, Way way, double period, const std::string& stop,
         std::uint32_t first) {
  std::uint32_t written = 0;
  unsigned sharing = 0;
  unsigned missing = 0;
  unsigned other = 0;
  ULONGLONG refusedSince = 0;
  ULONGLONG longest = 0;
  while (!Exists(stop)) {
    DWORD error = WriteStamp(path, way, first + written);
    ULONGLONG now = ::GetTickCount64();
    if (error != 0 && refusedSince == 0) {
      refusedSince = now;
    }
    if (error == 0) {
      ++written;
      if (refusedSince != 0) {
        longest = std::max(longest, now - refusedSince);
        refusedSince = 0;
      }
    } else if (error == ERROR_SHARING_VIOLATION) {
      ++sharing;
    } else if (error == ERROR_FILE_NOT_FOUND) {
      ++missing;
    } else {
      ++other;
    }
    Pause(period);
  }
  std::printf("written %u sharing %u missing %u other %u longest %llu\n", written, sharing, missing,
              other, longest);
  return 0;
}

int Hold(const std::string& path, const std::string& ready, const std::string& stop, Way way) {
  HANDLE file = OpenAsBoard(path, way);
  if (file == INVALID_HANDLE_VALUE) {
    return static_cast<int>(::GetLastError());
  }
  HANDLE made = ::CreateFileA(ready.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ::CloseHandle(made);
  for (int i = 0; i < 12'000 && !Exists(stop); ++i) {
    ::Sleep(10);
  }
  ::CloseHandle(file);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "once" && argc == 5) {
    return static_cast<int>(WriteStamp(
        argv[3], WayOf(argv[2]), static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10))));
  }
  if (mode == "loop" && (argc == 6 || argc == 7)) {
    return Loop(argv[3], WayOf(argv[2]), std::strtod(argv[4], nullptr), argv[5],
                argc == 7 ? static_cast<std::uint32_t>(std::strtoul(argv[6], nullptr, 10)) : 0);
  }
  if (mode == "hold" && (argc == 5 || argc == 6)) {
    return Hold(argv[2], argv[3], argv[4], argc == 6 ? WayOf(argv[5]) : Way::kAppend);
  }
  std::fputs("usage: zapmark_test_board once|loop|hold ...\n", stderr);
  return 3;
}
