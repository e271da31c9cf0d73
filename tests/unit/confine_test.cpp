#include "confine.hpp" // Test that the header is self-contained.

#include "failure.hpp"
#include "lib/gcc12_bugs.hpp"
#include "staging_name.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace tarnu {
namespace {

namespace fs = std::filesystem;

const std::string kRefused = "(refused)";

// Where a descriptor stands, as the kernel names it.
std::string locationOf(int fd) {
    char buf[PATH_MAX];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    return n < 0 ? "(unknown)" : std::string(buf, static_cast<std::size_t>(n));
}

// The place a target names: its folder's real location, then its name; "(refused)" when the
// walk refused with "invalid path"; the errno name after "!" when the walk stopped short.
std::string reached(const Config& config, std::string_view p, Reach reach,
                    const std::string& base) {
    Target target;
    try {
        target = resolve(config, p, reach);
    } catch (const Refused&) {
        return kRefused;
    }
    std::string where = locationOf(target.Folder.get());
    if (target.Name != ".")
        where += (where == "/" ? "" : "/") + target.Name;
    if (!base.empty() && where.starts_with(base + "/"))
        where = where.substr(base.size() + 1);
    if (target.Missing != 0)
        where += std::string(" !") + strerrorname_np(target.Missing);
    else if (reach == Reach::Content && !target.File.isOpen())
        where += std::string(" open!") + strerrorname_np(target.OpenError);
    return where;
}

// A fresh tree shared by the tests of this file:
//   base/secret/file            what an escape would reach
//   base/share2/a               a sibling whose name begins with the root's
//   base/rootlink -> share      a root reached through a link
//   base/share/                 the shared root R
//     docs/a.txt, sub/, .git/
//     in -> docs, inabs -> R/docs, sub/back -> ../docs, phys -> sub/back/..
//     dot -> ., out -> ../secret, outabs -> base/secret, up -> ..
//     dangling-in -> missing/y, dangling-out -> ../newplace/x, self -> self
//     long255/c0 -> c1 -> ... -> c254 -> ../../secret     (255 links in all)
//     long256/c0 -> c1 -> ... -> c255 -> ../../secret     (256 links in all)
//     inlong/c0 -> ... -> c254 -> ../docs                  (255 links, ending inside)
class Confine : public testing::Test {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/tarnu-confine-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        char real[PATH_MAX];
        ASSERT_NE(::realpath(pattern, real), nullptr); // the base itself lies below no link
        base_ = real;
        root_ = base_ + "/share";

        fs::create_directories(base_ + "/secret");
        std::ofstream(base_ + "/secret/file") << "secret";
        fs::create_directories(base_ + "/share2");
        std::ofstream(base_ + "/share2/a") << "sibling";
        fs::create_directories(root_ + "/docs");
        fs::create_directories(root_ + "/sub");
        fs::create_directories(root_ + "/.git");
        std::ofstream(root_ + "/docs/a.txt") << "a";
        fs::create_directory_symlink("share", base_ + "/rootlink");

        fs::create_symlink("docs", root_ + "/in");
        fs::create_symlink(root_ + "/docs", root_ + "/inabs");
        fs::create_symlink("../docs", root_ + "/sub/back");
        fs::create_symlink("sub/back/..", root_ + "/phys");
        fs::create_symlink(".", root_ + "/dot");
        fs::create_symlink("../secret", root_ + "/out");
        fs::create_symlink(base_ + "/secret", root_ + "/outabs");
        fs::create_symlink("..", root_ + "/up");
        fs::create_symlink("missing/y", root_ + "/dangling-in");
        fs::create_symlink("../newplace/x", root_ + "/dangling-out");
        fs::create_symlink("self", root_ + "/self");
        makeChain(root_ + "/long255", 255, "../../secret");
        makeChain(root_ + "/long256", 256, "../../secret");
        makeChain(root_ + "/inlong", 255, "../docs");
    }

    static void TearDownTestSuite() { fs::remove_all(base_); }

    // `links` links c0 -> c1 -> ... in `folder`, the last pointing to `end`.
    // GCC12: string-bugs
    TARNU_GCC12_STRING_BUGS_BEGIN
    static void makeChain(const std::string& folder, int links, const std::string& end) {
        fs::create_directories(folder);
        for (int i = 0; i < links; ++i) {
            std::string target = i + 1 < links ? "c" + std::to_string(i + 1) : end;
            fs::create_symlink(target, folder + "/c" + std::to_string(i));
        }
    }
    TARNU_GCC12_STRING_BUGS_END

