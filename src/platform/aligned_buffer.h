// Memory that the system copies file bytes into or out of, placed at a page
// boundary. An allocator's block starts a few bytes past one (16 with
// glibc's large blocks), and on some processors the kernel's copy into a
// destination at such an offset runs four times slower than into a page.
#ifndef CERTLIFT_PLATFORM_ALIGNED_BUFFER_H_
#define CERTLIFT_PLATFORM_ALIGNED_BUFFER_H_

#include <stddef.h>

#include <memory>
#include <string_view>

namespace certlift {

/// A buffer of bytes that starts at a page boundary; its bytes are not
/// initialised. Allocation failure throws std::bad_alloc, as `new` does.
class AlignedBuffer {
 public:
  /// Where the buffer starts: a multiple of this.
  static constexpr size_t kAlignment = 4096;

  AlignedBuffer() = default;
  explicit AlignedBuffer(size_t size) { Resize(size); }

  /// Makes the buffer `size` bytes long. It moves (and its bytes are lost)
  /// only when it grows past what it ever held.
  void Resize(size_t size);

  char* data() { return bytes_.get(); }
  const char* data() const { return bytes_.get(); }
  size_t size() const { return size_; }
  std::string_view view() const { return {bytes_.get(), size_}; }

 private:
  struct Free {
    void operator()(char* p) const;
  };
  std::unique_ptr<char, Free> bytes_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace certlift

#endif  // CERTLIFT_PLATFORM_ALIGNED_BUFFER_H_
