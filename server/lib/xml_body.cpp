/*
 * Parses an XML request body with Expat into an XmlNode tree under size, node-count and depth
 * limits, and writes element content back out with every namespace declared explicitly. The Expat
 * callbacks share one Builder through the parser's user data. onStart and onEnd keep a stack of
 * open elements, onText adds text runs to the innermost one, and any refusal stops the parser,
 * after which parseXmlBody throws it as XmlRefused. A document type declaration or an entity
 * declaration is refused, and external entities are never loaded.
 */
#include "xml_body.hpp"

#include <expat.h>

#include <memory>

namespace tarnu {

namespace {

// Expat joins a namespace URI and a local name with this byte, which no URI holds.
constexpr char kSeparator = '\n';

struct ParserFree {
    void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

// The tree being built and the first reason to stop, if any.
struct Builder {
    XML_Parser Parser = nullptr;
    XmlLimits Limits;
    XmlNode Root;
    bool HaveRoot = false;
    // Pointers to the open elements, innermost last. They stay valid because only the innermost
    // element's Children grow while it is open, and its ancestors' vectors are not touched until
    // it closes.
    std::vector<XmlNode*> Open;
    // Elements and text runs are counted together against MaxNodes.
    std::size_t Nodes = 0;
    std::string Refusal;

    // Keeps the first reason only; the handlers also test Refusal and do nothing once it is set.
    void stop(std::string why) {
        if (Refusal.empty())
            Refusal = std::move(why);
        XML_StopParser(Parser, XML_FALSE);
    }
    bool counted() {
        // With MaxNodes 1000, the 1000th node passes and the 1001st stops the parse.
        if (++Nodes > Limits.MaxNodes) {
            stop("more than " + std::to_string(Limits.MaxNodes) + " XML nodes");
            return false;
        }
        return true;
    }
};

void splitName(const XML_Char* full, std::string& ns, std::string& name) {
    std::string_view text(full);
    std::size_t cut = text.find(kSeparator);
    if (cut == std::string_view::npos) {
        ns.clear();
        name = text;
        return;
    }
    ns = text.substr(0, cut);
    name = text.substr(cut + 1);
}

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto& b = *static_cast<Builder*>(data);
    if (!b.Refusal.empty() || !b.counted())
        return;
    // With MaxDepth 2, the root (stack size 0) and its child (1) are accepted, and a grandchild
    // (2) is refused.
    if (b.Open.size() >= b.Limits.MaxDepth) {
        b.stop("XML nested deeper than " + std::to_string(b.Limits.MaxDepth) + " elements");
        return;
    }
    XmlNode node;
    splitName(name, node.Namespace, node.Name);
    for (const XML_Char** a = attributes; *a != nullptr; a += 2) {
        XmlNode::Attribute attribute;
        splitName(a[0], attribute.Namespace, attribute.Name);
        attribute.Value = a[1];
        node.Attributes.push_back(std::move(attribute));
    }
    XmlNode* placed;
    // An empty stack means this is the document element, which becomes Root; any other element is
    // appended to the innermost open one.
    if (b.Open.empty()) {
        b.Root = std::move(node);
        b.HaveRoot = true;
        placed = &b.Root;
    } else {
        b.Open.back()->Children.push_back(std::move(node));
        placed = &b.Open.back()->Children.back();
    }
    b.Open.push_back(placed);
}

void XMLCALL onEnd(void* data, const XML_Char*) {
    auto& b = *static_cast<Builder*>(data);
    if (b.Refusal.empty() && !b.Open.empty())
        b.Open.pop_back();
}

void XMLCALL onText(void* data, const XML_Char* text, int length) {
    auto& b = *static_cast<Builder*>(data);
    if (!b.Refusal.empty() || b.Open.empty())
        return;
    std::vector<XmlNode>& children = b.Open.back()->Children;
    // Expat may deliver one stretch of text in several calls, so a call that follows a text run
    // extends that run instead of counting a new node.
    if (!children.empty() && children.back().IsText) {
        children.back().Text.append(text, static_cast<std::size_t>(length));
        return;
    }
    if (!b.counted())
        return;
    XmlNode run;
    run.IsText = true;
    run.Text.assign(text, static_cast<std::size_t>(length));
    children.push_back(std::move(run));
}

void XMLCALL onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<Builder*>(data)->stop("XML with a document type declaration");
}

void XMLCALL onEntity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                      const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<Builder*>(data)->stop("XML declaring an entity");
}

int XMLCALL onExternal(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*,
                       const XML_Char*) {
    // Returning an error here makes Expat fail the parse whenever an external entity is
    // referenced.
    return XML_STATUS_ERROR; // never fetched
}

