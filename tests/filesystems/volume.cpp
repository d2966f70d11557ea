/*
 * Makes a volume of a chosen kind, mounts it for a test and takes it down again, driving the
 * system's own tools as child processes. A table says how each kind is made and mounted and which
 * test cases it leaves out. Constructing a Volume runs the maker if the kind has one, attaches a
 * loop device for exFAT, then mounts; destruction goes the other way. Tool output gathers in one
 * log, which goes into the message of a failed step. The order matters: the image must exist
 * before the loop device, and the mount must go before the device is detached.
 */
#include "filesystems/volume.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace testing_support {
namespace {

namespace fs = std::filesystem;

// Comes to 335,544,320 bytes. The tmpfs mount asks for the same room with size=320m.
constexpr long kImageBytes = 320L << 20;  // xfs wants at least 300 MiB
// Takes the type of f_type itself, so the comparison in IsFuseMount mixes no signed and unsigned
// types.
constexpr decltype(statfs::f_type) kFuseMagic = 0x65735546;

// What the cases that need them show: one reason for each thing a file system cannot hold.
const char* const kNoReadOnly = "no read-only attribute (chmod is not kept)";
const char* const kNoLinks = "no hard or symbolic links";
const char* const kNoSpecialFiles = "no FIFOs or devices";
const char* const kNoColon = "no ':' in a name";
const char* const kNoMode = "no permission bits or owners of its own";
const char* const kNoLinkFollowed =
    "every directory root's and open to all: a root run follows no link in it";

// A pointer file of a tebibyte that is nearly all hole, as the sparse-file cases make.
const char* const kNoSparseTebibyte = "holds no file of a tebibyte without the room for it";
const char* const kHolesUntold =
    "ntfs-3g keeps holes but tells of none (SEEK_DATA finds data everywhere): every record "
    "would be read";

// Pairs of a test name, or a pattern such as "SparseFileTest.*", and the reason it is left out.
// fat32 and exfat share this list.
std::vector<std::pair<std::string, std::string>> FatLeftOut() {
  return {
      {"ConferenceTest.RefusesAPointerFileThatCannotBeOpened", kNoReadOnly},
      {"ConferenceTest.AReadOnlyWorkFileInTheWayStopsWith005", kNoReadOnly},
      {"ConferenceTest.AReadOnlyBackupWarnsThenStopsWith005", kNoReadOnly},
      {"ZapmarkListTest.FindsFilesAsZapmarkDoesAndReadsAReadOnlyFile", kNoReadOnly},
      {"ConferenceTest.AWorkNameThatIsThePointerFilesSecondNameGoes", kNoLinks},
      {"ConferenceTest.AStaleWorkFileLinkedElsewhereLeavesTheOtherFileWhole", kNoLinks},
      {"ConferenceTest.ASymbolicLinkInPlaceOfTheWorkFileIsNotFollowed", kNoLinks},
      {"ConferenceTest.RefusesAFifoOrADeviceAsThePointerFile", kNoSpecialFiles},
      {"ConferenceTest.ADosStyleMainDirectoryWorks", kNoColon},
      {"ConferenceTest.KeepsTheStoredLetterCaseAndModeOfThePointerFile", kNoMode},
      {"ConferenceTest.TheNewPointerFileNeverCarriesSetIdBits", kNoMode},
      {"PosixHostTest.ANoteInTheLockFileIsReadByNameTakenAwayAndKeptWhenTheFileIsReplaced",
       kNoMode},
      {"ConferenceTest.AKernelFileIsNoPointerFile", kNoLinks},
      {"ConferenceTest.APointerFileLinkedWithinTheBoardIsRunAtOnce", kNoLinks},
      {"ConferenceTest.ACheckTellsWhatTheNextRunWouldMeet", kNoReadOnly},
      {"ConferenceTest.TheStopTableLeadsFromAStopToItsCause", kNoReadOnly},
      {"SparseFileTest.*", kNoSparseTebibyte},
  };
}

// ntfs-3g keeps links and special files, but on a default mount no permission bits.
std::vector<std::pair<std::string, std::string>> NtfsLeftOut() {
  return {
      {"ConferenceTest.RefusesAPointerFileThatCannotBeOpened", kNoReadOnly},
      {"ConferenceTest.AReadOnlyWorkFileInTheWayStopsWith005", kNoReadOnly},
      {"ConferenceTest.AReadOnlyBackupWarnsThenStopsWith005", kNoReadOnly},
      {"ConferenceTest.KeepsTheStoredLetterCaseAndModeOfThePointerFile", kNoMode},
      {"ConferenceTest.TheNewPointerFileNeverCarriesSetIdBits", kNoMode},
      {"PosixHostTest.ANoteInTheLockFileIsReadByNameTakenAwayAndKeptWhenTheFileIsReplaced",
       kNoMode},
      {"ConferenceTest.AKernelFileIsNoPointerFile", kNoLinkFollowed},
      {"ConferenceTest.APointerFileLinkedWithinTheBoardIsRunAtOnce", kNoLinkFollowed},
      {"ConferenceTest.ACheckTellsWhatTheNextRunWouldMeet", kNoReadOnly},
      {"ConferenceTest.TheStopTableLeadsFromAStopToItsCause", kNoReadOnly},
      {"SparseFileTest.*", kHolesUntold},
  };
}

// Searches PATH first, then the system directories, which an ordinary PATH may lack. The result is
// empty when no entry holds an executable of that name.
std::string FindProgram(const std::string& name) {
  std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) {
      end = path.size();
    }
    fs::path candidate = fs::path(path.substr(start, end - start)) / name;
    // An empty entry is skipped, not taken as the current directory. With PATH unset the text
    // begins with ':', so the first round has start and end both 0 and moves on to /usr/sbin.
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate.string();
    }
    // After the last entry end equals path.size(), so start becomes one more and the loop ends.
    start = end + 1;
  }
  return {};
}

