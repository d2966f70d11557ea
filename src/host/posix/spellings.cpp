// Finding a DOS name component's spelling in a directory open as a descriptor.
#include "host/posix/spellings.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "host/dos_names.h"
#include "host/linux/volumes.h"

namespace host {
namespace {

// Names with up to this many letters are looked for spelling by spelling (at most 256 looks)
// rather than by reading the directory.
constexpr std::size_t kMostLettersLookedFor = 8;

bool Exists(int directory, const std::string& name) {
  struct stat status {};
  return ::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

std::optional<std::string> FindSpelling(int directory, std::string_view component,
                                        std::optional<std::vector<std::string>>& listing) {
  if (!IsOnFuseVolume(directory)) {
    std::string exact(component);
    if (Exists(directory, exact)) {
      return exact;
    }
    std::vector<std::string> variants = CaseVariants(component, kMostLettersLookedFor);
    if (!variants.empty()) {
      for (const std::string& variant : variants) {
        if (variant != exact && Exists(directory, variant)) {
          return variant;
        }
      }
      return std::nullopt;
    }
  }
  if (!listing) {
    listing = ListDirectory(directory);
  }
  return StoredSpelling(*listing, component);
}

std::vector<std::string> ListDirectory(int directory) {
  std::vector<std::string> names;
  int fd = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return names;
  }
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return names;
  }
  while (const dirent* entry = ::readdir(listing)) {
    names.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  std::sort(names.begin(), names.end());
  return names;
}
}  // namespace host
