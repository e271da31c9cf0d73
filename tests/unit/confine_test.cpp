#include "confine.hpp" // Test that the header is self-contained.

#include "failure.hpp"
#include "lib/gcc12_bugs.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace tarnu {
namespace {

namespace fs = std::filesystem;

const std::optional<std::string> kRefused;

// The confined path, or nothing when checkPath refused with "invalid path".
std::optional<std::string> confined(const Config& config, std::string_view p) {
    try {
        return checkPath(config, p);
    } catch (const Failure& failure) {
        EXPECT_STREQ(failure.what(), "invalid path");
        return std::nullopt;
    }
}

std::string shown(const std::optional<std::string>& path) {
    return path ? *path : "(refused)";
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
        makeChain(root_ + "/long255", 255);
        makeChain(root_ + "/long256", 256);
    }

    static void TearDownTestSuite() {
        fs::remove_all(base_);
    }

    // `links` links c0 -> c1 -> ... in `folder`, the last pointing out of the root.
    static void makeChain(const std::string& folder, int links) {
        fs::create_directories(folder);
        for (int i = 0; i < links; ++i) {
            std::string target = i + 1 < links ? "c" + std::to_string(i + 1) : "../../secret";
            fs::create_symlink(target, folder + "/c" + std::to_string(i));
        }
    }

    // As start-up fills it: the walks of the table start from the resolved root.
    static Config shareConfig() {
        Config config;
        config.Root = root_;
        resolveRoot(config);
        return config;
    }

    static inline std::string base_;
    static inline std::string root_;
};

