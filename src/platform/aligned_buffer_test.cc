#include "platform/aligned_buffer.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>

namespace certlift {
namespace {

bool AtPage(const char* p) {
  return reinterpret_cast<uintptr_t>(p) % AlignedBuffer::kAlignment == 0;
}

TEST(AlignedBufferTest, StartsAtAPageWhateverItsSize) {
  // Small sizes come from the allocator's heap, large ones from mappings
  // of their own; neither starts at a page of itself.
  for (size_t size : {size_t{1}, size_t{100}, size_t{4096}, size_t{65536},
                      size_t{256} << 10, size_t{3} << 20}) {
    AlignedBuffer buffer(size);
    ASSERT_TRUE(AtPage(buffer.data())) << size;
    EXPECT_EQ(buffer.size(), size);
    memset(buffer.data(), 'x', size);
    EXPECT_EQ(buffer.view(), std::string(size, 'x'));
  }
}

TEST(AlignedBufferTest, ShrinkingKeepsBytesAndGrowingStaysAligned) {
  AlignedBuffer buffer;
  EXPECT_EQ(buffer.size(), 0u);
  buffer.Resize(8192);
  memcpy(buffer.data(), "abcd", 4);
  const char* first = buffer.data();
  buffer.Resize(4);
  EXPECT_EQ(buffer.data(), first);
  EXPECT_EQ(buffer.view(), "abcd");
  buffer.Resize(8000);  // within what it held: stays
  EXPECT_EQ(buffer.data(), first);
  buffer.Resize(size_t{1} << 20);
  EXPECT_TRUE(AtPage(buffer.data()));
  EXPECT_EQ(buffer.size(), size_t{1} << 20);
}

}  // namespace
}  // namespace certlift
