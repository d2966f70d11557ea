/*
 * Logs what successful calls do to a directory and its files, then works out what a power cut
 * could leave there. The constructor records the names and bytes at the start; Before notes what a
 * call is about to change, and After turns the finished call into one effect, so the two belong in
 * pairs. PowerLossStates replays each prefix of the effects over the starting contents, whole and
 * with one effect lost or half done, unless a later sync made it durable. Files go by the log's
 * own numbers, which survive renames and links.
 */
#include "support/power_loss.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace testing_support {
namespace {

namespace fs = std::filesystem;

std::uint64_t InodeOf(int handle) {
  struct stat status {};
  if (::fstat(handle, &status) != 0) {
    throw std::runtime_error("fstat failed");
  }
  return status.st_ino;
}

// Reads by explicit offset until a read returns 0, so the handle's own position, which the program
// may rely on, does not move.
std::string ReadWhole(int handle) {
  std::string bytes;
  char buffer[1 << 16];
  for (off_t at = 0;;) {
    ssize_t got = ::pread(handle, buffer, sizeof buffer, at);
    if (got < 0) {
      throw std::runtime_error("pread failed");
    }
    if (got == 0) {
      return bytes;
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
    at += got;
  }
}

// One read only: a range that runs past the end comes back shorter, and a failed read comes back
// empty.
std::string ReadRange(int handle, std::uint64_t offset, std::uint64_t length) {
  std::string bytes(length, '\0');
  ssize_t got = ::pread(handle, bytes.data(), length, static_cast<off_t>(offset));
  bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  return bytes;
}

std::uint64_t SizeOf(int handle) {
  struct stat status {};
  return ::fstat(handle, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

// The file grows even when the bytes do not arrive. With 4 bytes held, 3 bytes written at offset 6
// make it 9 long: bytes 4 and 5 are zero, and 6 to 8 are zero too unless `bytesReachDisk`. Bytes
// held before stay as they were in that case.
void WriteInto(std::string& contents, std::uint64_t offset, const std::string& bytes,
               bool bytesReachDisk) {
  if (contents.size() < offset + bytes.size()) {
    contents.resize(offset + bytes.size(), '\0');
  }
  if (bytesReachDisk) {
    contents.replace(offset, bytes.size(), bytes);
  }
}

// What a barrier at `barrier` makes durable of the effect at `effect`, which came before it.
bool Covers(const DurableEffect& barrier, const DurableEffect& effect) {
  // Names and contents are kept apart: a directory sync settles names but no file's bytes, and a
  // file sync settles that file's writes and sizes but not the name that leads to it.
  if (barrier.kind == DurableEffect::Kind::kSyncDirectory) {
    return effect.kind == DurableEffect::Kind::kNames;
  }
  if (barrier.kind == DurableEffect::Kind::kSyncFile) {
    return (effect.kind == DurableEffect::Kind::kWrite ||
            effect.kind == DurableEffect::Kind::kResize) &&
           effect.file == barrier.file;
  }
  return false;
}

enum class Variant { kWhole, kLeftOut, kSizeOnly };

// The disk after the first `prefix` effects, one of them (`changed`) left out or reaching the
// disk as its new size only.
std::map<std::string, std::string> Replay(const PowerLossLog& log, std::size_t prefix,
                                          std::size_t changed, Variant variant) {
  std::map<std::string, int> names = log.namesBefore();
  std::map<int, std::string> contents = log.contentsBefore();
  const std::vector<DurableEffect>& effects = log.effects();
  for (std::size_t i = 0; i < prefix; ++i) {
    const DurableEffect& effect = effects[i];
    // `changed` counts only for the two partial variants; kWhole ignores it, so callers may pass
    // any index with it.
    bool thisOne = variant != Variant::kWhole && i == changed;
    if (thisOne && variant == Variant::kLeftOut) {
      continue;
    }
    switch (effect.kind) {
      case DurableEffect::Kind::kNames:
        for (const auto& [name, file] : effect.names) {
          if (file) {
            names[name] = *file;
          } else {
            // Only the name goes. The contents stay under the file's number, since another name
            // may still lead to them.
            names.erase(name);
          }
        }
        break;
      case DurableEffect::Kind::kWrite:
        WriteInto(contents[effect.file], effect.offset, effect.bytes, !thisOne);
        break;
      case DurableEffect::Kind::kResize:
        contents[effect.file].resize(effect.offset, '\0');
        break;
      case DurableEffect::Kind::kSyncFile:
      case DurableEffect::Kind::kSyncDirectory:
        break;
    }
  }
  std::map<std::string, std::string> files;
  for (const auto& [name, file] : names) {
    // A file created during the log has no starting contents, so one never written comes out empty
    // here.
    files[name] = contents[file];
  }
  return files;
}

}  // namespace

PowerLossLog::PowerLossLog(const fs::path& directory) {
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (!entry.is_regular_file()) {
      continue;
    }
    int handle = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (handle < 0) {
      throw std::runtime_error("cannot open " + entry.path().string());
    }
    std::uint64_t inode = InodeOf(handle);
    auto known = byInode_.find(inode);
    // Two names for one inode get the same number, so that a write through either shows under
    // both.
    int file = known != byInode_.end() ? known->second : nextFile_++;
    byInode_[inode] = file;
    namesBefore_[entry.path().filename().string()] = file;
    contentsBefore_[file] = ReadWhole(handle);
    ::close(handle);
  }
}

// Looks up the name as the directory stands now, so the answer depends on whether the call has
// been made yet. Empty when the name is missing or its inode is not in the log.
std::optional<int> PowerLossLog::FileNamed(const host::Directory& directory,
                                           std::string_view name) const {
  struct stat status {};
  if (::fstatat(static_cast<int>(directory.handle), std::string(name).c_str(), &status,
                AT_SYMLINK_NOFOLLOW) != 0) {
    return std::nullopt;
  }
  auto known = byInode_.find(status.st_ino);
  return known != byInode_.end() ? std::optional(known->second) : std::nullopt;
}

int PowerLossLog::FileOf(const host::File& file) const {
  auto known = byInode_.find(InodeOf(file.handle));
  if (known == byInode_.end()) {
    throw std::runtime_error("a file the log has not seen: " + file.storedName);
  }
  return known->second;
}

int PowerLossLog::NewFile(const host::File& file) {
  int number = nextFile_++;
  // Overwrites any older entry: the system may give a deleted file's inode to a new one, and the
  // new file must not inherit the old one's number or contents.
  byInode_[InodeOf(file.handle)] = number;
  return number;
}

void PowerLossLog::Before(const SeamCall& call) {
  switch (call.operation) {
    case FileOperation::kLink:
    case FileOperation::kRename:
      // Looked up before the call, because afterwards the old name may be gone or lead to the
      // other file.
      fromFile_ = FileNamed(*call.directory, call.name);
      toFile_ = FileNamed(*call.directory, call.newName);
      break;
    case FileOperation::kWriteAt:
    case FileOperation::kAppendClone:
      // The size after the call would no longer tell whether the write made the file longer.
      sizeBefore_ = SizeOf(call.file->handle);
      break;
    default:
      break;
  }
}

void PowerLossLog::After(const SeamCall& call, bool succeeded) {
  // A failed call, or a clone not made, adds no effect.
  if (!succeeded) {
    return;
  }
  DurableEffect effect{};
  std::string name(call.name);
  std::string newName(call.newName);
  auto write = [&](std::uint64_t offset, std::string bytes) {
    effect.kind = DurableEffect::Kind::kWrite;
    effect.file = FileOf(*call.file);
    // Only a write past the old end can leave a new size without its bytes: 10 bytes at offset 95
    // of a 100-byte file end at 105, so it grows.
    effect.grows = sizeBefore_ < offset + bytes.size();
    effect.what = std::string(NameOf(call.operation)) + " " + std::to_string(offset) + "+" +
                  std::to_string(bytes.size()) + " of file " + std::to_string(effect.file);
    effect.offset = offset;
    effect.bytes = std::move(bytes);
  };
  switch (call.operation) {
    case FileOperation::kCreateLike: {
      // A new file, empty, under the name; whatever stood there before is gone.
      effect.kind = DurableEffect::Kind::kNames;
      effect.names = {{name, NewFile(*call.file)}};
      effect.what = "create " + name;
      break;
    }
    case FileOperation::kDelete:
      effect.kind = DurableEffect::Kind::kNames;
      effect.names = {{name, std::nullopt}};
      effect.what = "delete " + name;
      break;
    case FileOperation::kLink:
      effect.kind = DurableEffect::Kind::kNames;
      effect.names = {{newName, fromFile_}};
      effect.what = "link " + name + " " + newName;
      break;
    case FileOperation::kRename:
      effect.kind = DurableEffect::Kind::kNames;
      if (call.mode == host::RenameMode::kExchange) {
        // Both names change in a single effect, so a replay has either the whole exchange or none
        // of it.
        effect.names = {{name, toFile_}, {newName, fromFile_}};
        effect.what = "exchange " + name + " " + newName;
      } else {
        effect.names = {{name, std::nullopt}, {newName, fromFile_}};
        effect.what = "rename " + name + " " + newName;
      }
      break;
    case FileOperation::kWriteAt:
      write(call.offset,
            std::string(reinterpret_cast<const char*>(call.bytes.data()), call.bytes.size()));
      break;
    case FileOperation::kClone:
      // The work file was empty: it now holds the whole of the other file.
      sizeBefore_ = 0;
      write(0, ReadWhole(call.from->handle));
      break;
    case FileOperation::kAppendClone:
      // The range sits at the same offset in both files, so one offset serves for the read and the
      // write.
      write(call.offset, ReadRange(call.from->handle, call.offset, call.length));
      break;
    case FileOperation::kTruncate:
      effect.kind = DurableEffect::Kind::kResize;
      effect.file = FileOf(*call.file);
      effect.offset = call.offset;
      effect.what = "truncate file " + std::to_string(effect.file);
      break;
    case FileOperation::kSync:
      effect.kind = DurableEffect::Kind::kSyncFile;
      effect.file = FileOf(*call.file);
      effect.what = "fsync file " + std::to_string(effect.file);
      break;
    case FileOperation::kSyncDirectory:
      effect.kind = DurableEffect::Kind::kSyncDirectory;
      effect.what = "fsync directory";
      break;
    default:
      // Calls that change nothing on the disk, such as opens, reads and locks, stop here and leave
      // no effect.
      return;
  }
  effects_.push_back(std::move(effect));
}

// For a growing write followed by a sync of its file, prefix 0 gives one state and prefix 1 gives
// three: whole, without the write, and with its size only. Prefix 2 gives one, as the sync now
// covers the write. At most one effect is altered in a state.
std::vector<PowerLossState> PowerLossStates(const PowerLossLog& log) {
  const std::vector<DurableEffect>& effects = log.effects();
  // The size stands for "no directory sync", as no effect has that index.
  std::size_t lastDirectorySync = effects.size();
  for (std::size_t i = 0; i < effects.size(); ++i) {
    if (effects[i].kind == DurableEffect::Kind::kSyncDirectory) {
      lastDirectorySync = i;
    }
  }
  std::vector<PowerLossState> states;
  for (std::size_t prefix = 0; prefix <= effects.size(); ++prefix) {
    std::string moment = prefix == 0 ? "before the first effect"
                                     : "after effect " + std::to_string(prefix) + " (" +
                                           effects[prefix - 1].what + ")";
    bool completed = prefix == effects.size();
    // A prefix of n holds effects 0 to n - 1, so with the last directory sync at index 4 the first
    // synced prefix is 5.
    bool synced = lastDirectorySync < effects.size() && prefix > lastDirectorySync;
    states.push_back({moment, Replay(log, prefix, 0, Variant::kWhole), completed, synced});
    for (std::size_t i = 0; i < prefix; ++i) {
      const DurableEffect& effect = effects[i];
      if (effect.kind == DurableEffect::Kind::kSyncFile ||
          effect.kind == DurableEffect::Kind::kSyncDirectory) {
        continue;
      }
      bool durable = false;
      // Only barriers after the effect and within the prefix count: a sync cannot cover a later
      // write, nor help if the power went before it.
      for (std::size_t barrier = i + 1; barrier < prefix && !durable; ++barrier) {
        durable = Covers(effects[barrier], effect);
      }
      if (durable) {
        continue;
      }
      states.push_back(
          {moment + ", without effect " + std::to_string(i + 1) + " (" + effect.what + ")",
           Replay(log, prefix, i, Variant::kLeftOut), completed, synced});
      if (effect.kind == DurableEffect::Kind::kWrite && effect.grows) {
        states.push_back({moment + ", effect " + std::to_string(i + 1) + " (" + effect.what +
                              ") as its new size only",
                          Replay(log, prefix, i, Variant::kSizeOnly), completed, synced});
      }
    }
  }
  return states;
}

}  // namespace testing_support