TEST_F(Confine, ResolveLinksFollowsLinksPhysically) {
    const std::string& r = root_;
    struct Case {
        std::string path, want;
    } const cases[] = {
        {"/", "/"},
        {r, r},
        {r + "/docs/a.txt", r + "/docs/a.txt"},
        {r + "/in/a.txt", r + "/docs/a.txt"},
        {r + "/inabs/a.txt", r + "/docs/a.txt"},  // an absolute target restarts at "/"
        {r + "/sub/back", r + "/docs"},           // a relative target counts from the link's folder
        {r + "/phys", r},                         // ".." after a link climbs from where it led
        {r + "/dot/dot/docs", r + "/docs"},
        {r + "/out/file", base_ + "/secret/file"},
        {r + "/up", base_},
        {base_ + "/rootlink/docs", r + "/docs"},
        // The walk stops at the first missing segment and keeps the rest as it is.
        {r + "/nope/x/y", r + "/nope/x/y"},
        {r + "/dangling-in/z", r + "/missing/y/z"},
        {r + "/dangling-out/new", base_ + "/newplace/x/new"},
        {r + "/docs/a.txt/x", r + "/docs/a.txt/x"}, // a file cannot be walked through
        // At the link beyond the limit the walk stops, keeping that link's name.
        {r + "/self", r + "/self"},
        {r + "/self/x/..", r + "/self/x/.."},
        {r + "/long255/c0/file", base_ + "/secret/file"},
        {r + "/long256/c0/file", r + "/long256/c255/file"},
        // Empty and "." segments are skipped; ".." never climbs above "/".
        {"//" + r.substr(1) + "/./docs//", r + "/docs"},
        {"/../.." + r + "/docs", r + "/docs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(resolveLinks(c.path), c.want);
    }
}

TEST_F(Confine, PlacesTheTextBelowTheRootAndChecksLinks) {
    const std::string& r = root_;
    struct Case {
        std::string prefix;
        bool skipHidden, followLinks;
        std::string p;
        std::optional<std::string> want;
    } const cases[] = {
        // Prefix removal, once, and only from the front; a leading "/" stays below the root.
        {"/", true, false, "/docs/a.txt", r + "/docs/a.txt"},
        {"/", true, false, "docs/a.txt", r + "/docs/a.txt"},
        {"/x/", true, false, "/x/docs/a.txt", r + "/docs/a.txt"},
        {"/x/", true, false, "/docs/a.txt", r + "/docs/a.txt"},
        {"/x/", true, false, "/x", r + "/x"},
        {"/x/", true, false, "/x/x/a", r + "/x/a"},
        {"/x/", true, false, "/X/a", r + "/X/a"},    // compared byte for byte
        {"/x/", true, false, "/x/", r},
        {"/", true, false, "/", r},
        {"/", true, false, "", r},
        {"/", true, false, "/docs/", r + "/docs"},
        {"/", true, false, "//docs///a.txt", r + "/docs/a.txt"},
        // Hidden-entry test: "/." anywhere in the text as given.
        {"/", true, false, "/docs/.git", kRefused},
        {"/", true, false, "/.git", kRefused},
        {"/", true, false, "/a/./b", kRefused},
        {"/", true, false, "/docs/../a", kRefused},
        {"/", true, false, "/a.b/c", r + "/a.b/c"},
        {"/", true, false, "/a/b.", r + "/a/b."},
        {"/", true, false, ".git", r + "/.git"}, // no "/" before the dot in the text
        {"/.x/", true, false, "/.x/docs", kRefused},
        {"/.x/", true, false, "/.x/", kRefused},
        {"/.x/", false, false, "/.x/docs", r + "/docs"},
        // Hidden-file skipping off: lexical "..", but never above the root.
        {"/", false, false, "/docs/../a", r + "/a"},
        {"/", false, false, "/.git", r + "/.git"},
        {"/", false, false, "/..", kRefused},
        {"/", false, false, "/docs/../../share/docs", r + "/docs"},
        {"/", false, false, "/../secret/file", kRefused},
        {"/", false, false, "/../share2/a", kRefused}, // a sibling that begins like the root
        {"/", false, true, "/../share2/a", kRefused},
        {"/", false, false, "/../../../../../../../../..", kRefused},
        // Paths that do not exist yet are accepted where they would be created inside.
        {"/", true, false, "/nope/new.txt", r + "/nope/new.txt"},
        {"/", true, false, "/docs/a.txt/x", r + "/docs/a.txt/x"},
        // Link following off: links are judged by where they lead, results keep their names.
        {"/", true, false, "/in", r + "/in"},
        {"/", true, false, "/in/a.txt", r + "/in/a.txt"},
        {"/", true, false, "/inabs/a.txt", r + "/inabs/a.txt"},
        {"/", true, false, "/sub/back/a.txt", r + "/sub/back/a.txt"},
        {"/", true, false, "/phys/docs", r + "/phys/docs"},
        {"/", true, false, "/dot", r + "/dot"},
        {"/", true, false, "/dangling-in", r + "/dangling-in"},
        {"/", true, false, "/dangling-in/new", r + "/dangling-in/new"},
        {"/", true, false, "/self", r + "/self"},
        {"/", true, false, "/self/x", r + "/self/x"},
        {"/", true, false, "/long256/c0", r + "/long256/c0"}, // the chain is cut inside
        {"/", true, false, "/out", kRefused},
        {"/", true, false, "/out/file", kRefused},
        {"/", true, false, "/out/new/deeper", kRefused},
        {"/", true, false, "/outabs", kRefused},
        {"/", true, false, "/up", kRefused},
        {"/", true, false, "/up/share2/a", kRefused},
        {"/", true, false, "/up/share/docs", r + "/up/share/docs"}, // out and back in
        {"/", true, false, "/dangling-out", kRefused},
        {"/", true, false, "/dangling-out/new.txt", kRefused},
        {"/", true, false, "/long255/c0", kRefused}, // 255 links are all followed
        // Link following on: the links all pass, the textual tests still apply.
        {"/", true, true, "/out", r + "/out"},
        {"/", true, true, "/out/file", r + "/out/file"},
        {"/", true, true, "/outabs", r + "/outabs"},
        {"/", true, true, "/dangling-out/new.txt", r + "/dangling-out/new.txt"},
        {"/", true, true, "/long255/c0", r + "/long255/c0"},
        {"/", true, true, "/out/.x", kRefused},
        {"/", false, true, "/../secret", kRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.prefix << " hidden=" << c.skipHidden
                                        << " links=" << c.followLinks << " | " << c.p);
        Config config = shareConfig();
        config.Prefix = c.prefix;
        config.SkipHidden = c.skipHidden;
        config.FollowLinks = c.followLinks;
        EXPECT_EQ(shown(confined(config, c.p)), shown(c.want));
    }
}

TARNU_GCC12_STRING_BUGS_BEGIN
TEST_F(Confine, SharedRootSlashAdmitsEveryPathButHiddenOnes) {
    struct Case {
        bool skipHidden;
        std::string p;
        std::optional<std::string> want;
    } const cases[] = {
        {true, "/etc/passwd", "/etc/passwd"},
        {true, "", "/"},
        {true, root_ + "/out/file", root_ + "/out/file"}, // leads out of the share, not of "/"
        {true, root_ + "/dangling-out", root_ + "/dangling-out"},
        {true, "/../etc", kRefused},
        {true, root_ + "/.git", kRefused},
        {false, "/../../etc", "/etc"}, // ".." never climbs above "/"
        {false, root_ + "/.git", root_ + "/.git"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.p);
        Config config;
        config.Root = "/";
        config.ResolvedRoot = "/";
        config.SkipHidden = c.skipHidden;
        EXPECT_EQ(shown(confined(config, c.p)), shown(c.want));
    }
}
TARNU_GCC12_STRING_BUGS_END

TEST_F(Confine, ARootBehindALinkNeedsItsResolvedForm) {
    const std::string root = base_ + "/rootlink";
    Config config;
    config.Root = root;
    resolveRoot(config);
    EXPECT_EQ(config.ResolvedRoot, root_);
    EXPECT_EQ(config.RootLinks, 1);
    EXPECT_EQ(shown(confined(config, "/docs/a.txt")), root + "/docs/a.txt");
    EXPECT_EQ(shown(confined(config, "")), root);
    EXPECT_EQ(shown(confined(config, "/in/a.txt")), root + "/in/a.txt");
    EXPECT_EQ(shown(confined(config, "/out/file")), "(refused)");

    // Without the resolved form the link test compares against the root's text, which no
    // resolved location lies within.
    config.ResolvedRoot.clear();
    EXPECT_EQ(shown(confined(config, "/docs/a.txt")), "(refused)");
    EXPECT_EQ(shown(confined(config, "")), "(refused)");
    config.FollowLinks = true;
    EXPECT_EQ(shown(confined(config, "/docs/a.txt")), root + "/docs/a.txt");
}

TEST(ConfineWithoutDisk, FollowingLinksJudgesTheTextAlone) {
    // A root that does not exist: with link following on only the text matters.
    Config config;
    config.Root = "/srv/share";
    config.FollowLinks = true;
    config.SkipHidden = false;
    EXPECT_EQ(checkPath(config, "/a/b"), "/srv/share/a/b");
    EXPECT_EQ(checkPath(config, "/a/../b"), "/srv/share/b");
    EXPECT_THROW(checkPath(config, "/../share2/a"), Failure);
    EXPECT_THROW(checkPath(config, "/../shar"), Failure);
    // A NUL byte would make system calls act on a shorter path than the one judged.
    EXPECT_THROW(checkPath(config, std::string_view("/a.txt\0/../../etc", 18)), Failure);
}

} // namespace
} // namespace tarnu
