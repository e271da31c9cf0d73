/*
 * Tests LockTable, which stores WebDAV locks as one ".lock" file per token in a ".tarnu-locks"
 * folder inside a shared root. Share makes a temporary folder, opens it as a directory handle and
 * hands out LockTable instances over it. Several instances over one folder stand in for separate
 * servers that share locks only through those files. lockOn builds DavLock values with distinct
 * urn:uuid tokens taken from a counter. The tests cover conflicts between shared or exclusive and
 * depth 0 or infinity locks, lookups covering and below a path, expiry, refresh, removal,
 * read-only stores, malformed tokens and corrupt files.
 */
#include "dav_locks.hpp" // Test that the header is self-contained.

#include "failure.hpp"
#include "lib/descriptor.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace tarnu {
namespace {

namespace fs = std::filesystem;

// A fresh shared folder, opened as the server opens its root.
class Share {
public:
    Share() {
        char pattern[] = "/tmp/tarnu-locks-XXXXXX";
        // mkdtemp fills the X's of pattern in place; path_ copies the result before pattern goes
        // out of scope.
        path_ = ::mkdtemp(pattern);
        // O_PATH | O_DIRECTORY names the folder without opening it for reading, and fails if path_
        // is not a directory.
        root_ = Descriptor(::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    // Removes the folder along with every lock file the test wrote.
    ~Share() { fs::remove_all(path_); }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    /// A lock store over this share, as one server instance holds it.
    std::unique_ptr<LockTable> store(bool readOnly = false) const {
        // Every call gives a new, independent table, so two calls act like two servers over the
        // same folder.
        auto table = std::make_unique<LockTable>();
        table->open(root_.get(), readOnly, path_ + "/.tarnu-locks");
        return table;
    }
    fs::path locks() const { return fs::path(path_) / ".tarnu-locks"; }
    // Counts stored locks as the ".lock" files in the lock folder, not counting names that begin
    // with a dot; it gives 0 when the folder does not exist yet.
    std::size_t lockFiles() const {
        std::size_t n = 0;
        if (fs::exists(locks()))
            for (const auto& e : fs::directory_iterator(locks()))
                n += e.path().extension() == ".lock" &&
                     !e.path().filename().string().starts_with('.');
        return n;
    }

private:
    std::string path_;
    Descriptor root_;
};

// Shared by every test in the process, so no two locks made here ever share a token.
int serial = 0;

DavLock lockOn(const std::string& root, bool exclusive, bool infinite, long long seconds = 600) {
    int n = ++serial;
    char id[40];
    // n fills the first group and the last group in hex, so lock 1 gets
    // "00000001-0000-4000-8000-000000000001": 36 characters plus the NUL fit in id.
    std::snprintf(id, sizeof id, "0000%04x-0000-4000-8000-%012x", n, n);
    DavLock lock;
    lock.Token = std::string("urn:uuid:") + id;
    lock.Root = root;
    lock.Exclusive = exclusive;
    lock.Infinite = infinite;
    lock.Owner = "<D:href xmlns:D=\"DAV:\">mailto:someone@example.org</D:href>";
    lock.Principal = "alice";
    lock.Seconds = seconds;
    // Expiry is measured from the real clock, so a lock made here stays alive for the whole test
    // unless Expires is moved.
    lock.Expires = LockTable::Clock::now() + std::chrono::seconds(seconds);
    return lock;
}

// The three properties of a lock that decide whether it conflicts with another.
struct Shape {
    const char* Root;
    bool Exclusive;
    bool Infinite;
};

// In these cases a conflict needs at least one exclusive lock and overlapping reach: the same
// root, the new path inside a held depth-infinity lock, or a held lock inside a new depth-infinity
// lock. The answer is the root of the held lock that is in the way.
TEST(LockTable, ConflictRules) {
    struct Case {
        Shape Held;
        Shape Asked;
        const char* Conflict; // the root answered, "" when the new lock is granted
    } cases[] = {
        {{"/a", true, false}, {"/a", true, false}, "/a"},
        {{"/a", false, false}, {"/a", false, false}, ""},
        {{"/a", false, false}, {"/a", true, false}, "/a"},
        {{"/a", true, false}, {"/a", false, true}, "/a"},
        {{"/a", true, false}, {"/a/b", true, false}, ""},    // depth 0 covers no member
        {{"/a", true, true}, {"/a/b/c", true, false}, "/a"}, // depth infinity does
        {{"/a", false, true}, {"/a/b", false, false}, ""},   // two shared locks meet freely
        {{"/a", false, true}, {"/a/b", true, true}, "/a"},
        {{"/a/b", true, false}, {"/a", true, true}, "/a/b"}, // a new tree lock meets one below
        {{"/a/b", true, false}, {"/a", true, false}, ""},
        {{"/a/b", false, false}, {"/a", false, true}, ""},
        {{"/ab", true, true}, {"/a", true, true}, ""}, // a longer name is no member
        {{"/a", true, true}, {"/ab", true, false}, ""},
        {{"/", true, true}, {"/x", true, false}, "/"},
        {{"/x", true, false}, {"/", true, true}, "/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Held.Root) + " then " + c.Asked.Root);
        // A fresh folder for each case, so locks from earlier cases cannot interfere.
        Share share;
        auto table = share.store();
        ASSERT_EQ(table->add(lockOn(c.Held.Root, c.Held.Exclusive, c.Held.Infinite)), std::nullopt);
        std::optional<std::string> got =
            table->add(lockOn(c.Asked.Root, c.Asked.Exclusive, c.Asked.Infinite));
        EXPECT_EQ(got.value_or(""), c.Conflict);
        // A refused lock writes no file: one file on a conflict, two when both locks are granted.
        EXPECT_EQ(share.lockFiles(), got ? 1u : 2u);
    }
}

// As these cases show, covering(p) gives the locks rooted at p and the depth-infinity locks rooted
// at an ancestor of p. below(p) gives the locks rooted strictly under p.
TEST(LockTable, CoveringAndBelow) {
    Share share;
    auto table = share.store();
    for (const Shape& s :
         {Shape{"/a", false, true}, Shape{"/a/b", false, false}, Shape{"/a/b/c", false, false},
          Shape{"/ab", true, false}, Shape{"/d", true, false}})
        ASSERT_EQ(table->add(lockOn(s.Root, s.Exclusive, s.Infinite)), std::nullopt);
    // Sorting makes the comparison independent of the order the table returns locks in.
    auto roots = [](const std::vector<DavLock>& locks) {
        std::vector<std::string> out;
        for (const DavLock& l : locks)
            out.push_back(l.Root);
        std::sort(out.begin(), out.end());
        return out;
    };
    using V = std::vector<std::string>;
    struct Case {
        const char* Path;
        V Covering;
        V Below;
    } cases[] = {
        {"/", {}, {"/a", "/a/b", "/a/b/c", "/ab", "/d"}},
        {"/a", {"/a"}, {"/a/b", "/a/b/c"}},
        {"/a/b", {"/a", "/a/b"}, {"/a/b/c"}},
        {"/a/x/y", {"/a"}, {}},
        {"/ab", {"/ab"}, {}},
        {"/d/e", {}, {}}, // the lock on /d has depth 0
        {"/e", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Path);
        EXPECT_EQ(roots(table->covering(c.Path)), c.Covering);
        EXPECT_EQ(roots(table->below(c.Path)), c.Below);
    }
}

TEST(LockTable, KeepsEveryFieldAndOddPaths) {
    Share share;
    // The root holds a percent escape, bytes that are not valid UTF-8 and spaces, to show it is
    // stored and compared byte for byte.
    DavLock lock = lockOn("/a %25b/\xff\xfe name", false, true, 3600);
    lock.Principal = "bob \xe9";
    ASSERT_EQ(share.store()->add(lock), std::nullopt);
    // Read through a second store, so every field comes back from the file rather than from
    // memory.
    std::optional<DavLock> got = share.store()->byToken(lock.Token);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Root, lock.Root);
    EXPECT_EQ(got->Principal, lock.Principal);
    EXPECT_EQ(got->Owner, lock.Owner);
    EXPECT_FALSE(got->Exclusive);
    EXPECT_TRUE(got->Infinite);
    EXPECT_EQ(got->Seconds, 3600);
    // Compared in whole milliseconds, the resolution the file keeps in expires_ms.
    EXPECT_EQ(
        std::chrono::duration_cast<std::chrono::milliseconds>(got->Expires - lock.Expires).count(),
        0);
    // A path under the odd root is still covered through the lock's infinite depth.
    EXPECT_EQ(share.store()->covering("/a %25b/\xff\xfe name/x").size(), 1u);
}

TEST(LockTable, ExpiredLocksEndAndGo) {
    Share share;
    auto table = share.store();
    DavLock old = lockOn("/a", true, true);
    // The lock is already expired when it is added, yet add still writes its file.
    old.Expires = LockTable::Clock::now() - std::chrono::seconds(1);
    ASSERT_EQ(table->add(old), std::nullopt);
    ASSERT_EQ(share.lockFiles(), 1u);
    // An expired lock is invisible to every lookup and cannot be refreshed.
    EXPECT_TRUE(table->covering("/a/b").empty());
    EXPECT_EQ(table->byToken(old.Token), std::nullopt);
    EXPECT_EQ(table->refresh(old.Token, 600), std::nullopt);
    EXPECT_EQ(share.lockFiles(), 0u); // removed when read
    // An expired lock is in nobody's way.
    DavLock stale = lockOn("/b", true, false);
    stale.Expires = LockTable::Clock::now() - std::chrono::seconds(1);
    ASSERT_EQ(table->add(stale), std::nullopt);
    // The same root is granted despite the stale exclusive lock, and only the new lock's file
    // remains.
    EXPECT_EQ(table->add(lockOn("/b", true, false)), std::nullopt);
    EXPECT_EQ(share.lockFiles(), 1u);
}

TEST(LockTable, RefreshAndRemove) {
    Share share;
    auto one = share.store();
    auto other = share.store();
    DavLock lock = lockOn("/a", true, false, 60);
    ASSERT_EQ(one->add(lock), std::nullopt);
    // Refresh replaces Seconds and restarts Expires from now with the new duration.
    std::optional<DavLock> fresh = one->refresh(lock.Token, 3000);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->Seconds, 3000);
    // The old lock expired 60 seconds after it was made and the refreshed one 3000 seconds after,
    // about 2940 seconds later, well past 2000.
    EXPECT_GT(fresh->Expires, lock.Expires + std::chrono::seconds(2000));
    // The other store reads the refreshed values from the file.
    std::optional<DavLock> seen = other->byToken(lock.Token);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->Seconds, 3000);
    EXPECT_EQ(seen->Expires, fresh->Expires);
    // A well-formed token that names no lock cannot be refreshed.
    EXPECT_EQ(one->refresh("urn:uuid:00000000-0000-4000-8000-00000000ffff", 60), std::nullopt);

