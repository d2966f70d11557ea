// An account of the test's own, made for it (useradd) and removed after it (userdel); for the
// tests that run as root.
#pragma once

#include <pwd.h>
#include <sys/types.h>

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

}  // namespace testing_support
