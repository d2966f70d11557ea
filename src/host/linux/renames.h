// The exchange of two names (renameat2) and a file's write-back started without waiting for it
// (sync_file_range), which only Linux has, for the portable code.
#pragma once

namespace host {

// Exchanges the files that two names in the directory hold, at once; false, with errno, where
// it cannot (EINVAL or ENOSYS where the file system or kernel has no exchange).
bool ExchangeNames(int directory, const char* one, const char* other);

// Starts writing the open file's dirty pages to the disk, without waiting for them. Whatever
// the file system answers, the flush that follows does what is left.
void StartWritingBack(int file);

}  // namespace host
