/*
 * Tests the POSIX file helpers: Descriptor, which owns a file descriptor, readWholeFile,
 * DirectoryReader and readLinkAt. Each test builds its fixtures in a TempFolder made by mkdtemp,
 * which is removed with everything in it when the test ends. isOpenFd checks from outside whether
 * a descriptor number is still open. The reader tests show it can start from a borrowed
 * descriptor, which it leaves open, or from an owned one, which it closes; each name it gives can
 * be looked up against reader.fd() at once.
 */
#include "lib/directory.hpp"
#include "lib/descriptor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tarnu {
namespace {

namespace fs = std::filesystem;

/// A fresh folder under the system's temp folder, removed with everything in it.
class TempFolder {
public:
    // mkdtemp rewrites the trailing XXXXXX inside the buffer itself, which is why pattern is a
    // mutable string passed through data().
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "directory-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    // remove_all also deletes the FIFOs, links and subfolders the tests leave inside.
    ~TempFolder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// fcntl with F_GETFD returns -1 for a number that is not open, so this tests liveness without
// changing the descriptor's flags.
bool isOpenFd(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(Descriptor, ClosesOnceAndHandsOwnershipOnByMove) {
    // O_PATH opens the root without needing read permission; only the number's lifetime matters
    // here.
    int fd = ::open("/", O_PATH | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        Descriptor first(fd);
        // Moving, by construction or assignment, passes the number on and empties the source. Only
        // the last owner closes it at the end of the block, which the check after the block
        // confirms.
        Descriptor second(std::move(first));
        EXPECT_FALSE(first.isOpen()); // NOLINT(bugprone-use-after-move): the moved-from state
        EXPECT_EQ(second.get(), fd);
        Descriptor third;
        third = std::move(second);
        EXPECT_EQ(third.get(), fd);
        EXPECT_TRUE(isOpenFd(fd));
    }
    EXPECT_FALSE(isOpenFd(fd));

    Descriptor kept(::open("/", O_PATH | O_CLOEXEC));
    // release hands the number back unclosed, so the caller owns it and wraps it again below.
    int raw = kept.release();
    EXPECT_FALSE(kept.isOpen());
    EXPECT_TRUE(isOpenFd(raw));
    Descriptor closing(raw);
    // close returns the system call's result, 0 here, and leaves the object reporting itself
    // closed.
    EXPECT_EQ(closing.close(), 0);
    EXPECT_FALSE(closing.isOpen());
    EXPECT_FALSE(isOpenFd(raw));
}

TEST(ReadWholeFile, ReadsUpToItsLimitAndSaysWhyItCannot) {
    TempFolder dir;
    std::string text(40000, 'x'); // more than one read's buffer
    text += "end";
    std::ofstream(dir.path() / "f") << text;
    const std::string path = (dir.path() / "f").string();

    // The limit is inclusive: a limit equal to the size reads everything, while one byte less
    // gives EFBIG and no text.
    WholeFile whole = readWholeFile(path, text.size());
    EXPECT_EQ(whole.Error, 0);
    EXPECT_TRUE(whole.Text == text);

    WholeFile tooLarge = readWholeFile(path, text.size() - 1);
    EXPECT_EQ(tooLarge.Error, EFBIG);
    EXPECT_TRUE(tooLarge.Text.empty());
    // Failures report the errno of the cause, ENOENT for a missing path and EISDIR for a folder.
    EXPECT_EQ(readWholeFile((dir.path() / "missing").string(), 10).Error, ENOENT);
    EXPECT_EQ(readWholeFile(dir.path().string(), 10).Error, EISDIR);
}

TEST(ReadWholeFile, RefusesWhatIsNoRegularFileWithoutWaitingForIt) {
    TempFolder dir;
    // A FIFO without a writer would hold a blocking open for ever; a device is no file either.
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    // A link to the FIFO is refused as well, so the check applies to what the link names.
    fs::create_symlink("fifo", dir.path() / "to-fifo");
    for (std::string path : {(dir.path() / "fifo").string(), (dir.path() / "to-fifo").string(),
                             std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        WholeFile file = readWholeFile(path, 100);
        // Each is refused with EINVAL and NotRegular set; a folder fails with EISDIR instead and
        // leaves NotRegular clear, as the last line shows.
        EXPECT_EQ(file.Error, EINVAL);
        EXPECT_TRUE(file.NotRegular);
        EXPECT_TRUE(file.Text.empty());
    }
    std::ofstream(dir.path() / "plain") << "text";
    WholeFile plain = readWholeFile((dir.path() / "plain").string(), 100);
    EXPECT_FALSE(plain.NotRegular);
    EXPECT_EQ(plain.Text, "text");
    EXPECT_FALSE(readWholeFile(dir.path().string(), 10).NotRegular);
}

TEST(DirectoryReader, GivesEveryEntryButTheDotsAndLeavesTheCallersDescriptor) {
    TempFolder dir;
    std::ofstream(dir.path() / "file.txt") << "x";
    std::ofstream(dir.path() / ".hidden") << "x";
    fs::create_directory(dir.path() / "sub");
    fs::create_symlink("missing", dir.path() / "dangling");
    ::mkfifo((dir.path() / "pipe").c_str(), 0600);

    // Read through an O_PATH descriptor, which cannot be read itself: the reader opens its own.
    Descriptor folder(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // Given a bare number, the reader borrows the descriptor and leaves it open, which the check
    // after the loop confirms.
    DirectoryReader reader(folder.get());
    ASSERT_TRUE(reader.isOpen()) << reader.error();
    std::vector<std::string> seen;
    while (std::optional<std::string_view> name = reader.next()) {
        // Each name is NUL-terminated in place, so data() can go straight to a C call such as
        // fstatat.
        EXPECT_EQ(name->data()[name->size()], '\0');
        struct stat st; // each name is looked up as it is given, from the reader's descriptor
        EXPECT_EQ(::fstatat(reader.fd(), name->data(), &st, AT_SYMLINK_NOFOLLOW), 0) << *name;
        seen.emplace_back(*name);
    }
    EXPECT_EQ(reader.error(), 0);
    std::sort(seen.begin(), seen.end());
    // The dot entries are left out; hidden names, dangling links, FIFOs and subfolders are all
    // given.
    EXPECT_EQ(seen, (std::vector<std::string>{".hidden", "dangling", "file.txt", "pipe", "sub"}));
    EXPECT_TRUE(isOpenFd(folder.get()));
}

TEST(DirectoryReader, TellsTheKindOfEachEntryAsTheFolderRecordsIt) {
    TempFolder dir;
    std::ofstream(dir.path() / "file.txt") << "x";
    fs::create_directory(dir.path() / "sub");
    fs::create_symlink("sub", dir.path() / "link to sub");
    ::mkfifo((dir.path() / "pipe").c_str(), 0600);

    // A Descriptor passed by value hands the reader ownership of the folder.
    DirectoryReader reader(
        Descriptor(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    ASSERT_TRUE(reader.isOpen()) << reader.error();
    std::map<std::string, unsigned char> seen;
    while (std::optional<std::string_view> name = reader.next())
        seen[std::string(*name)] = reader.type();
    // A file system may leave kinds unknown; where it tells them, a link is a link even when
    // it points at a folder.
    std::map<std::string, unsigned char> const want = {
        {"file.txt", DT_REG}, {"sub", DT_DIR}, {"link to sub", DT_LNK}, {"pipe", DT_FIFO}};
    ASSERT_EQ(seen.size(), want.size());
    for (const auto& [name, type] : want) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(seen.contains(name));
        // DT_UNKNOWN is accepted where the file system leaves the kind out. A link to a folder
        // must still show as DT_LNK, because the kind is not taken from what the link points at.
        EXPECT_TRUE(seen[name] == type || seen[name] == DT_UNKNOWN) << int(seen[name]);
    }
}

TEST(DirectoryReader, TakesOverADescriptorAndSaysWhyItCannotRead) {
    TempFolder dir;
    std::ofstream(dir.path() / "plain") << "x";

    Descriptor owned(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int fd = owned.get();
    {
        // Moved in, the descriptor belongs to the reader and is closed when the reader leaves the
        // block.
        DirectoryReader reader(std::move(owned));
        EXPECT_EQ(reader.next(), std::optional<std::string_view>("plain"));
        // After the last entry next returns nullopt with error 0, which tells the end of the
        // folder from a failure.
        EXPECT_EQ(reader.next(), std::nullopt);
        EXPECT_EQ(reader.error(), 0);
    }
    EXPECT_FALSE(isOpenFd(fd));

    Descriptor file(::open((dir.path() / "plain").c_str(), O_RDONLY | O_CLOEXEC));
    // Given a plain file, the reader stays closed with ENOTDIR, and next yields nothing.
    DirectoryReader notAFolder(file.get());
    EXPECT_FALSE(notAFolder.isOpen());
    EXPECT_EQ(notAFolder.error(), ENOTDIR);
    EXPECT_EQ(notAFolder.next(), std::nullopt);
}

TEST(ReadLinkAt, ReadsTargetsOfAnyLengthAndRefusesWhatIsNoLink) {
    TempFolder dir;
    std::string longTarget(1000, 'a'); // beyond the first guess of the buffer size
    for (std::size_t i = 100; i < longTarget.size(); i += 100)
        longTarget[i] = '/';
    fs::create_symlink("../out", dir.path() / "short");
    fs::create_symlink(longTarget, dir.path() / "long");
    std::ofstream(dir.path() / "plain") << "x";
    Descriptor folder(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));

    std::string target;
    // On success readLinkAt returns true and replaces the string's contents with the target, as
    // the second call shows.
    ASSERT_TRUE(readLinkAt(folder.get(), "short", target));
    EXPECT_EQ(target, "../out");
    ASSERT_TRUE(readLinkAt(folder.get(), "long", target));
    EXPECT_EQ(target, longTarget);
    // On failure it returns false and leaves the reason in errno: EINVAL for an entry that is not
    // a link, ENOENT for a missing name.
    EXPECT_FALSE(readLinkAt(folder.get(), "plain", target));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(readLinkAt(folder.get(), "missing", target));
    EXPECT_EQ(errno, ENOENT);
}

} // namespace
} // namespace tarnu
