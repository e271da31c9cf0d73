// Small XML request bodies read through expat into a tree: a size cap, a depth cap and a cap on
// the number of nodes, no document type declaration at all (so no entity can be declared, let
// alone expanded or fetched), and namespaces resolved as XML Namespaces 1.0 asks.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnu {

/// A body that is no acceptable XML: its text says why.
class XmlRefused : public std::runtime_error {
public:
    explicit XmlRefused(const std::string& why) : std::runtime_error(why) {}
};

/// One node: an element (namespace URI, local name, attributes, children) or, with an empty
/// Name and IsText, a run of character data.
struct XmlNode {
    std::string Namespace; ///< the element's namespace URI ("" for none)
    std::string Name;      ///< the local name
    bool IsText = false;
    std::string Text; ///< the character data of a text node
    /// Attributes as (namespace URI, local name, value); xmlns declarations are not among them.
    struct Attribute {
        std::string Namespace, Name, Value;
    };
    std::vector<Attribute> Attributes;
    std::vector<XmlNode> Children;

    bool is(std::string_view ns, std::string_view name) const {
        return !IsText && Namespace == ns && Name == name;
    }
    /// The element children, text left out.
    std::vector<const XmlNode*> elements() const;
    /// The first element child named so, or null.
    const XmlNode* child(std::string_view ns, std::string_view name) const;
    /// The character data directly inside, joined.
    std::string text() const;
};

struct XmlLimits {
    std::size_t MaxBytes = 1 << 20; ///< the body's length
    std::size_t MaxDepth = 32;      ///< elements nested in one another
    std::size_t MaxNodes = 20000;   ///< elements and text runs together
};

/// Parses a whole body into its root element. Throws XmlRefused for a body past a limit, one
/// that is not well-formed or not namespace-well-formed (an undeclared prefix, a prefix bound
/// to ""), or one holding a document type declaration.
XmlNode parseXmlBody(std::string_view body, const XmlLimits& limits = {});

/// The node's content (children, not the node itself) written back as XML text, every element
/// carrying the namespace declaration it needs, so the text stands on its own wherever it is
/// placed. Character data and attribute values are escaped.
std::string serializeXmlContent(const XmlNode& node);

/// Text escaped for XML character data and double-quoted attribute values.
void appendXmlEscaped(std::string& out, std::string_view text);
std::string xmlEscaped(std::string_view text);

} // namespace tarnu