    // As start-up fills it.
    static Config shareConfig(std::string root = "") {
        Config config;
        config.Root = root.empty() ? root_ : root;
        openRoot(config);
        return config;
    }

    static inline std::string base_;
    static inline std::string root_;
};

struct Case {
    std::string Prefix;
    bool SkipHidden, FollowLinks;
    Reach Reaching;
    std::string P;
    std::string Want; // relative to the base, or "(refused)"
};

constexpr Reach kC = Reach::Content, kE = Reach::Entry, kP = Reach::Place;

TEST_F(Confine, WalksFromTheRootDescriptorAndAppliesTheLinkRule) {
    const std::string longName(300, 'n');
    const Case cases[] = {
        // Prefix removal, once, and only from the front; a leading "/" stays below the root.
        {"/", true, false, kC, "/docs/a.txt", "share/docs/a.txt"},
        {"/", true, false, kC, "docs/a.txt", "share/docs/a.txt"},
        {"/x/", true, false, kC, "/x/docs/a.txt", "share/docs/a.txt"},
        {"/x/", true, false, kC, "/docs/a.txt", "share/docs/a.txt"},
        {"/x/", true, false, kC, "/x/x/a", "share/x !ENOENT"},
        {"/x/", true, false, kC, "/x/", "share"},
        {"/", true, false, kC, "", "share"},
        {"/", true, false, kC, "/", "share"},
        {"/", true, false, kC, "//docs///a.txt", "share/docs/a.txt"},
        // Lexical ".." (hidden-file skipping off), never above the root.
        {"/", false, false, kC, "/docs/../docs/a.txt", "share/docs/a.txt"},
        {"/", false, false, kC, "/..", kRefused},
        {"/", false, false, kC, "/../secret/file", kRefused},
        {"/", false, false, kC, "/../share2/a", kRefused}, // a sibling that begins like the root
        {"/", false, true, kC, "/../share2/a", kRefused},
        // Missing places: the target says where the walk stopped and why.
        {"/", true, false, kC, "/nope", "share/nope open!ENOENT"},
        {"/", true, false, kC, "/nope/x/y", "share/nope !ENOENT"},
        {"/", true, false, kC, "/docs/a.txt/x", "share/docs/a.txt !ENOTDIR"},
        {"/", true, false, kC, "/" + longName, "share/" + longName + " open!ENAMETOOLONG"},
        // Links inside are followed, relative and absolute ones, and ".." in a link's target
        // climbs from where the link led.
        {"/", true, false, kC, "/in/a.txt", "share/docs/a.txt"},
        {"/", true, false, kC, "/in", "share/docs"},
        {"/", true, false, kC, "/inabs/a.txt", "share/docs/a.txt"},
        {"/", true, false, kC, "/sub/back/a.txt", "share/docs/a.txt"},
        {"/", true, false, kC, "/phys", "share"},
        {"/", true, false, kC, "/phys/docs/a.txt", "share/docs/a.txt"},
        {"/", true, false, kC, "/dot/dot/docs", "share/docs"},
        {"/", true, false, kC, "/inlong/c0/a.txt", "share/docs/a.txt"}, // 255 links followed
        // Dangling links lead as far as their targets exist.
        {"/", true, false, kC, "/dangling-in", "share/missing !ENOENT"},
        {"/", true, false, kP, "/dangling-in", "share/missing !ENOENT"},
        // Loops and chains past 255 links stop at the link beyond the limit.
        {"/", true, false, kC, "/self", "share/self open!ELOOP"},
        {"/", true, false, kC, "/self/x", "share/self !ELOOP"},
        {"/", true, false, kC, "/long256/c0", "share/long256/c255 open!ELOOP"},
        {"/", true, false, kC, "/long256/c0/file", "share/long256/c255 !ELOOP"},
        // Links leading out are refused, existing or not, also when the way back leads in.
        {"/", true, false, kC, "/out", kRefused},
        {"/", true, false, kC, "/out/file", kRefused},
        {"/", true, false, kC, "/out/new/deeper", kRefused},
        {"/", true, false, kC, "/outabs", kRefused},
        {"/", true, false, kC, "/up", kRefused},
        {"/", true, false, kC, "/up/share/docs", kRefused},
        {"/", true, false, kC, "/dangling-out", kRefused},
        {"/", true, false, kP, "/dangling-out/new.txt", kRefused},
        {"/", true, false, kC, "/long255/c0/file", kRefused},
        // The entry itself: a link met last is the target, wherever it leads; links before it
        // are judged as ever.
        {"/", true, false, kE, "/in", "share/in"},
        {"/", true, false, kE, "/in/a.txt", "share/docs/a.txt"},
        {"/", true, false, kE, "/self", "share/self"},
        {"/", true, false, kE, "/dangling-in", "share/dangling-in"},
        {"/", true, false, kE, "/out", "share/out"},
        {"/", true, false, kE, "/outabs", "share/outabs"},
        {"/", true, false, kE, "/up", "share/up"},
        {"/", true, false, kE, "/dangling-out", "share/dangling-out"},
        {"/", true, false, kE, "/long256/c0", "share/long256/c0"},
        {"/", true, false, kE, "/out/file", kRefused},
        {"/", true, false, kE, "/up/share/docs", kRefused},
        {"/", true, false, kE, "/dangling-out/new.txt", kRefused},
        // Where a file is written: links followed to the end.
        {"/", true, false, kP, "/in/new.txt", "share/docs/new.txt"},
        {"/", true, false, kP, "/sub/back", "share/docs"},
        {"/", true, false, kP, "/dot", "share"},
        // Link following on: the same walk, links lead anywhere.
        {"/", true, true, kC, "/out/file", "secret/file"},
        {"/", true, true, kC, "/outabs", "secret"},
        {"/", true, true, kC, "/up/share/docs", "share/docs"},
        {"/", true, true, kC, "/up/share2/a", "share2/a"},
        {"/", true, true, kC, "/long255/c0/file", "secret/file"},
        {"/", true, true, kE, "/out", "share/out"},
        {"/", true, true, kP, "/dangling-out/new.txt", "newplace !ENOENT"},
        {"/", true, true, kC, "/out/.x", kRefused},
        {"/", false, true, kC, "/../secret", kRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.Prefix << " hidden=" << c.SkipHidden << " links=" << c.FollowLinks
                     << " reach=" << static_cast<int>(c.Reaching) << " | " << c.P);
        Config config = shareConfig();
        config.Prefix = c.Prefix;
        config.SkipHidden = c.SkipHidden;
        config.FollowLinks = c.FollowLinks;
        EXPECT_EQ(reached(config, c.P, c.Reaching, base_), c.Want);
    }
}