    // Only the first removal succeeds, whichever store makes it.
    EXPECT_TRUE(other->remove(lock.Token));
    EXPECT_FALSE(one->remove(lock.Token));
    EXPECT_EQ(one->byToken(lock.Token), std::nullopt);
    EXPECT_TRUE(one->covering("/a").empty());
    // After removal the root is free for a new exclusive lock.
    EXPECT_EQ(one->add(lockOn("/a", true, false)), std::nullopt);
}

TEST(LockTable, RemoveTreeTakesThePathAndWhatIsBelow) {
    Share share;
    auto table = share.store();
    for (const char* root : {"/a", "/a/b", "/a/b/c", "/ab", "/c"})
        ASSERT_EQ(table->add(lockOn(root, false, false)), std::nullopt);
    // Takes "/a", "/a/b" and "/a/b/c" but not "/ab", whose name only starts with "/a".
    table->removeTree("/a");
    std::vector<std::string> left;
    for (const DavLock& l : table->below("/"))
        left.push_back(l.Root);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"/ab", "/c"}));
    EXPECT_EQ(share.lockFiles(), 2u);
}

// Neither store keeps its own view, so each one sees the other's adds and removals on its next
// call.
TEST(LockTable, TwoStoresOverOneFolderSeeEachOther) {
    Share share;
    auto a = share.store();
    auto b = share.store();
    DavLock lock = lockOn("/doc", true, true);
    ASSERT_EQ(a->add(lock), std::nullopt);
    ASSERT_EQ(b->covering("/doc/x").size(), 1u);
    EXPECT_EQ(b->covering("/doc/x")[0].Token, lock.Token);
    // The exclusive depth-infinity lock on /doc refuses even a shared depth-0 lock on /doc/y.
    EXPECT_EQ(b->add(lockOn("/doc/y", false, false)), std::optional<std::string>("/doc"));
    b->removeTree("/doc");
    EXPECT_TRUE(a->covering("/doc").empty());
    EXPECT_EQ(a->add(lockOn("/doc/y", true, false)), std::nullopt);
    // A new tree lock on /doc is refused by the lock on /doc/y below it.
    EXPECT_EQ(b->add(lockOn("/doc", true, true)), std::optional<std::string>("/doc/y"));
}

