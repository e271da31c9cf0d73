/*
 * Tests parseXmlBody, which turns a request body into an XmlNode tree with resolved namespaces,
 * and serializeXmlContent, which writes a node's content back as text. Hostile or malformed bodies
 * must raise XmlRefused with a telling reason under the given XmlLimits. Further tests check that
 * depth exactly at the cap is accepted and that serialized content reparses to the same tree under
 * a different default namespace.
 */
#include "lib/xml_body.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnu {
namespace {

// The body covers a prefixed root, a prefix declared on the element itself and used by its
// attribute, a default namespace, and xmlns="" resetting the default, so that c ends up in no
// namespace.
TEST(XmlBody, ResolvesNamespacesOfElementsAndAttributes) {
    XmlNode root = parseXmlBody("<?xml version=\"1.0\"?>"
                                "<D:propfind xmlns:D=\"DAV:\"><D:prop>"
                                "<x:a xmlns:x=\"urn:x\" x:k=\"v\"/><b xmlns=\"urn:b\">t</b>"
                                "<c xmlns=\"\"/></D:prop></D:propfind>");
    EXPECT_TRUE(root.is("DAV:", "propfind"));
    const XmlNode* prop = root.child("DAV:", "prop");
    ASSERT_NE(prop, nullptr);
    // Only child elements are counted, so three are expected.
    auto items = prop->elements();
    ASSERT_EQ(items.size(), 3U);
    EXPECT_TRUE(items[0]->is("urn:x", "a"));
    ASSERT_EQ(items[0]->Attributes.size(), 1U);
    EXPECT_EQ(items[0]->Attributes[0].Namespace, "urn:x");
    EXPECT_EQ(items[0]->Attributes[0].Value, "v");
    EXPECT_TRUE(items[1]->is("urn:b", "b"));
    EXPECT_EQ(items[1]->text(), "t");
    EXPECT_TRUE(items[2]->is("", "c"));
}

// Every body a client may not send, with the part of the reason that tells it apart.
TEST(XmlBody, RefusesHostileAndMalformedBodies) {
    // The nested entities would expand to 100 copies of "ha"; the expected reason for both this
    // and the external entity is "document type", so the refusal happens at the document type
    // declaration.
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"ha\">"
                         "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
                         "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]><l>&c;</l>";
    std::string external = "<?xml version=\"1.0\"?><!DOCTYPE l SYSTEM \"file:///etc/passwd\">"
                           "<l/>";
    // Forty nested elements exceed the default depth cap of 32; the wide body has 61 elements,
    // above the lowered cap of 50 nodes.
    std::string deep;
    for (int i = 0; i < 40; ++i)
        deep += "<a>";
    for (int i = 0; i < 40; ++i)
        deep += "</a>";
    std::string wide = "<a>";
    for (int i = 0; i < 60; ++i)
        wide += "<b/>";
    wide += "</a>";
    struct Case {
        const char* What;
        std::string Body;
        std::string Reason;
    } cases[] = {
        {"billion laughs", laughs, "document type"},
        {"external entity", external, "document type"},
        {"deep nesting", deep, "nested deeper than 32"},
        {"too many nodes", wide, "more than 50 XML nodes"},
        {"oversized", "<a>" + std::string(2000, 'x') + "</a>", "larger than 1000 bytes"},
        {"unclosed", "<a><b></a>", "malformed XML"},
        {"undeclared prefix", "<x:a/>", "malformed XML"},
        {"prefix bound to empty", "<a xmlns:bar=\"\"><bar:foo/></a>", "malformed XML"},
        {"no element", "", "malformed XML"},
        {"text after the root", "<a/>junk", "malformed XML"},
    };
    // The limits are lowered so that the oversize and node-count rows stay small; the depth cap
    // keeps its default of 32.
    XmlLimits limits;
    limits.MaxBytes = 1000;
    limits.MaxNodes = 50;
    for (const Case& c : cases) {
        try {
            parseXmlBody(c.Body, limits);
            // Reached only when parsing succeeds; an exception of a type other than XmlRefused
            // escapes and fails the test.
            ADD_FAILURE() << c.What << " was accepted";
        } catch (const XmlRefused& e) {
            EXPECT_NE(std::string(e.what()).find(c.Reason), std::string::npos)
                << c.What << ": " << e.what();
        }
    }
}

// Exactly 32 nested elements pass, so the cap is inclusive.
TEST(XmlBody, DepthAtTheCapIsAccepted) {
    std::string body;
    for (int i = 0; i < 32; ++i)
        body += "<a>";
    for (int i = 0; i < 32; ++i)
        body += "</a>";
    EXPECT_NO_THROW(parseXmlBody(body));
}

// The content written back parses to the same tree, wherever it is placed.
TEST(XmlBody, SerializedContentStandsOnItsOwn) {
    // The content mixes entity and character references, a four-byte UTF-8 character, an xml:
    // attribute and two namespace declarations, so the serializer must escape text and declare
    // each namespace itself.
    XmlNode root = parseXmlBody(
        "<p xmlns=\"urn:outer\" xmlns:z=\"urn:z\"><z:v xml:lang=\"en\" z:at=\"1&amp;2&#10;\">"
        "a &lt; b<inner/>\xF0\x90\x80\x80</z:v>tail</p>");
    std::string text = serializeXmlContent(root);
    // Reparsing under xmlns="urn:other" shows that the serialized text does not depend on the
    // namespace declarations of wherever it is placed.
    XmlNode again = parseXmlBody("<w xmlns=\"urn:other\">" + text + "</w>");
    // Children include text nodes: here the v element and the text "tail".
    ASSERT_EQ(again.Children.size(), 2U);
    const XmlNode& v = again.Children[0];
    EXPECT_TRUE(v.is("urn:z", "v"));
    ASSERT_EQ(v.Attributes.size(), 2U);
    // The xml:lang attribute keeps only its local name, without the prefix.
    EXPECT_EQ(v.Attributes[0].Name, "lang");
    EXPECT_EQ(v.Attributes[1].Value, "1&2\n");
    EXPECT_EQ(v.text(), "a < b\xF0\x90\x80\x80");
    EXPECT_TRUE(v.Children[1].is("urn:outer", "inner"));
    // An element in no namespace stays in none under a default namespace.
    XmlNode bare = parseXmlBody("<p><q/></p>");
    XmlNode placed = parseXmlBody("<w xmlns=\"urn:other\">" + serializeXmlContent(bare) + "</w>");
    EXPECT_TRUE(placed.Children.at(0).is("", "q"));
    EXPECT_EQ(again.Children[1].Text, "tail");
}

} // namespace
} // namespace tarnu
