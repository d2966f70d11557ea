// A conference held as another run holds it: its lock taken beside the pointer file through a
// file system of its own, on every host.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host/native.h"

namespace testing_support {

class ConferenceHolder {
 public:
  explicit ConferenceHolder(const std::filesystem::path& pointer) {
    EXPECT_EQ(files_.OpenDirectory(pointer.parent_path().string(), directory_), host::kDone);
    EXPECT_EQ(
        files_.Open(directory_, pointer.filename().string(), 1, host::Access::kForReading, file_),
        host::kDone);
    bool taken = false;
    std::string leaf = pointer.stem().string() + (pointer.extension() == ".ptr" ? ".lck" : ".LCK");
    EXPECT_EQ(files_.LockConference(directory_, leaf, file_, lock_, taken), host::kDone);
    EXPECT_TRUE(taken);
    held_ = taken;
  }
  ConferenceHolder(const ConferenceHolder&) = delete;
  ConferenceHolder& operator=(const ConferenceHolder&) = delete;
  ~ConferenceHolder() {
    LetGo();
    files_.CloseDirectory(directory_);
  }
  void LetGo() {
    if (held_) {
      files_.Unlock(lock_);
      static_cast<void>(files_.Close(file_));
      held_ = false;
    }
  }

 private:
  host::NativeFileSystem files_;
  host::Directory directory_;
  host::File file_;
  host::Lock lock_;
  bool held_ = false;
};

}  // namespace testing_support