TEST_F(Confine, HiddenMeansEverySegmentHoweverWritten) {
    struct HiddenCase {
        std::string Prefix, P;
        bool Refused;
    } const cases[] = {
        {"/", ".git", true},       {"/", ".git/config", true}, {"/", "docs/.git", true},
        {"/", "/.git", true},      {"/", "/docs/.git", true},  {"/", "/a/./b", true},
        {"/", "/docs/../a", true}, {"/", ".", true},           {"/", "./docs", true},
        {"/x/", "/x/.git", true},  {"/x/", ".git", true},      {"/.x/", "/.x/docs", true},
        {"/", "/a.b/c", false},    {"/", "/a/b.", false},      {"/", "/docs", false},
        {"/", "%2Egit", false}, // no decoding here: a name that begins with "%"
    };
    for (const HiddenCase& c : cases) {
        SCOPED_TRACE(c.Prefix + " | " + c.P);
        Config config = shareConfig();
        config.Prefix = c.Prefix;
        for (Reach reach : {Reach::Content, Reach::Entry, Reach::Place}) {
            std::string got = reached(config, c.P, reach, base_);
            EXPECT_EQ(got == kRefused, c.Refused) << got;
        }
        config.SkipHidden = false;
        EXPECT_NE(reached(config, c.P, Reach::Content, base_), kRefused);
    }
}