// Starts the program without waiting for it and returns its pid, or -1 when it is not found or the
// fork fails. The caller must reap the child, through Await or waitpid.
pid_t Spawn(const std::vector<std::string>& command, const fs::path& log) {
  std::string program = FindProgram(command.front());
  if (program.empty()) {
    return -1;
  }
  // execv wants writable char pointers. argv points into these copies, so they must stay alive and
  // unchanged until the fork.
  std::vector<std::string> copies = command;
  std::vector<char*> argv;
  argv.reserve(copies.size() + 1);
  for (std::string& argument : copies) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  pid_t child = ::fork();
  if (child == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    // Appending lets the tools run one after another share a log without wiping what earlier ones
    // printed.
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in < 0 || out < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
        ::dup2(out, STDERR_FILENO) < 0) {
      ::_exit(126);
    }
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  return child;
}

// Gives the exit status, or -1 when a signal ended the child, so a killed tool never passes for a
// success.
int Await(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Before the daemon has mounted, statfs answers for the file system beneath the mount point, so
// the type changes only once the mount is there.
bool IsFuseMount(const fs::path& path) {
  struct statfs volume {};
  return ::statfs(path.c_str(), &volume) == 0 && volume.f_type == kFuseMagic;
}

void Require(bool condition, const std::string& what, const Volume& volume) {
  if (!condition) {
    throw std::runtime_error(what + "\n" + volume.Log());
  }
}

}  // namespace

// The table is built once and lives to the end of the program, so a Volume can keep a reference to
// its entry.
const std::vector<FileSystemKind>& FileSystemKinds() {
  static const std::vector<FileSystemKind> kinds = {
      {"ext4", Mounter::kLoop, {"mkfs.ext4", "-q", "-F"}, {}},
      {"xfs", Mounter::kLoop, {"mkfs.xfs", "-q", "-f"}, {}},
      {"btrfs", Mounter::kLoop, {"mkfs.btrfs", "-q", "-f"}, {}},
      {"tmpfs", Mounter::kTmpfs, {}, {}},
      {"overlay", Mounter::kOverlay, {}, {}},
      {"fat32", Mounter::kFuseFat, {"mkfs.vfat", "-F", "32"}, FatLeftOut()},
      {"exfat", Mounter::kExfatFuse, {"mkfs.exfat"}, FatLeftOut()},
      {"ntfs", Mounter::kNtfs3g, {"mkfs.ntfs", "-q", "-F", "-f"}, NtfsLeftOut()},
  };
  return kinds;
}

