// Path confinement. The textual checks: whatever the root, prefix and text, an accepted path is
// the clean join of root and text, lies within the root (also as the system reads it, up to a
// NUL byte), and a refusal is explained by the length, containment or hidden-entry rule. The
// walk, over a small tree of links inside and out of the root with links not followed: for
// every reach, the descriptors of an accepted target stand within the root, and creating
// folders never makes anything outside.
#include "confine.hpp"
#include "check.hpp"
#include "config.hpp"
#include "failure.hpp"
#include "fields.hpp"
#include "lib/path.hpp"

#include <algorithm>
#include <climits>
#include <fcntl.h>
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

    std::string_view remainder = p;
    if (remainder.starts_with(config.Prefix))
        remainder.remove_prefix(config.Prefix.size());
    std::string expected =
        remainder.empty() ? config.Root : cleanPath(config.Root + "/" + std::string(remainder));
    bool contained = isWithin(config.Root, expected);
    bool hidden = skipHidden && (p.starts_with('.') || p.find("/.") != std::string_view::npos);
    // The staging and lock folders are refused in any segment, whatever -k says.
    for (std::string_view rest = p; !rest.empty();) {
        std::string_view segment = rest.substr(0, rest.find('/'));
        hidden = hidden || segment == ".tarnu-uploads" || segment == ".tarnu-locks";
        rest.remove_prefix(std::min(rest.size(), segment.size() + 1));
    }
    // The system reads a path only up to a NUL byte: "root/..\0x" would name the root's parent.
    bool nul = p.find('\0') != std::string_view::npos || p.size() > PATH_MAX;

    std::string about = "root " + shown(config.Root) + " prefix " + shown(config.Prefix) +
                        (skipHidden ? " skipping hidden" : "") + " text " + shown(p);
    try {
        std::string got = confinedText(config, p);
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
    int rootFd = -1;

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
        rootFd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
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

// Where a descriptor stands, as the kernel names it.
std::string locationOf(int fd) {
    char buf[PATH_MAX];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

bool emptyFolder(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::is_empty(path, ignored);
}

void checkLinks(bool skipHidden, Reach reach, std::string_view p) {
    LinkTree& tree = LinkTree::instance();
    Config config;
    config.Root = tree.root;
    config.ResolvedRoot = tree.resolvedRoot;
    config.RootFd = tree.rootFd;
    config.Prefix = "/";
    config.SkipHidden = skipHidden;
    config.FollowLinks = false;
    std::string about = "links not followed, reach " + std::to_string(static_cast<int>(reach)) +
                        ", text " + shown(p);
    Target target;
    try {
        target = resolve(config, p, reach);
    } catch (const Failure& f) {
        FUZZ_CHECK(std::string(f.what()) == "invalid path", about + " failure " + shown(f.what()));
        return;
    }
    FUZZ_CHECK(emptyFolder(tree.base + "/outside"), about + " made something outside");
    about += " gives " + shown(target.Shown);
    FUZZ_CHECK(isWithin(tree.root, target.Shown), about);
    // The folder the target acts in, and the entry opened for reading, stand within the root.
    std::string folder = locationOf(target.Folder.get());
    FUZZ_CHECK(isWithin(tree.resolvedRoot, folder), about + " acts in " + shown(folder));
    if (target.File.isOpen()) {
        std::string file = locationOf(target.File.get());
        FUZZ_CHECK(isWithin(tree.resolvedRoot, file), about + " opened " + shown(file));
    }
    FUZZ_CHECK(target.Name.find('/') == std::string::npos, about + " name " + target.Name);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto f = fuzz::fields(data, size, 4);
    bool skipHidden = !f[2].empty() && (f[2][0] & 1);
    Reach reach = Reach::Content;
    if (!f[2].empty())
        reach = static_cast<Reach>((static_cast<unsigned char>(f[2][0]) >> 1) % 4);
    checkTextual(f[0], f[1], skipHidden, f[3]);
    checkTextual("/", "/", skipHidden, f[3]);
    checkLinks(skipHidden, reach, f[3]);
    return 0;
}
