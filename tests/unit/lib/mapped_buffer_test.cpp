#include "lib/mapped_buffer.hpp" // Test that the header is self-contained.

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <utility>

using namespace tarnu;

TEST(MappedBuffer, HoldsWritableZeroedBytesAndMovesThemWhole) {
    MappedBuffer none;
    EXPECT_EQ(none.get(), nullptr);
    EXPECT_EQ(none.size(), 0u);

    constexpr std::size_t kSize = 3 * 4096 + 5; // not a whole number of pages
    MappedBuffer buffer(kSize);
    ASSERT_NE(buffer.get(), nullptr);
    EXPECT_EQ(buffer.size(), kSize);
    EXPECT_EQ(buffer.get()[0], 0);
    EXPECT_EQ(buffer.get()[kSize - 1], 0);
    std::memset(buffer.get(), 'x', kSize);

    char* bytes = buffer.get();
    MappedBuffer moved(std::move(buffer));
    EXPECT_EQ(moved.get(), bytes);
    EXPECT_EQ(moved.size(), kSize);
    // A moved-from buffer is empty.
    EXPECT_EQ(buffer.get(), nullptr); // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(buffer.size(), 0u);     // NOLINT(bugprone-use-after-move)

    MappedBuffer other(4096);
    char* otherBytes = other.get();
    other = std::move(moved); // the old mapping goes with the moved-from side
    EXPECT_EQ(other.get(), bytes);
    EXPECT_EQ(other.get()[kSize - 1], 'x');
    EXPECT_EQ(moved.get(), otherBytes); // NOLINT(bugprone-use-after-move)
}

TEST(MappedBuffer, AnImpossibleSizeIsABadAlloc) {
    EXPECT_THROW(MappedBuffer(static_cast<std::size_t>(-1) / 2), std::bad_alloc);
}
