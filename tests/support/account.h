// An account of the test's own, made for it (useradd) and removed after it (userdel); for the
// tests that run as root.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/run_binary.h"

namespace testing_support {

class Account {
 public:
  explicit Account(const std::string& name) : name_(name) {
    if (::getpwnam(name.c_str()) == nullptr) {
      made_ =
          RunBinary("/usr/sbin/useradd", {"-M", "-N", "-s", "/usr/sbin/nologin", name}).status == 0;
    }
    const passwd* account = ::getpwnam(name.c_str());
    if (account != nullptr) {
      uid_ = account->pw_uid;
      gid_ = account->pw_gid;
    }
  }
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;
  ~Account() {
    if (made_) {
      static_cast<void>(RunBinary("/usr/sbin/userdel", {name_}));
    }
  }
  bool exists() const { return uid_ != 0; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_;
  bool made_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// Why the account cannot open the directory, with its own IDs and no other groups; empty when
// it can. A test that acts as the account looks first, so that a temporary directory under a
// folder closed to others fails the test at once, saying so, instead of leaving it to wait for
// a process of the account's that never comes.
inline std::string CannotReach(const Account& account, const std::filesystem::path& directory) {
  pid_t child = ::fork();
  if (child < 0) {
    return "fork failed";
  }
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 ||
        ::setresgid(account.gid(), account.gid(), account.gid()) != 0 ||
        ::setresuid(account.uid(), account.uid(), account.uid()) != 0) {
      ::_exit(255);
    }
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::_exit(fd >= 0 ? 0 : errno);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int error = WIFEXITED(status) ? WEXITSTATUS(status) : 254;
  if (error == 0) {
    return {};
  }
  std::string why = error == 255   ? "its IDs could not be taken"
                    : error == 254 ? "the look ended by a signal"
                                   : std::strerror(error);
  return "the account " + account.name() + " cannot reach " + directory.string() + " (" + why +
         "): give the tests a temporary directory (TMPDIR) under folders every account may enter";
}

}  // namespace testing_support