TEST_F(Confine, TheRootIsKnownHoweverItIsWritten) {
    Config config = shareConfig();
    config.Prefix = "/x/";
    config.SkipHidden = false;
    for (std::string p : {"", "/", ".", "/x/", "/x", "/docs/..", "./"}) {
        SCOPED_TRACE(p);
        Target target = resolve(config, p, Reach::Entry);
        EXPECT_EQ(target.IsRoot, p != "/x") << target.Shown;
    }
    Target dot = resolve(config, "/dot", Reach::Entry);
    EXPECT_FALSE(dot.IsRoot); // a link is an entry of its own
    EXPECT_EQ(dot.Shown, root_ + "/dot");
    config.FollowLinks = true;
    EXPECT_EQ(resolve(config, "/out", Reach::Entry).Shown, root_ + "/out");
}

TEST_F(Confine, TextsLongerThanAPathAreRefusedBeforeAnyWalk) {
    Config config = shareConfig();
    std::string longest = "/" + std::string(PATH_MAX - 1, 'a');
    EXPECT_NO_THROW(resolve(config, longest, Reach::Content));
    EXPECT_THROW(resolve(config, longest + "a", Reach::Content), Refused);
    // A NUL byte would make system calls act on a shorter path than the one judged.
    EXPECT_THROW(resolve(config, std::string_view("/a.txt\0/../../etc", 18), Reach::Content),
                 Refused);
}

TEST_F(Confine, FoldersAreMadeOnTheWayAndNeverOutside) {
    Config config = shareConfig();
    Target made = resolve(config, "/made/deeper/still", Reach::Folders);
    EXPECT_EQ(made.Missing, 0);
    EXPECT_TRUE(fs::is_directory(root_ + "/made/deeper/still"));
    EXPECT_EQ(locationOf(made.Folder.get()), root_ + "/made/deeper/still");
    // Through a link inside, the folder is made where the link leads.
    EXPECT_EQ(resolve(config, "/in/via-link", Reach::Folders).Missing, 0);
    EXPECT_TRUE(fs::is_directory(root_ + "/docs/via-link"));
    // A file in the way: "not a directory", nothing made.
    EXPECT_EQ(resolve(config, "/docs/a.txt/x", Reach::Folders).Missing, ENOTDIR);
    EXPECT_EQ(resolve(config, "/docs/a.txt", Reach::Folders).Missing, ENOTDIR);
    // Out of the root through a link, existing or not: refused, nothing made outside.
    EXPECT_THROW(resolve(config, "/out/new", Reach::Folders), Refused);
    EXPECT_THROW(resolve(config, "/dangling-out/new", Reach::Folders), Refused);
    EXPECT_FALSE(fs::exists(base_ + "/secret/new"));
    EXPECT_FALSE(fs::exists(base_ + "/newplace"));
    fs::remove_all(root_ + "/made");
    fs::remove_all(root_ + "/docs/via-link");
}

TEST_F(Confine, ContentTargetsHoldTheOpenEntryAndItsStatus) {
    Config config = shareConfig();
    Target file = resolve(config, "/in/a.txt", Reach::Content);
    ASSERT_TRUE(file.File.isOpen());
    EXPECT_TRUE(S_ISREG(file.Status.st_mode));
    EXPECT_EQ(file.Status.st_size, 1);
    Target folder = resolve(config, "/phys", Reach::Content);
    ASSERT_TRUE(folder.File.isOpen());
    EXPECT_TRUE(S_ISDIR(folder.Status.st_mode));
    EXPECT_EQ(locationOf(folder.File.get()), root_);
}

TEST_F(Confine, AnEntryOfAWalkedFolderIsResolvedWithTheSameRule) {
    Config config = shareConfig();
    Target sub = resolve(config, "/sub", Reach::Content);
    ASSERT_TRUE(sub.File.isOpen());
    WalkPlace place = sub.Place;
    struct stat st;
    ASSERT_EQ(::fstat(sub.Folder.get(), &st), 0);
    place.Above.push_back({st.st_dev, st.st_ino});
    Target back = resolveEntry(config, place, sub.File.get(), "back", "shown");
    ASSERT_TRUE(back.File.isOpen());
    EXPECT_EQ(locationOf(back.File.get()), root_ + "/docs");

    // The root, where the walk stands in the entry itself: its place is the target's own.
    Target root = resolve(config, "", Reach::Content);
    ASSERT_TRUE(root.File.isOpen());
    EXPECT_EQ(root.Name, ".");
    EXPECT_THROW(resolveEntry(config, root.Place, root.File.get(), "out", "x"), Refused);
    EXPECT_TRUE(resolveEntry(config, root.Place, root.File.get(), "phys", "x").File.isOpen());
}

