/*
 * Checks that cleanRequestPath turns empty, "." and ".." segments and repeated slashes into a path
 * starting with "/" that never climbs above the root, and that isCleanRequestPath is true exactly
 * for the inputs cleaning leaves unchanged.
 */
#include "lib/path.hpp" // Test that the header is self-contained.

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace tarnu {
namespace {

TEST(Path, CleanRequestPathAndItsQuickCheckAgree) {
    const std::pair<const char*, const char*> cases[] = {
        {"/", "/"},
        {"/a", "/a"},
        {"/a/", "/a/"},
        {"/a/b.txt", "/a/b.txt"},
        {"/.hidden", "/.hidden"},
        {"/a..b/...", "/a..b/..."},
        {"", "/"},
        {"a", "/a"},
        {"//", "/"},
        {"//a", "/a"},
        {"/a//b", "/a/b"},
        {"/a/./b", "/a/b"},
        {"/a/.", "/a"},
        {"/a/./", "/a/"},
        {"/a/../b", "/b"},
        {"/a/..", "/"},
        {"/..", "/"},
        {"/../a/", "/a/"},
        {"/a/b/../../..", "/"},
        {"/.", "/"},
    };
    for (const auto& [path, clean] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(cleanRequestPath(path), clean);
        // For example, "/a/" is already clean, while "/a/." cleans to "/a", so its quick check
        // must be false.
        EXPECT_EQ(isCleanRequestPath(path), std::string(path) == clean);
    }
}

} // namespace
} // namespace tarnu
