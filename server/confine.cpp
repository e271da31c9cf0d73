#include "confine.hpp"

#include "failure.hpp"
#include "lib/path.hpp"
#include "lib/gcc12_bugs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace tarnu {

namespace {

constexpr int kMaxLinks = 255;

// Pushes the segments of `path` onto `pending` so that the first segment is popped first.
void pushSegments(std::vector<std::string>& pending, std::string_view path) {
    std::size_t end = path.size();
    while (true) {
        std::size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
        std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
        if (end > begin)
            pending.emplace_back(path.substr(begin, end - begin));
        if (slash == std::string_view::npos || slash == 0)
            return;
        end = slash;
    }
}

std::string joined(const std::string& place, std::string_view segment) {
    std::string out = place;
    if (out.back() != '/')
        out.push_back('/');
    out.append(segment);
    return out;
}

// The target of the link at `path`, or nothing when it cannot be read.
bool readLink(const std::string& path, std::size_t sizeHint, std::string& target) {
    std::size_t size = sizeHint > 0 ? sizeHint + 1 : 256;
    while (true) {
        target.resize(size);
        ssize_t n = ::readlink(path.c_str(), target.data(), size);
        if (n < 0)
            return false;
        if (static_cast<std::size_t>(n) < size) {
            target.resize(static_cast<std::size_t>(n));
            return true;
        }
        size *= 2; // the link changed since lstat, or the size was unknown
    }
}

[[noreturn]] void refuse() {
    throw Failure("invalid path");
}

} // namespace

namespace {

struct Walk {
    std::string Place;  // the resolved location
    int Links = 0;      // links followed on the way
    bool Complete = false; // every segment existed and was walked
};

// Walks `pending` (the next segment last) from `place`, a path free of links, having already
// followed `links` links.
// g++ 12 at -O3 reports an impossible overlap and memcpy size inside the inlined std::string
// assignment of a one-character literal (`place = "/"`): GCC bug 105329, fixed in later releases.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
TARNU_GCC12_STRING_BUGS_BEGIN
Walk walkFrom(std::string place, std::vector<std::string> pending, int links) {
    // Stops the walk at `segment`: the place reached, then that segment and every segment not
    // yet walked, as they are.
    auto stopAt = [&](const std::string& segment) {
        std::string out = joined(place, segment);
        for (auto it = pending.rbegin(); it != pending.rend(); ++it)
            out = joined(out, *it);
        return Walk{std::move(out), links, false};
    };

    while (!pending.empty()) {
        std::string segment = std::move(pending.back());
        pending.pop_back();
        if (segment == ".")
            continue;
        if (segment == "..") {
            std::size_t slash = place.rfind('/');
            place.resize(slash == 0 ? 1 : slash);
            continue;
        }

        std::string next = joined(place, segment);
        struct stat st;
        if (::lstat(next.c_str(), &st) != 0)
            return stopAt(segment);
        if (!S_ISLNK(st.st_mode)) {
            place = std::move(next);
            continue;
        }

        std::string target;
        if (links == kMaxLinks || !readLink(next, static_cast<std::size_t>(st.st_size), target))
            return stopAt(segment);
        ++links;
        // A relative target counts from the folder that holds the link, which is the place
        // reached; an absolute one from "/".
        if (!target.empty() && target.front() == '/')
            place = "/";
        pushSegments(pending, target);
    }
    return Walk{std::move(place), links, true};
}
TARNU_GCC12_STRING_BUGS_END
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic pop
#endif

// The resolved location of `candidate`, a path within the shared root. When the root was
// resolved whole at start-up the walk starts there instead of at "/", sparing one lookup per
// segment of the root on every request.
std::string resolveCandidate(const Config& config, const std::string& candidate) {
    if (config.RootLinks < 0 || config.ResolvedRoot.empty() || config.Root == "/")
        return resolveLinks(candidate);
    std::vector<std::string> pending;
    pushSegments(pending, std::string_view(candidate).substr(config.Root.size()));
    return walkFrom(config.ResolvedRoot, std::move(pending), config.RootLinks).Place;
}

} // namespace

std::string resolveLinks(std::string_view absolutePath) {
    std::vector<std::string> pending;
    pushSegments(pending, absolutePath);
    return walkFrom("/", std::move(pending), 0).Place;
}

void resolveRoot(Config& config) {
    std::vector<std::string> pending;
    pushSegments(pending, config.Root);
    Walk walk = walkFrom("/", std::move(pending), 0);
    config.ResolvedRoot = walk.Place;
    config.RootLinks = walk.Complete ? walk.Links : -1;
}

std::string checkPath(const Config& config, std::string_view p) {
    // A NUL byte would cut the path short in every system call, so the file touched would not
    // be the one judged here.
    if (p.find('\0') != std::string_view::npos)
        refuse();
    std::string_view remainder = p;
    if (remainder.starts_with(config.Prefix))
        remainder.remove_prefix(config.Prefix.size());

    std::string candidate = remainder.empty()
                                ? config.Root
                                : cleanPath(config.Root + "/" + std::string(remainder));

    if (!isWithin(config.Root, candidate))
        refuse();
    // Purely textual: catches hidden names and "." and ".." segments, wherever they are.
    if (config.SkipHidden && p.find("/.") != std::string_view::npos)
        refuse();
    if (!config.FollowLinks) {
        // The root may itself be, or lie below, a link: compare like with like.
        const std::string& root = config.ResolvedRoot.empty() ? config.Root : config.ResolvedRoot;
        if (!isWithin(root, resolveCandidate(config, candidate)))
            refuse();
    }
    return candidate;
}

} // namespace tarnu
