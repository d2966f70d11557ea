// What the whole-program benchmarks share: running a contender and timing it, generating a
// pointer file, and settling the file system between runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

namespace bench {

struct ChildRun {
  double milliseconds = 0;
  long peakKiB = 0;
  int status = 0;  // the exit status, or 128 and the signal's number for a killed program
};

// Runs a program to its end, with its console text (standard error) thrown away; its wall
// time, peak resident memory and status, whatever the status.
ChildRun RunToEnd(const std::vector<std::string>& command);

// RunToEnd, where any status but the good ones throws.
ChildRun Spawn(const std::vector<std::string>& command, std::initializer_list<int> goodStatuses);

// Which records lack the private flag; every other flag is random.
enum class Unset {
  kRandom,  // every flag random: a toggle changes what it finds
  kNewest,  // the newest 1 % of the records, together at the end
  kSpread,  // 1 record in 100, spread over the file
};

// Random pass-through bytes, random flag values 0 and 1, message numbers ascending with gaps.
// Returns the message number of record 100.
std::int32_t WritePointerFile(const std::filesystem::path& path, long sizeMiB, Unset unset);

// Every message number of the pointer file, in file order.
std::vector<std::int32_t> MessageNumbers(const std::filesystem::path& path);

// Writes back everything the file system holds in memory (syncfs), so that no run pays for
// the one before it.
void SettleFileSystem(const std::filesystem::path& directory);

// Reads the file once, into the page cache.
void ReadWhole(const std::filesystem::path& path);

// The name of the file system that holds the directory, from statfs ("0x" and its magic
// number in hexadecimal where it is none this knows).
std::string FileSystemName(const std::filesystem::path& directory);

// Whether two files in the directory can share extents.
bool ClonesIn(const std::filesystem::path& directory);

// The number of extents that hold the file (FIEMAP); -1 where the file system cannot say.
long ExtentsOf(const std::filesystem::path& path);

double Median(std::vector<double> values);

}  // namespace bench
