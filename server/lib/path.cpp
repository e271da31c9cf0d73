/*
 * Cleans paths by string work alone and checks whether one lies inside another. cleanPath splits
 * on "/", keeps a stack of segments that "." and ".." act on, and joins them again.
 * cleanRequestPath roots the input at "/" before cleaning and puts back a trailing "/".
 * isCleanRequestPath checks for that same form without building it.
 */
#include "path.hpp"
#include "gcc12_bugs.hpp"

#include <vector>

namespace tarnu {

std::string cleanPath(std::string_view path) {
    if (path.empty())
        return ".";
    bool rooted = path.front() == '/';
    std::vector<std::string_view> segments;
    // A ".." at the bottom of a relative path's stack cannot be popped by a later "..". For
    // example, "../a/.." cleans to "..", and "../.." stays as it is.
    std::size_t dotdots = 0; // leading ".." segments kept in a relative path
    std::size_t pos = 0;
    // The "<=" lets the loop read the segment after the last "/". Then pos passes the end by one
    // and the loop stops.
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos)
            end = path.size();
        std::string_view seg = path.substr(pos, end - pos);
        pos = end + 1;
        if (seg.empty() || seg == ".")
            continue;
        if (seg == "..") {
            if (segments.size() > dotdots)
                segments.pop_back();
            else if (!rooted) {
                segments.push_back(seg);
                ++dotdots;
            }
            continue;
        }
        segments.push_back(seg);
    }
    std::string out;
    if (rooted)
        out.push_back('/');
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0)
            out.push_back('/');
        out.append(segments[i]);
    }
    if (out.empty())
        return ".";
    return out;
}

bool isWithin(std::string_view root, std::string_view path) {
    // The root "/" is a special case because appending "/" to it would give "//", which no cleaned
    // path starts with.
    if (root == "/")
        return !path.empty() && path.front() == '/';
    if (path.size() < root.size() || path.substr(0, root.size()) != root)
        return false;
    // This checks the byte after the root, so "/srv" holds "/srv/a" but not "/srvx".
    return path.size() == root.size() || path[root.size()] == '/';
}

// GCC12: string-bugs
TARNU_GCC12_STRING_BUGS_BEGIN
std::string cleanRequestPath(std::string_view path) {
    if (path.empty())
        return "/";
    std::string rooted = path.front() == '/' ? std::string(path) : "/" + std::string(path);
    std::string clean = cleanPath(rooted);
    // cleanPath drops the trailing "/", so "/a/b/" becomes "/a/b" and gets its "/" back here. For
    // "/" itself this would give "//", so it is skipped.
    if (rooted.back() == '/' && clean != "/")
        clean.push_back('/');
    return clean;
}
TARNU_GCC12_STRING_BUGS_END

bool isCleanRequestPath(std::string_view path) {
    if (path.empty() || path.front() != '/')
        return false;
    std::size_t pos = 1;
    while (pos < path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos)
            end = path.size();
        std::string_view segment = path.substr(pos, end - pos);
        // A "//" in the path shows up here as an empty segment. A trailing empty segment is never
        // read, because the loop stops when pos reaches the end: "/a/" and "/" both pass.
        if (segment.empty() || segment == "." || segment == "..")
            return false;
        pos = end + 1;
    }
    return true;
}

} // namespace tarnu
