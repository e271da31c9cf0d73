/*
 * Checks SmallFileCache, which keeps file bytes keyed by a file's stat result. fileStatus builds a
 * regular-file status with a fixed device, times well before kNow, and a given inode and size;
 * bytesOf makes the shared bytes to offer. offer takes the status, the bytes and the current time.
 * find answers only for a status equal in every field the tests vary. The tests also cover which
 * files offer keeps, eviction under a byte budget, and forget.
 */
#include "lib/small_file_cache.hpp" // Test that the header is self-contained.

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tarnu {
namespace {

// A fixed clock of 1000000 seconds and 500 nanoseconds is passed to offer, so the settling checks
// do not depend on real time.
constexpr timespec kNow{1'000'000, 500};

struct stat fileStatus(ino_t ino, std::size_t size) {
    struct stat st {};
    st.st_dev = 7;
    st.st_ino = ino;
    st.st_mode = S_IFREG | 0644;
    st.st_size = static_cast<off_t>(size);
    // The file was modified 100 s and changed 50 s before kNow, so a default file has settled.
    st.st_mtim = {kNow.tv_sec - 100, 1};
    st.st_ctim = {kNow.tv_sec - 50, 2};
    return st;
}

SmallFileCache::Bytes bytesOf(std::size_t size, char fill = 'x') {
    return std::make_shared<const std::string>(size, fill);
}

TEST(SmallFileCache, AnswersOnlyWhileTheStatusIsExactlyTheSame) {
    // Each change alters one field the cache compares, and the old entry must not answer the
    // changed status.
    const std::function<void(struct stat&)> changes[] = {
        [](struct stat& st) { st.st_ino += 1; },          // replaced by another file
        [](struct stat& st) { st.st_dev += 1; },          // another file system
        [](struct stat& st) { st.st_size -= 1; },         // truncated
        [](struct stat& st) { st.st_mtim.tv_nsec += 1; }, // written, times set back by hand
        [](struct stat& st) { st.st_mtim.tv_sec -= 1; },
        [](struct stat& st) { st.st_ctim.tv_nsec += 1; }, // any change of content or status
        [](struct stat& st) { st.st_ctim.tv_sec += 1; },
        [](struct stat& st) { st.st_mode = S_IFREG | 0600; },
        [](struct stat& st) { st.st_mode = S_IFLNK | 0777; }, // now a link
    };
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        SCOPED_TRACE(i);
        SmallFileCache cache(1 << 20);
        struct stat st = fileStatus(1, 100);
        auto bytes = bytesOf(100);
        ASSERT_TRUE(cache.offer(st, bytes, kNow));
        EXPECT_EQ(cache.find(st), bytes);
        struct stat changed = st;
        changes[i](changed);
        EXPECT_EQ(cache.find(changed), nullptr);
    }
}

TEST(SmallFileCache, KeepsOnlySettledRegularFilesReadWhole) {
    struct Case {
        const char* What;
        std::function<void(struct stat&)> Change;
        std::size_t Read;
        bool Kept;
    };
    const Case cases[] = {
        {"settled", [](struct stat&) {}, 100, true},
        {"changed exactly a second ago",
         [](struct stat& st) {
             // A change time exactly one second before kNow is kept, while one nanosecond later is
             // refused: a file is kept only once its change time is at least a second old.
             st.st_ctim = {kNow.tv_sec - 1, kNow.tv_nsec};
         },
         100, true},
        {"changed just under a second ago",
         [](struct stat& st) {
             st.st_ctim = {kNow.tv_sec - 1, kNow.tv_nsec + 1};
         },
         100, false},
        {"changed now", [](struct stat& st) { st.st_ctim = kNow; }, 100, false},
        {"changed in the future",
         [](struct stat& st) {
             st.st_ctim = {kNow.tv_sec + 9, 0};
         },
         100, false},
        {"modified now, changed long ago", [](struct stat& st) { st.st_mtim = kNow; }, 100, true},
        {"read short", [](struct stat&) {}, 99, false},
        {"read long", [](struct stat&) {}, 101, false},
        {"a folder", [](struct stat& st) { st.st_mode = S_IFDIR | 0755; }, 100, false},
        {"too large", [](struct stat& st) { st.st_size = SmallFileCache::kLargestFile + 1; },
         SmallFileCache::kLargestFile + 1, false},
        {"largest kept", [](struct stat& st) { st.st_size = SmallFileCache::kLargestFile; },
         SmallFileCache::kLargestFile, true},
        {"empty", [](struct stat& st) { st.st_size = 0; }, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        SmallFileCache cache(1 << 20);
        struct stat st = fileStatus(1, 100);
        c.Change(st);
        auto bytes = bytesOf(c.Read);
        // offer's result, find and files() must agree, so a refused file leaves nothing behind.
        EXPECT_EQ(cache.offer(st, bytes, kNow), c.Kept);
        EXPECT_EQ(cache.find(st), c.Kept ? bytes : nullptr);
        EXPECT_EQ(cache.files(), c.Kept ? 1u : 0u);
    }
}

TEST(SmallFileCache, StaysWithinItsBudgetDroppingTheLeastRecentlyUsed) {
    // Three 1000-byte files fill the 3000-byte budget exactly.
    SmallFileCache cache(3000);
    for (ino_t ino = 1; ino <= 3; ++ino)
        ASSERT_TRUE(cache.offer(fileStatus(ino, 1000), bytesOf(1000, char('0' + ino)), kNow));
    EXPECT_EQ(cache.bytes(), 3000u);
    ASSERT_NE(cache.find(fileStatus(1, 1000)), nullptr); // 1 is now the most recent
    // File 4 needs 1000 bytes. Finding file 1 just refreshed it, so the least recently used entry,
    // file 2, is the one that goes.
    ASSERT_TRUE(cache.offer(fileStatus(4, 1000), bytesOf(1000), kNow));
    EXPECT_EQ(cache.find(fileStatus(2, 1000)), nullptr); // the least recent went
    EXPECT_NE(cache.find(fileStatus(1, 1000)), nullptr);
    EXPECT_NE(cache.find(fileStatus(3, 1000)), nullptr);
    EXPECT_EQ(cache.bytes(), 3000u);

    // A file offered again replaces its entry; a stale entry found is dropped.
    ASSERT_TRUE(cache.offer(fileStatus(1, 500), bytesOf(500, 'n'), kNow));
    // The 500-byte replacement frees 500 bytes: 3000 - 1000 + 500 = 2500.
    EXPECT_EQ(*cache.find(fileStatus(1, 500)), std::string(500, 'n'));
    EXPECT_EQ(cache.bytes(), 2500u);
    struct stat touched = fileStatus(3, 1000);
    touched.st_ctim.tv_sec += 1;
    // A find with a newer change time drops file 3's entry, leaving files 1 and 4 and 2500 - 1000
    // = 1500 bytes.
    EXPECT_EQ(cache.find(touched), nullptr);
    EXPECT_EQ(cache.files(), 2u);
    EXPECT_EQ(cache.bytes(), 1500u);

    // Bytes handed out outlive their entry.
    auto held = cache.find(fileStatus(4, 1000));
    cache.forget(fileStatus(4, 1000));
    EXPECT_EQ(cache.find(fileStatus(4, 1000)), nullptr);
    // The shared pointer handed out keeps its 1000 bytes alive after forget has removed the entry.
    EXPECT_EQ(held->size(), 1000u);
}

} // namespace
} // namespace tarnu
