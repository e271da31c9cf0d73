#include "lib/html_context.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace tarnu;

namespace {

// The context after `pieces` of markup, fed one after the other with a value between them.
HtmlContext after(std::initializer_list<std::string_view> pieces) {
    HtmlContext context;
    bool first = true;
    for (std::string_view piece : pieces) {
        if (!first)
            context.passValue();
        first = false;
        context.advance(piece);
    }
    return context;
}

} // namespace

// The lexer's state must not depend on where the markup is cut: a template hands it literal
// text in the pieces between its actions. (An end tag of raw text is only recognised whole
// within one piece; no piece of a template can end inside one.)
TEST(HtmlContext, ChoosesTheSameEscaperWhereverTheMarkupIsCut) {
    struct Case {
        std::string Markup;
        std::optional<Escaper> Want;
    } const cases[] = {
        {"<p>", Escaper::HtmlText},
        {"<title>", Escaper::Rcdata},
        {"<a title=\"", Escaper::Attr},
        {"<a href='", Escaper::UrlWhole},
        {"<a href='/x/", Escaper::UrlPart},
        {"<script>var x = ", Escaper::Script},
        {"<script>var x = 'a';</script><p>", Escaper::HtmlText},
        {"<a ", std::nullopt},
        {"<!-- x ", std::nullopt},
        {"<script>var r = /", std::nullopt},
    };
    for (const auto& c : cases) {
        std::size_t endTag = c.Markup.find("</script>");
        for (std::size_t cut = 0; cut <= c.Markup.size(); ++cut) {
            if (endTag != std::string::npos && cut > endTag && cut < endTag + 9)
                continue;
            SCOPED_TRACE(c.Markup + " cut at " + std::to_string(cut));
            HtmlContext context;
            context.advance(std::string_view(c.Markup).substr(0, cut));
            context.advance(std::string_view(c.Markup).substr(cut));
            EXPECT_EQ(context.escaper(), c.Want) << context.describe();
        }
    }
}

// A value is an operand: a "/" after it divides, and a URL value goes on as a later part.
TEST(HtmlContext, TakesAValueAsAnOperandOrAStartedUrl) {
    EXPECT_EQ(after({"<script>var x = ", " / "}).escaper(), Escaper::Script);
    EXPECT_EQ(after({"<script>var x = ", " / 2; var y = "}).escaper(), Escaper::Script);
    EXPECT_EQ(after({"<a href=\"", ""}).escaper(), Escaper::UrlPart);
    EXPECT_EQ(after({"<script>var x = 1; var r = /"}).describe(),
              std::string("a script regular expression"));
    EXPECT_TRUE(after({"<p>", "</p>"}) == after({"<p></p>"}));
}
