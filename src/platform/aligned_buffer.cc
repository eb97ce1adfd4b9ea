/*
 * Allocates and frees page-aligned bytes, keeping a block until a larger one is needed.
 */
#include "platform/aligned_buffer.h"

#include <new>

namespace certlift {

void AlignedBuffer::Free::operator()(char* p) const {
  ::operator delete (p, std::align_val_t{kAlignment});
}

void AlignedBuffer::Resize(size_t size) {
  if (size > capacity_) {
    bytes_.reset();
    // Zeroed before allocating, so a throw leaves an empty buffer.
    capacity_ = 0;
    size_ = 0;
    bytes_.reset(static_cast<char*>(
        ::operator new (size, std::align_val_t{kAlignment})));
    capacity_ = size;
  }
  size_ = size;
}

}  // namespace certlift