// One prefix per element written, declared on it: "n0", "n1"... by depth.
void serializeElement(std::string& out, const XmlNode& node, std::size_t depth) {
    if (node.IsText) {
        appendXmlEscaped(out, node.Text);
        return;
    }
    std::string prefix = "n" + std::to_string(depth);
    // An element in namespace urn:x at depth 1 is written as <n1:tag xmlns:n1="urn:x">; one
    // without a namespace keeps its bare name.
    std::string qualified = node.Namespace.empty() ? node.Name : prefix + ":" + node.Name;
    out += '<';
    out += qualified;
    if (!node.Namespace.empty()) {
        out += " xmlns:" + prefix + "=\"";
        appendXmlEscaped(out, node.Namespace);
        out += '"';
    } else {
        out += " xmlns=\"\""; // no default namespace of the place it lands in applies
    }
    std::size_t next = 0;
    for (const XmlNode::Attribute& a : node.Attributes) {
        out += ' ';
        // The xml namespace is bound to the prefix xml without a declaration. Every other
        // attribute namespace gets its own prefix, n0a0, n0a1 and so on, declared next to the
        // attribute.
        if (a.Namespace == "http://www.w3.org/XML/1998/namespace") {
            out += "xml:";
        } else if (!a.Namespace.empty()) {
            std::string ap = prefix + "a" + std::to_string(next++);
            out += "xmlns:" + ap + "=\"";
            appendXmlEscaped(out, a.Namespace);
            out += "\" " + ap + ":";
        }
        out += a.Name + "=\"";
        // Line ends and tabs as references: written as they are, a parser would make them
        // spaces in an attribute value.
        for (char c : a.Value) {
            if (c == '\n')
                out += "&#10;";
            else if (c == '\t')
                out += "&#9;";
            else
                appendXmlEscaped(out, std::string_view(&c, 1));
        }
        out += '"';
    }
    // An element with no children, not even text, is written self-closed, as in <n0:tag .../>.
    if (node.Children.empty()) {
        out += "/>";
        return;
    }
    out += '>';
    for (const XmlNode& child : node.Children)
        serializeElement(out, child, depth + 1);
    out += "</" + qualified + ">";
}

} // namespace

std::vector<const XmlNode*> XmlNode::elements() const {
    std::vector<const XmlNode*> out;
    for (const XmlNode& c : Children)
        if (!c.IsText)
            out.push_back(&c);
    return out;
}

const XmlNode* XmlNode::child(std::string_view ns, std::string_view name) const {
    for (const XmlNode& c : Children)
        if (c.is(ns, name))
            return &c;
    return nullptr;
}

// Concatenates only the direct text runs; text inside child elements is not included.
std::string XmlNode::text() const {
    std::string out;
    for (const XmlNode& c : Children)
        if (c.IsText)
            out += c.Text;
    return out;
}

XmlNode parseXmlBody(std::string_view body, const XmlLimits& limits) {
    if (body.size() > limits.MaxBytes)
        throw XmlRefused("XML body larger than " + std::to_string(limits.MaxBytes) + " bytes");
    // The separator argument makes Expat report each name as URI, separator and local name, which
    // splitName then takes apart.
    std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreateNS("UTF-8", kSeparator));
    if (!parser)
        throw std::bad_alloc();
    Builder b;
    b.Parser = parser.get();
    b.Limits = limits;
    XML_SetUserData(b.Parser, &b);
    XML_SetElementHandler(b.Parser, onStart, onEnd);
    XML_SetCharacterDataHandler(b.Parser, onText);
    XML_SetStartDoctypeDeclHandler(b.Parser, onDoctype);
    XML_SetEntityDeclHandler(b.Parser, onEntity);
    XML_SetExternalEntityRefHandler(b.Parser, onExternal);
    XML_SetParamEntityParsing(b.Parser, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_Status status = XML_Parse(b.Parser, body.data(), static_cast<int>(body.size()), XML_TRUE);
    // This is checked before the status because XML_StopParser makes XML_Parse fail, and the
    // Builder's reason is the more precise one.
    if (!b.Refusal.empty())
        throw XmlRefused(b.Refusal);
    if (status != XML_STATUS_OK)
        throw XmlRefused(std::string("malformed XML: ") +
                         XML_ErrorString(XML_GetErrorCode(b.Parser)) + " at line " +
                         std::to_string(XML_GetCurrentLineNumber(b.Parser)));
    if (!b.HaveRoot)
        throw XmlRefused("XML without an element");
    return std::move(b.Root);
}

// Only the children are written, so the node's own tag is left out; each top-level child starts at
// depth 0.
std::string serializeXmlContent(const XmlNode& node) {
    std::string out;
    for (const XmlNode& child : node.Children)
        serializeElement(out, child, 0);
    return out;
}

void appendXmlEscaped(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        // A carriage return becomes a reference because a parser would otherwise fold it into a
        // line end.
        case '\r':
            out += "&#13;";
            break;
        default:
            out += c;
        }
    }
}

std::string xmlEscaped(std::string_view text) {
    std::string out;
    appendXmlEscaped(out, text);
    return out;
}

} // namespace tarnu