TEST(LockTable, NoLockFolderUntilTheFirstLockAndNoneWhenReadOnly) {
    Share share;
    auto table = share.store();
    EXPECT_TRUE(table->covering("/").empty());
    EXPECT_TRUE(table->below("/").empty());
    EXPECT_FALSE(table->remove(lockOn("/a", true, false).Token));
    table->removeTree("/");
    // Lookups, removals and removeTree on an empty table do not create the lock folder.
    EXPECT_FALSE(fs::exists(share.locks())); // reading makes nothing

    auto reader = share.store(true);
    // A read-only store throws on add and leaves no folder behind.
    EXPECT_THROW(reader->add(lockOn("/a", true, false)), SystemFailure);
    EXPECT_FALSE(fs::exists(share.locks()));

    DavLock lock = lockOn("/a", true, false);
    ASSERT_EQ(table->add(lock), std::nullopt);
    // The folder is created on the first add, readable and writable only by its owner.
    EXPECT_EQ((fs::status(share.locks()).permissions() & fs::perms::all), fs::perms::owner_all);
    EXPECT_EQ(reader->covering("/a").size(), 1u); // a read-only server honours them
    // A read-only store sees locks but cannot remove them, and the lock stays.
    EXPECT_FALSE(reader->remove(lock.Token));
    EXPECT_EQ(table->covering("/a").size(), 1u);
}

