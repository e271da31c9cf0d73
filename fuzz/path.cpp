// Lexical cleaning, the containment rule and the router's clean form of a request path,
// against a segment-stack model written here independently.
#include "lib/path.hpp"
#include "check.hpp"
#include "fields.hpp"

#include <string>
#include <vector>

using namespace tarnu;
using fuzz::shown;

namespace {

std::vector<std::string_view> segments(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos)
            end = path.size();
        out.push_back(path.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// The model: a stack of kept segments; ".." pops a real segment, climbs nothing above "/",
// and piles up at the front of a relative path.
std::string modelClean(std::string_view path) {
    bool rooted = !path.empty() && path.front() == '/';
    std::vector<std::string_view> stack;
    for (std::string_view seg : segments(path)) {
        if (seg.empty() || seg == ".")
            continue;
        if (seg == "..") {
            if (!stack.empty() && stack.back() != "..")
                stack.pop_back();
            else if (!rooted)
                stack.push_back(seg);
            continue;
        }
        stack.push_back(seg);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t i = 0; i < stack.size(); ++i)
        out.append(i ? "/" : "").append(stack[i]);
    return out.empty() ? "." : out;
}

// Containment as a relation between segment lists of two clean absolute paths.
bool modelWithin(std::string_view root, std::string_view path) {
    if (root == "/")
        return true;
    auto r = segments(root), p = segments(path);
    if (p.size() < r.size())
        return false;
    for (std::size_t i = 0; i < r.size(); ++i)
        if (r[i] != p[i])
            return false;
    return true;
}

void checkClean(std::string_view x) {
    std::string c = cleanPath(x);
    std::string about = "input " + shown(x) + " cleaned " + shown(c);
    FUZZ_CHECK(c == modelClean(x), about + " model " + shown(modelClean(x)));
    FUZZ_CHECK(cleanPath(c) == c, about + " is not a fixed point");
    FUZZ_CHECK(!c.empty(), about);
    FUZZ_CHECK(c.find("//") == std::string::npos, about);
    FUZZ_CHECK(c == "/" || c.back() != '/', about);
    bool rooted = !x.empty() && x.front() == '/';
    FUZZ_CHECK(rooted == (c.front() == '/'), about);
    bool climbing = true; // leading ".." of a relative path are kept; no others
    for (std::string_view seg : segments(rooted ? std::string_view(c).substr(1) : c)) {
        if (c == "." || c == "/")
            break;
        FUZZ_CHECK(seg != "." && !seg.empty(), about);
        if (seg == "..")
            FUZZ_CHECK(!rooted && climbing, about);
        else
            climbing = false;
    }
}

void checkWithin(std::string_view a, std::string_view b) {
    // The rule as text, for any two texts.
    bool textual =
        a == "/"
            ? (!b.empty() && b.front() == '/')
            : (b == a || (b.size() > a.size() && b.substr(0, a.size()) == a && b[a.size()] == '/'));
    FUZZ_CHECK(isWithin(a, b) == textual, "root " + shown(a) + " path " + shown(b));

    // For clean absolute paths it is the segment-prefix relation.
    std::string root = cleanPath("/" + std::string(a));
    std::string path = cleanPath("/" + std::string(b));
    FUZZ_CHECK(isWithin(root, path) == modelWithin(root, path),
               "root " + shown(root) + " path " + shown(path));
    FUZZ_CHECK(isWithin(root, root), shown(root));

    // A path joined below the root without climbing stays within; a sibling whose name only
    // extends the root's last segment does not.
    bool climbs = false;
    for (std::string_view seg : segments(b))
        climbs = climbs || seg == "..";
    std::string joined = cleanPath(root + "/" + std::string(b));
    if (!climbs)
        FUZZ_CHECK(isWithin(root, joined), "root " + shown(root) + " joined " + shown(joined));
    if (root != "/")
        FUZZ_CHECK(!isWithin(root, root + "x"), shown(root));
}

void checkRequestPath(std::string_view x) {
    std::string r = cleanRequestPath(x);
    std::string about = "input " + shown(x) + " gives " + shown(r);
    FUZZ_CHECK(!r.empty() && r.front() == '/', about);
    FUZZ_CHECK(cleanRequestPath(r) == r, about + " is not a fixed point");
    std::string rooted = "/" + std::string(x);
    FUZZ_CHECK(cleanPath(r) == cleanPath(rooted), about);
    if (r != "/")
        FUZZ_CHECK((r.back() == '/') == (!x.empty() && x.back() == '/'), about);
    FUZZ_CHECK(r.find("//") == std::string::npos, about);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto f = fuzz::fields(data, size, 2);
    checkClean(f[0]);
    checkClean(f[1]);
    checkWithin(f[0], f[1]);
    checkRequestPath(f[0]);
    return 0;
}
