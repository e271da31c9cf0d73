// WebDAV request bodies and If headers: any body either parses or is refused with a reason,
// never past the caps; what parses, written back with serializeXmlContent and placed in
// another element, parses again to the same tree (names, namespaces, attributes, text). Any
// If header either parses into lists that each hold a condition, or is refused.
#include "check.hpp"
#include "lib/if_header.hpp"
#include "lib/xml_body.hpp"

#include <cstdint>
#include <string>

using namespace tarnu;
using fuzz::shown;

namespace {

std::size_t depthOf(const XmlNode& node) {
    std::size_t deepest = 0;
    for (const XmlNode& child : node.Children)
        if (!child.IsText)
            deepest = std::max(deepest, depthOf(child));
    return deepest + 1;
}

bool sameTree(const XmlNode& a, const XmlNode& b) {
    if (a.IsText != b.IsText || a.Text != b.Text || a.Namespace != b.Namespace ||
        a.Name != b.Name || a.Children.size() != b.Children.size() ||
        a.Attributes.size() != b.Attributes.size())
        return false;
    for (std::size_t i = 0; i < a.Attributes.size(); ++i)
        if (a.Attributes[i].Namespace != b.Attributes[i].Namespace ||
            a.Attributes[i].Name != b.Attributes[i].Name ||
            a.Attributes[i].Value != b.Attributes[i].Value)
            return false;
    for (std::size_t i = 0; i < a.Children.size(); ++i)
        if (!sameTree(a.Children[i], b.Children[i]))
            return false;
    return true;
}

void checkBody(std::string_view body) {
    XmlLimits limits;
    limits.MaxDepth = 16;
    limits.MaxNodes = 400;
    XmlNode root;
    try {
        root = parseXmlBody(body, limits);
    } catch (const XmlRefused&) {
        return;
    }
    FUZZ_CHECK(depthOf(root) <= limits.MaxDepth, shown(body));
    std::string text = serializeXmlContent(root);
    XmlNode again;
    try {
        again = parseXmlBody("<w xmlns=\"urn:fuzz\">" + text + "</w>");
    } catch (const XmlRefused& e) {
        FUZZ_CHECK(false, shown(body) + " wrote " + shown(text) + ": " + e.what());
    }
    XmlNode original = root;
    original.Namespace = "urn:fuzz";
    original.Name = "w";
    original.Attributes.clear();
    FUZZ_CHECK(sameTree(original, again), shown(body) + " wrote " + shown(text));
}

void checkIf(std::string_view header) {
    auto lists = parseIfHeader(header);
    if (!lists)
        return;
    FUZZ_CHECK(!lists->empty(), shown(header));
    for (const IfList& list : *lists) {
        FUZZ_CHECK(!list.Conditions.empty(), shown(header));
        for (const IfCondition& c : list.Conditions)
            FUZZ_CHECK(!c.Value.empty(), shown(header));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    checkBody(text);
    checkIf(text);
    return 0;
}