const FileSystemKind& KindNamed(const std::string& name) {
  for (const FileSystemKind& kind : FileSystemKinds()) {
    if (kind.name == name) {
      return kind;
    }
  }
  throw std::invalid_argument("no file system kind " + name);
}

// Collects everything that is lacking rather than stopping at the first, so a message can name it
// all.
std::vector<std::string> MissingPrograms(const FileSystemKind& kind) {
  std::vector<std::string> needed = {"mount", "umount"};
  if (!kind.make.empty()) {
    needed.push_back(kind.make.front());
  }
  switch (kind.mounter) {
    case Mounter::kFuseFat:
      needed.emplace_back("fusefat");
      break;
    case Mounter::kExfatFuse:
      needed.emplace_back("mount.exfat-fuse");
      needed.emplace_back("losetup");
      break;
    case Mounter::kNtfs3g:
      needed.emplace_back("ntfs-3g");
      break;
    default:
      break;
  }
  std::vector<std::string> missing;
  for (const std::string& program : needed) {
    if (FindProgram(program).empty()) {
      missing.push_back(program);
    }
  }
  // The kernel's own kinds need no FUSE device. For the others the device node is reported in the
  // same list as the programs.
  if (kind.mounter != Mounter::kLoop && kind.mounter != Mounter::kTmpfs &&
      kind.mounter != Mounter::kOverlay && !fs::exists("/dev/fuse")) {
    missing.emplace_back("/dev/fuse");
  }
  return missing;
}

// A result of -1 covers a program not found, a failed fork and a child ended by a signal.
int RunProgram(const std::vector<std::string>& command, const fs::path& log) {
  pid_t child = Spawn(command, log);
  return child < 0 ? -1 : Await(child);
}

