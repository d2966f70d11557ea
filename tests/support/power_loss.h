// What a power loss could leave of a run, under a weak model of the file system: operations
// reach the disk whole, but in any order between barriers. An fsync of a file makes its
// earlier writes and size durable before anything after it; an fsync of the directory does
// the same for its earlier names. Nothing else is promised (the model of the published
// crash-consistency studies of applications, ALICE among them).
//
// A PowerLossLog watches the seam during one clean run and keeps each call's effect: on names
// (which file each name leads to afterwards) or on a file's bytes. PowerLossStates then builds
// every state the disk could hold after a power loss at each moment of the run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/faulty_files.h"

namespace testing_support {

struct DurableEffect {
  enum class Kind { kNames, kWrite, kResize, kSyncFile, kSyncDirectory };
  Kind kind;
  std::string what;  // for messages: "rename M0012.TGL M0012.PTR"
  // kNames: the file each name leads to afterwards, or nothing for a name taken away.
  std::vector<std::pair<std::string, std::optional<int>>> names;
  int file = -1;             // kWrite, kResize, kSyncFile: the file's number in the log
  std::uint64_t offset = 0;  // kWrite: where; kResize: the new size
  std::string bytes;         // kWrite
  bool grows = false;        // kWrite: the file was shorter than offset + bytes
};

class PowerLossLog final : public SeamObserver {
 public:
  // Notes every file of the directory, as it stands before the run.
  explicit PowerLossLog(const std::filesystem::path& directory);

  void Before(const SeamCall& call) override;
  void After(const SeamCall& call, bool succeeded) override;

  const std::vector<DurableEffect>& effects() const { return effects_; }
  const std::map<std::string, int>& namesBefore() const { return namesBefore_; }
  const std::map<int, std::string>& contentsBefore() const { return contentsBefore_; }

 private:
  std::optional<int> FileNamed(const host::Directory& directory, std::string_view name) const;
  int FileOf(const host::File& file) const;
  int NewFile(const host::File& file);

  std::map<std::string, int> namesBefore_;
  std::map<int, std::string> contentsBefore_;
  std::map<std::uint64_t, int> byInode_;
  int nextFile_ = 0;
  std::vector<DurableEffect> effects_;
  // What Before found, for After.
  std::optional<int> fromFile_;
  std::optional<int> toFile_;
  std::uint64_t sizeBefore_ = 0;
};

struct PowerLossState {
  std::string description;                   // which moment, and what did not reach the disk
  std::map<std::string, std::string> files;  // name -> contents
  bool runCompleted;        // every effect of the run had been made: it had reported its end
  bool afterDirectorySync;  // the last directory flush of the run had been made
};

// Every state a power loss could leave: for each prefix of the effects, the prefix itself,
// the prefix with any one effect that no barrier has made durable left out, and the prefix
// with a write that grew a file reaching the disk as its new size only (zeros).
std::vector<PowerLossState> PowerLossStates(const PowerLossLog& log);

}  // namespace testing_support