TEST_F(Confine, ARootBehindALinkIsServedAndItsAbsoluteLinksFollowed) {
    Config config = shareConfig(base_ + "/rootlink");
    EXPECT_EQ(config.ResolvedRoot, root_);
    EXPECT_EQ(reached(config, "/docs/a.txt", Reach::Content, base_), "share/docs/a.txt");
    EXPECT_EQ(reached(config, "/inabs/a.txt", Reach::Content, base_), "share/docs/a.txt");
    EXPECT_EQ(reached(config, "", Reach::Content, base_), "share");
    EXPECT_EQ(reached(config, "/out/file", Reach::Content, base_), kRefused);
    EXPECT_EQ(resolve(config, "/docs/a.txt", Reach::Content).Shown, base_ + "/rootlink/docs/a.txt");
}

TEST_F(Confine, TheSharedRootSlashAdmitsEveryPathButHiddenOnes) {
    Config config = shareConfig("/");
    EXPECT_EQ(reached(config, root_ + "/docs/a.txt", Reach::Content, ""), root_ + "/docs/a.txt");
    // Leads out of the share, not out of "/".
    EXPECT_EQ(reached(config, root_ + "/out/file", Reach::Content, ""), base_ + "/secret/file");
    EXPECT_EQ(reached(config, root_ + "/up", Reach::Content, ""), base_);
    EXPECT_EQ(reached(config, "/../etc", Reach::Content, ""), kRefused);
    EXPECT_EQ(reached(config, root_ + "/.git", Reach::Content, ""), kRefused);
    config.SkipHidden = false;
    EXPECT_EQ(reached(config, "/../../" + root_, Reach::Content, ""), root_);
    EXPECT_EQ(reached(config, root_ + "/.git", Reach::Content, ""), root_ + "/.git");
}

TEST(ConfineWithoutRoot, AMissingRootFailsEveryWalkAsItsOpening) {
    Config config;
    config.Root = "/nonexistent-tarnu-root";
    openRoot(config);
    EXPECT_EQ(config.RootFd, -1);
    try {
        resolve(config, "/a", Reach::Content);
        ADD_FAILURE() << "no failure";
    } catch (const Refused&) {
        ADD_FAILURE() << "refused";
    } catch (const Failure& f) {
        EXPECT_STREQ(f.what(), "open /nonexistent-tarnu-root: no such file or directory");
    }
}

// One test of the names no road shows: the reserved name always, a name that begins with "."
// only while hidden entries are skipped.
TEST(HiddenName, ReservedNamesAlwaysDotNamesWhenSkipped) {
    struct NameCase {
        std::string_view Name;
        bool Skipped, Shown; // hidden with -k; hidden without
    } const cases[] = {
        {".git", true, false},
        {".", true, false},
        {"..", true, false},
        {"a.b", false, false},
        {"", false, false},
        {kStagingFolder, true, true},
        {".tarnu-uploads2", true, false},
        {"x.tarnu-uploads", false, false},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(isHiddenName(c.Name, true), c.Skipped);
        EXPECT_EQ(isHiddenName(c.Name, false), c.Shown);
    }
    // The textual check refuses the reserved name in any segment, hidden entries shown or not.
    Config config;
    config.Root = "/srv/share";
    for (bool skip : {true, false}) {
        config.SkipHidden = skip;
        for (std::string_view p :
             {"/.tarnu-uploads", "/.tarnu-uploads/x", ".tarnu-uploads", "/a/.tarnu-uploads/"}) {
            SCOPED_TRACE(p);
            EXPECT_THROW(confinedText(config, p), Refused);
        }
        EXPECT_EQ(confinedText(config, "/a/b.c"), "/srv/share/a/b.c");
    }
}

TEST(ConfineText, TheTextualChecksAlone) {
    Config config;
    config.Root = "/srv/share";
    config.SkipHidden = false;
    EXPECT_EQ(confinedText(config, "/a/b"), "/srv/share/a/b");
    EXPECT_EQ(confinedText(config, "/a/../b"), "/srv/share/b");
    EXPECT_EQ(confinedText(config, ""), "/srv/share");
    EXPECT_THROW(confinedText(config, "/../share2/a"), Refused);
    EXPECT_THROW(confinedText(config, "/../shar"), Refused);
}

} // namespace
} // namespace tarnu
