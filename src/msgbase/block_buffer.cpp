// The memory of one block of the pass, on a page boundary.
#include "msgbase/block_buffer.h"

#include <new>

namespace msgbase {

BlockBuffer::BlockBuffer()
    : bytes_(static_cast<std::byte*>(::operator new[](kBlockBytes, std::align_val_t{4096}))) {}

void BlockBuffer::Release::operator()(std::byte* bytes) const {
  ::operator delete[](bytes, std::align_val_t{4096});
}

}  // namespace msgbase
