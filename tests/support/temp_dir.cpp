#include "support/temp_dir.h"

#include <algorithm>
#include <random>
#include <stdexcept>

namespace testing_support {

TempDir::TempDir() {
  // A fresh name, created only if nobody has it, on every host.
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path candidate =
        std::filesystem::temp_directory_path() / ("zapmark-test-" + std::to_string(random()));
    // False means that the name exists already, and another is tried; other errors throw at once.
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("no fresh temporary directory");
}

TempDir::~TempDir() {
  RemoveTree(path_);
}

void RemoveTree(const std::filesystem::path& path) {
  std::error_code ignored;
  // Tests leave read-only files behind; make everything writable so that it can go.
  for (auto it = std::filesystem::recursive_directory_iterator(path, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // Changing permissions follows links, so a link could otherwise alter a file outside the tree.
    if (!it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::remove_all(path, ignored);
}

std::vector<std::string> ListDirectory(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    std::string name = entry.path().filename().string();
    // A conference's lock file, which the first run makes and no run removes, is the lock
    // tests' to look at; everything else a run leaves is listed.
    std::string extension = entry.path().extension().string();
    if (extension != ".LCK" && extension != ".lck") {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace testing_support