Volume::Volume(const FileSystemKind& kind)
    : kind_(kind), image_(base_ / "image"), mountPoint_(base_ / "mnt"), log_(base_ / "tools.log") {
  fs::create_directory(mountPoint_);
  if (!kind.make.empty()) {
    int image = ::open(image_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // ftruncate sets the length without writing data, so the image takes up room on the host only
    // as blocks are written, where the host supports holes.
    Require(image >= 0 && ::ftruncate(image, kImageBytes) == 0, "no image file", *this);
    ::close(image);
    std::vector<std::string> make = kind.make;
    make.push_back(image_.string());
    Require(RunProgram(make, log_) == 0, "mkfs failed for " + kind.name, *this);
  }
  if (kind.mounter == Mounter::kExfatFuse) {
    fs::path device = base_ / "device";
    // The device file stands in for the log here, because losetup prints the name of the device it
    // chose and that name is read back below.
    Require(RunProgram({"losetup", "-f", "--show", image_.string()}, device) == 0, "losetup failed",
            *this);
    loopDevice_ = ReadFile(device);
    // The name ends in a newline, which would otherwise become part of the argument to mount and
    // losetup -d.
    while (!loopDevice_.empty() && (loopDevice_.back() == '\n' || loopDevice_.back() == ' ')) {
      loopDevice_.pop_back();
    }
  }
  // A constructor that throws gets no destructor call, so the loop device has to be detached here
  // or it would stay attached after the test.
  try {
    Mount();
  } catch (...) {
    if (!loopDevice_.empty()) {
      RunProgram({"losetup", "-d", loopDevice_}, log_);
    }
    throw;
  }
}

Volume::~Volume() {
  Unmount();
  if (!loopDevice_.empty()) {
    RunProgram({"losetup", "-d", loopDevice_}, log_);
  }
}

void Volume::Mount() {
  std::string image = image_.string();
  std::string target = mountPoint_.string();
  int status = -1;
  switch (kind_.mounter) {
    case Mounter::kLoop:
      status = RunProgram({"mount", "-o", "loop", image, target}, log_);
      break;
    case Mounter::kTmpfs:
      status = RunProgram({"mount", "-t", "tmpfs", "-o", "size=320m", "zapmark", target}, log_);
      break;
    case Mounter::kOverlay: {
      for (const char* layer : {"lower", "upper", "work"}) {
        // Existing directories are accepted, so a remount finds the same layers and the files
        // written before it.
        fs::create_directories(base_ / layer);
      }
      std::string layers = "lowerdir=" + (base_ / "lower").string() +
                           ",upperdir=" + (base_ / "upper").string() +
                           ",workdir=" + (base_ / "work").string();
      status = RunProgram({"mount", "-t", "overlay", "overlay", "-o", layers, target}, log_);
      break;
    }
    case Mounter::kFuseFat: {
      // With -f the daemon stays in the foreground as a direct child, so Unmount can wait for its
      // exit. Its pid says nothing of whether the mount is ready, hence the polling.
      fuseDaemon_ = Spawn({"fusefat", "-f", "-o", "rw+", image, target}, log_);
      Require(fuseDaemon_ > 0, "fusefat did not start", *this);
      // Waits at most 200 times 25 ms, about 5 seconds.
      for (int i = 0; i < 200 && !IsFuseMount(mountPoint_); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      status = IsFuseMount(mountPoint_) ? 0 : -1;
      if (status != 0) {
        ::kill(fuseDaemon_, SIGKILL);
        Await(fuseDaemon_);
        // Clearing the pid after reaping keeps a later step from signalling a process that is
        // gone.
        fuseDaemon_ = -1;
      }
      break;
    }
    case Mounter::kExfatFuse:
      status = RunProgram({"mount.exfat-fuse", loopDevice_, target}, log_);
      break;
    case Mounter::kNtfs3g:
      status = RunProgram({"ntfs-3g", image, target}, log_);
      break;
  }
  Require(status == 0, "mount failed for " + kind_.name, *this);
  // Set only after success, so Unmount does nothing after a failed mount.
  mounted_ = true;
}

void Volume::Unmount() {
  if (!mounted_) {
    return;
  }
  mounted_ = false;
  bool done = false;
  // A volume still in use refuses to unmount, so up to 20 tries are made, 100 ms apart. After
  // about 2 seconds the lazy unmount takes it out of the tree and leaves the rest until its last
  // user is gone.
  for (int attempt = 0; attempt < 20 && !done; ++attempt) {
    done = RunProgram({"umount", mountPoint_.string()}, log_) == 0;
    if (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (!done) {
    RunProgram({"umount", "-l", mountPoint_.string()}, log_);
  }
  if (fuseDaemon_ > 0) {
    // The daemon writes what it still holds to the image before it exits.
    for (int i = 0; i < 400; ++i) {
      // WNOHANG gives 0 while the daemon runs and its pid once it has ended. The wait lasts up to
      // 400 times 25 ms, about 10 seconds, before it is killed.
      int status = 0;
      if (::waitpid(fuseDaemon_, &status, WNOHANG) == fuseDaemon_) {
        fuseDaemon_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (fuseDaemon_ > 0) {
      ::kill(fuseDaemon_, SIGKILL);
      Await(fuseDaemon_);
      fuseDaemon_ = -1;
    }
  }
}

void Volume::Remount() {
  if (kind_.mounter == Mounter::kTmpfs) {
    // A tmpfs lives only while it is mounted; a remount in place is what it has.
    Require(RunProgram({"mount", "-o", "remount", mountPoint_.string()}, log_) == 0,
            "remount failed for tmpfs", *this);
    return;
  }
  // If the new mount throws, mounted_ is already false, so the destructor tries no second unmount
  // but still detaches the loop device.
  Unmount();
  Mount();
}

std::string Volume::Log() const {
  return ReadFile(log_);
}

}  // namespace testing_support
