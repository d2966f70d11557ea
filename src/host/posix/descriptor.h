// A descriptor with one owner, closed when the owner goes.
#pragma once

#include <unistd.h>

namespace host::posix {

// Owns a descriptor (or none, -1) and closes it when it goes or when another takes its place;
// one that is released belongs to whoever took it, and is no longer closed here. Whatever
// return path a call takes, a descriptor it has not handed on is closed.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace host::posix
