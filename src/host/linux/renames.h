// The exchange of two names, which only Linux has (renameat2), for the portable code.
#pragma once

namespace host {

// Exchanges the files that two names in the directory hold, at once; false, with errno, where
// it cannot (EINVAL or ENOSYS where the file system or kernel has no exchange).
bool ExchangeNames(int directory, const char* one, const char* other);

}  // namespace host
