// Path confinement. With links followed the tests are textual: whatever the root, prefix and
// text, an accepted path is the clean join of root and text, lies within the root (also as
// the system reads it, up to a NUL byte), and a refusal is explained by the containment or
// the hidden-entry rule. With links not followed, over a small tree of links inside and out of
// the root: every accepted path that exists resolves to a place within the root.
#include "check.hpp"
#include "config.hpp"
#include "confine.hpp"
#include "failure.hpp"
#include "fields.hpp"
#include "lib/path.hpp"

#include <climits>
#include <filesystem>
#include <string>
#include <unistd.h>

using namespace tarnu;
using fuzz::shown;

namespace {

std::string rootedWithSlashes(std::string_view text) {
    std::string out(text);
    if (out.empty() || out.front() != '/')
        out.insert(out.begin(), '/');
    if (out.back() != '/')
        out.push_back('/');
    return out;
}

void checkTextual(std::string_view rootText, std::string_view prefixText, bool skipHidden,
                  std::string_view p) {
    Config config;
    config.Root = cleanPath("/" + std::string(rootText.substr(0, rootText.find('\0'))));
    config.Prefix = rootedWithSlashes(prefixText);
    config.SkipHidden = skipHidden;
    config.FollowLinks = true;

    std::string_view remainder = p;
    if (remainder.starts_with(config.Prefix))
        remainder.remove_prefix(config.Prefix.size());
    std::string expected =
        remainder.empty() ? config.Root : cleanPath(config.Root + "/" + std::string(remainder));
    bool contained = isWithin(config.Root, expected);
    bool hidden = skipHidden && p.find("/.") != std::string_view::npos;
    // The system reads a path only up to a NUL byte: "root/..\0x" would name the root's parent.
    bool nul = p.find('\0') != std::string_view::npos;

    std::string about = "root " + shown(config.Root) + " prefix " + shown(config.Prefix) +
                        (skipHidden ? " skipping hidden" : "") + " text " + shown(p);
    try {
        std::string got = checkPath(config, p);
        about += " gives " + shown(got);
        FUZZ_CHECK(contained && !hidden && !nul, about + " should be refused");
        FUZZ_CHECK(got == expected, about + " expected " + shown(expected));
        FUZZ_CHECK(isWithin(config.Root, got), about);
        FUZZ_CHECK(cleanPath(got) == got, about);
        std::string asSystemReadsIt = got.substr(0, got.find('\0'));
        FUZZ_CHECK(isWithin(config.Root, cleanPath(asSystemReadsIt)), about);
    } catch (const Failure& f) {
        FUZZ_CHECK(std::string(f.what()) == "invalid path", about + " failure " + shown(f.what()));
        FUZZ_CHECK(!contained || hidden || nul, about + " refused");
    }
}

// A shared root with links that stay inside and links that lead out, made once per process.
struct LinkTree {
    std::string base, root, resolvedRoot;

    LinkTree() {
        char tmpl[] = "/tmp/tarnu-fuzz-confine-XXXXXX";
        base = ::mkdtemp(tmpl);
        root = base + "/share";
        namespace fs = std::filesystem;
        fs::create_directories(root + "/sub/deeper");
        fs::create_directories(base + "/share2");
        fs::create_directories(base + "/outside");
        std::FILE* f = std::fopen((root + "/sub/file").c_str(), "w");
        std::fclose(f);
        auto link = [&](const std::string& target, const std::string& name) {
            fs::create_symlink(target, root + "/" + name);
        };
        link("sub", "in");
        link("sub/deeper/../..", "self");
        link("..", "up");
        link("/", "slash");
        link(root + "/sub", "absIn");
        link(base + "/outside", "absOut");
        link("../share2", "sibling");
        link("../outside/new/deeper", "danglingOut");
        link("sub/missing", "danglingIn");
        link("loop", "loop");
        link("in/../up", "chain");
        link("../../share/sub", "sub/back");
        link("../../outside", "sub/deeper/out");
        char real[PATH_MAX];
        resolvedRoot = ::realpath(root.c_str(), real) ? real : root;
    }

    ~LinkTree() {
        std::error_code ignored;
        std::filesystem::remove_all(base, ignored);
    }

    static LinkTree& instance() {
        static LinkTree tree;
        return tree;
    }
};

// The nearest ancestor of `path` (itself included) that the system resolves, resolved.
std::string resolvedAncestor(std::string path) {
    char real[PATH_MAX];
    while (true) {
        if (::realpath(path.c_str(), real))
            return real;
        std::size_t slash = path.rfind('/');
        if (slash == std::string::npos || slash == 0)
            return "/";
        path.resize(slash);
    }
}

void checkLinks(bool skipHidden, std::string_view p) {
    LinkTree& tree = LinkTree::instance();
    Config config;
    config.Root = tree.root;
    config.ResolvedRoot = tree.resolvedRoot;
    config.Prefix = "/";
    config.SkipHidden = skipHidden;
    config.FollowLinks = false;
    std::string about = "links not followed, text " + shown(p);
    std::string got;
    try {
        got = checkPath(config, p);
    } catch (const Failure& f) {
        FUZZ_CHECK(std::string(f.what()) == "invalid path", about + " failure " + shown(f.what()));
        return;
    }
    about += " gives " + shown(got);
    FUZZ_CHECK(isWithin(tree.root, got), about);
    // Where the system ends up when it opens the path: within the root. Only an existing
    // path can be resolved this way; its nearest resolvable ancestor must not lie outside.
    std::string landing = resolvedAncestor(got);
    FUZZ_CHECK(isWithin(tree.resolvedRoot, landing),
               about + " lands in " + shown(landing));
    char real[PATH_MAX];
    if (::realpath(got.c_str(), real))
        FUZZ_CHECK(isWithin(tree.resolvedRoot, real), about + " resolves to " + shown(real));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto f = fuzz::fields(data, size, 4);
    bool skipHidden = !f[2].empty() && (f[2][0] & 1);
    checkTextual(f[0], f[1], skipHidden, f[3]);
    checkTextual("/", "/", skipHidden, f[3]);
    checkLinks(skipHidden, f[3]);
    return 0;
}