TEST(LockTable, TokensOfOtherFormsNameNoFile) {
    Share share;
    auto table = share.store();
    DavLock lock = lockOn("/a", true, false);
    ASSERT_EQ(table->add(lock), std::nullopt);
    std::string id = lock.Token.substr(9);
    // The bare id, a "../" path, a trailing slash, a token of 36 'A's and a short word after the
    // prefix.
    for (std::string token : {id, "urn:uuid:../" + id.substr(3), "urn:uuid:" + id + "/",
                              "urn:uuid:" + std::string(36, 'A'), std::string("urn:uuid:guard")}) {
        SCOPED_TRACE(token);
        // Each of these tokens fails lookup, removal and refresh without throwing, and the real
        // lock survives.
        EXPECT_EQ(table->byToken(token), std::nullopt);
        EXPECT_FALSE(table->remove(token));
        EXPECT_EQ(table->refresh(token, 60), std::nullopt);
    }
    EXPECT_EQ(table->covering("/a").size(), 1u);
    DavLock bad = lockOn("/b", true, false);
    bad.Token = "opaquelocktoken:x";
    // add throws on a token that is not in urn:uuid form instead of writing a file.
    EXPECT_THROW(table->add(bad), Failure);
}

// Bad lock files are reported on stderr with their file name, and removed while the folder is
// read, and they do not hide the good locks.
TEST(LockTable, CorruptLockFilesAreLoggedAndRemoved) {
    Share share;
    auto table = share.store();
    DavLock good = lockOn("/good", true, false);
    ASSERT_EQ(table->add(good), std::nullopt);
    struct Case {
        const char* Name;
        std::string Content;
    } cases[] = {
        {"00000000-0000-4000-8000-0000000000a1.lock", "{not json"},
        {"00000000-0000-4000-8000-0000000000a2.lock", "[1,2]"},
        {"00000000-0000-4000-8000-0000000000a3.lock",
         R"({"token":"urn:uuid:00000000-0000-4000-8000-0000000000ff","root":"/x",)"
         R"("scope":"exclusive","depth":"0","owner":"","principal":"","seconds":60,)"
         R"("expires_ms":99999999999999})"}, // names another token than its file
        {"00000000-0000-4000-8000-0000000000a4.lock",
         R"({"token":"urn:uuid:00000000-0000-4000-8000-0000000000a4","root":"/x",)"
         R"("scope":"both","depth":"0","owner":"","principal":"","seconds":60,)"
         R"("expires_ms":99999999999999})"},
        {"00000000-0000-4000-8000-0000000000a5.lock", ""},
    };
    for (const Case& c : cases)
        std::ofstream(share.locks() / c.Name) << c.Content;
    testing::internal::CaptureStderr();
    // One scan of the whole share reads every file in the folder.
    std::vector<DavLock> seen = table->below("/");
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Token, good.Token);
    for (const Case& c : cases) {
        EXPECT_NE(log.find(c.Name), std::string::npos) << log;
        EXPECT_FALSE(fs::exists(share.locks() / c.Name)) << c.Name;
    }
    // /x is free, because the two bad files that named it were removed.
    EXPECT_EQ(table->add(lockOn("/x", true, false)), std::nullopt);
}

} // namespace
} // namespace tarnu
