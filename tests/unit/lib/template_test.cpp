/*
 * Tests the context-aware HTML template engine. A template is parsed against a record schema that
 * gives each field a kind (plain text, safe markup, flag or list) and is then rendered with a
 * record. The render and parseError helpers turn a thrown TemplateError into a string so that
 * table rows can compare outputs and messages directly. The tests cover escaping for each context,
 * whole-URL filtering, tracking of script syntax, refusal of placeholders where no escaper exists,
 * parse errors with their line, branches and ranges, and streaming through TemplateOutput.
 */
#include "lib/template.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace tarnu;

namespace {

// Element record of the Rows list: Name is escaped as plain text, while Href is markup the caller
// vouches for.
struct Row {
    std::string Name;
    SafeHtml Href;
};

// Top-level record for every test; Ro defaults to false, so an empty Page takes the else branch of
// {{if .Ro}}.
struct Page {
    SafeHtml Title;
    std::string Text;
    bool Ro = false;
    std::vector<Row> Rows;
};

// Binds each field name to a member and its kind; the list entry carries the row schema, so a
// field named inside a range body is looked up in Row, not Page, which is why {{.Title}} there is
// refused.
RecordSchema<Page> pageSchema() {
    RecordSchema<Row> row;
    row.text("Name", &Row::Name).safe("Href", &Row::Href);
    RecordSchema<Page> page;
    page.safe("Title", &Page::Title)
        .text("Text", &Page::Text)
        .flag("Ro", &Page::Ro)
        .list("Rows", &Page::Rows, row);
    return page;
}

// Parses and renders in one step; a TemplateError from either step comes back as "error: " plus
// its message, while other exceptions, such as the logic_error for a wrong record type, still
// propagate.
std::string render(std::string_view source, const Page& page) {
    try {
        return Template::parse("t", source, pageSchema()).render(page);
    } catch (const TemplateError& e) {
        return std::string("error: ") + e.what();
    }
}

// Returns the parse error message, or "(parsed)" when parsing succeeds, so a test that searches
// the message for an expected error fails visibly.
std::string parseError(std::string_view source) {
    try {
        Template::parse("t", source, pageSchema());
    } catch (const TemplateError& e) {
        return e.what();
    }
    return "(parsed)";
}

} // namespace

//------------------------------------------------------------------ contexts

TEST(Template, EscapesEachValueForTheContextItStandsIn) {
    // Title carries an entity and a tag, and Text holds each character that HTML escaping
    // rewrites, so every row shows which escaper ran.
    Page page;
    page.Title = SafeHtml("/a&amp;b <i>/");
    page.Text = "a<b>&\"'+";
    page.Ro = true;
    struct Case {
        std::string Source, Want;
    } const cases[] = {
        // HTML text: plain text escaped, safe markup as it is, flags as words
        {"<p>{{.Text}}</p>", "<p>a&lt;b&gt;&amp;&#34;&#39;&#43;</p>"},
        {"<p>.{{.Title}}</p>", "<p>./a&amp;b <i>/</p>"},
        {"<p>{{.Ro}}</p>", "<p>true</p>"},
        // title and textarea text: safe markup keeps its references
        {"<title>{{.Title}}</title>", "<title>/a&amp;b &lt;i&gt;/</title>"},
        {"<TITLE>{{.Text}}</TITLE>", "<TITLE>a&lt;b&gt;&amp;&#34;&#39;&#43;</TITLE>"},
        {"<textarea>{{.Title}}</textarea>", "<textarea>/a&amp;b &lt;i&gt;/</textarea>"},
        // quoted attribute values: safe markup escaped like plain text
        {"<i class=\"icon-{{.Text}} x\">", "<i class=\"icon-a&lt;b&gt;&amp;&#34;&#39;&#43; x\">"},
        {"<i title='{{.Title}}'>", "<i title='/a&amp;amp;b &lt;i&gt;/'>"},
        // URL attributes further in: normalised, then attribute-escaped, no scheme filter
        {"<link href='data:x/y,{\"name\":\"{{.Title}}\"}'>",
         "<link href='data:x/y,{\"name\":\"/a&amp;amp;b%20%3ci%3e/\"}'>"},
        {"<a href=\"/x/{{.Text}}\">", "<a href=\"/x/a%3cb%3e&amp;%22%27&#43;\">"},
        // script values
        {"<script>window.ro = {{.Ro}};</script>", "<script>window.ro = true;</script>"},
        {"<script>var t = {{.Title}};</script>",
         "<script>var t = \"/a\\u0026amp;b \\u003ci\\u003e/\";</script>"},
        {"<script>var t = {{.Text}}</script>",
         "<script>var t = \"a\\u003cb\\u003e\\u0026\\\"'+\"</script>"},
        // the markup around moves the context back to HTML text
        {"<script>var s = \"'\";</script><p>{{.Text}}",
         "<script>var s = \"'\";</script><p>a&lt;b&gt;&amp;&#34;&#39;&#43;"},
        {"<style>p{}</style><!-- <b> --><!doctype html><p title=\">\">{{.Ro}}",
         "<style>p{}</style><!-- <b> --><!doctype html><p title=\">\">true"},
        {"<a title=\"{{.Ro}}\" href=\"{{.Ro}}\">{{.Ro}}</a>",
         "<a title=\"true\" href=\"true\">true</a>"},
    };
    // The trace names the failing template, since the rows share one Page.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Source);
        EXPECT_EQ(render(c.Source, page), c.Want);
    }
}

// A URL placeholder standing at the start of the value passes through a scheme filter: "a:b.txt"
// and "javascript:" become "#ZgotmplZ", and other values are percent-normalised and
// attribute-escaped. In the last row only the first placeholder is filtered, so the second "a:b"
// is kept as it is.
TEST(Template, FiltersAndNormalisesAWholeUrlValue) {
    struct Case {
        std::string Source, Value, Want;
    } const cases[] = {
        {"<a href=\"{{.Text}}\">", "a:b.txt", "<a href=\"#ZgotmplZ\">"},
        {"<a HREF=\"{{.Text}}\">", "javascript:alert(1)", "<a HREF=\"#ZgotmplZ\">"},
        {"<a href=\"{{.Text}}\">", "my dir/a b", "<a href=\"my%20dir/a%20b\">"},
        {"<a href=\"{{.Text}}\">", "a&b+c", "<a href=\"a&amp;b&#43;c\">"},
        {"<a href=\"{{.Text}}\">", "100%25.txt", "<a href=\"100%25.txt\">"},
        {"<img src='{{.Text}}'>", "https://x/é", "<img src='https://x/%c3%a9'>"},
        {"<a href=\"{{.Text}}{{.Text}}\">", "a:b", "<a href=\"#ZgotmplZa:b\">"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Source + " | " + c.Value);
        Page page;
        page.Text = c.Value;
        EXPECT_EQ(render(c.Source, page), c.Want);
    }
}

TEST(Template, FollowsScriptsToTheirValuePositions) {
    // Each script hides a quote or a "{{"-free trap in a comment, a regular expression or a
    // string that a naive scan would take as the start of a string.
    const std::string cases[] = {
        "<script>var re = /\"/g; var x = {{.Ro}};</script>",
        "<script>if (a) { return /'[/]/.test(b) } x = {{.Ro}}</script>",
        "<script>var d = a / 2 / b; var x = {{.Ro}}</script>",
        "<script>var d = (a) / 2; x = c++ / 3; y = {{.Ro}}</script>",
        "<script>// it's a comment\nvar x = {{.Ro}}</script>",
        "<script>/* \"x' */ var x = {{.Ro}}</script>",
        "<script>var s = `a${b + `c${d}`}'`; var x = {{.Ro}}</script>",
        "<script>var s = 'a\\'b'; var x = {{.Ro}}</script>",
        "<script>var o = {a: \"}\"}; var x = {{.Ro}}</script>",
        "<script>return typeof /x'/; {{.Ro}}</script>",
    };
    Page page;
    page.Ro = true;
    for (const auto& source : cases) {
        SCOPED_TRACE(source);
        std::string want = source;
        // Replacing the 7 characters of "{{.Ro}}" with "true" gives the expected output, so
        // rendering must leave every other byte of the script untouched.
        want.replace(want.find("{{.Ro}}"), 7, "true");
        EXPECT_EQ(render(source, page), want);
    }
}

// Each message must contain "t:1: {{.Text}} stands in " followed by the reason; "t" is the
// template name that parseError passes, and 1 is the line.
TEST(Template, RefusesPlaceholdersWhereNoEscapingIsDefined) {
    struct Case {
        std::string Source, Reason;
    } const cases[] = {
        {"<a {{.Text}}>", "a tag, outside attribute values"},
        {"<{{.Text}}>", "a tag name"},
        {"<a href={{.Text}}>", "an unquoted attribute value"},
        {"<a href=x{{.Text}}>", "an unquoted attribute value"},
        {"<a onclick=\"f({{.Text}})\">", "an event-handler attribute"},
        {"<p style=\"color: {{.Text}}\">", "a style attribute"},
        {"<!-- {{.Text}} -->", "an HTML comment"},
        {"<!doctype {{.Text}}>", "a markup declaration"},
        {"<style>p { color: {{.Text}} }</style>", "a style element"},
        {"<script>var s = \"{{.Text}}\";</script>", "a script string"},
        {"<script>var s = `${a}{{.Text}}`;</script>", "a script string"},
        {"<script>// {{.Text}}\n</script>", "a script comment"},
        {"<script>var r = /{{.Text}}/;</script>", "a script regular expression"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Source);
        std::string error = parseError(c.Source);
        // Only containment is checked here, so extra words around the reason are allowed.
        EXPECT_NE(error.find("t:1: {{.Text}} stands in " + c.Reason), std::string::npos) << error;
    }
}

TEST(Template, RefusesMalformedActionsWithTheirLine) {
    struct Case {
        std::string Source, Error;
    } const cases[] = {
        {"a\nb {{.Nope}}", "t:2: no field Nope in this record"},
        {"{{.Rows}}", "t:1: {{.Rows}} is a list and can only be used by range"},
        {"{{range .Text}}{{end}}", "t:1: range over .Text, which is not a list"},
        {"{{range .Rows}}{{.Title}}{{end}}", "t:1: no field Title in this record"},
        {"\n{{range .Rows}}x", "t:2: {{range}} without {{end}}"},
        {"{{range .Rows}}x{{else}}y{{end}}", "t:1: {{else}} in {{range}} is not supported"},
        {"{{if .Ro}}x", "t:1: {{if}} without {{end}}"},
        {"x\n\n{{end}}", "t:3: unexpected {{end}}"},
        {"{{else}}", "t:1: unexpected {{else}}"},
        {"{{template \"x\"}}", "t:1: unknown action {{template \"x\"}}"},
        {"{{if Ro}}{{end}}", "t:1: expected a field such as .Name, found \"Ro\""},
        {"{{.Te-xt}}", "t:1: malformed field name \".Te-xt\""},
        {"{{.Text", "t:1: unclosed action"},
        {"{{if .Ro}}<a href=\"{{else}}<b>{{end}}",
         "t:1: the branches of {{if}} end in different contexts"},
        {"{{if .Ro}}<script>{{end}}", "t:1: the branches of {{if}} end in different contexts"},
        {"{{range .Rows}}<a href=\"{{end}}",
         "t:1: the body of {{range .Rows}} ends in another context"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Source);
        std::string error = parseError(c.Source);
        // The message must begin with the expected text, which is stricter than the containment
        // check in the previous test.
        EXPECT_EQ(error.find(c.Error), 0u) << error;
    }
}

// A condition is true for a set flag, a non-empty string or a non-empty list, and "not" negates
// it. On an empty Page this gives "rw", then "<b>w</b>", then nothing for the empty Text and Rows.
// On a full Page the second row's Href "x:c" is still filtered to "#ZgotmplZ", although it is safe
// markup, while "a%3Cb" is kept as it is.
TEST(Template, RepeatsRangesAndChoosesBranches) {
    const std::string source =
        "{{if .Ro}}ro{{else}}rw{{end}}|{{if not .Ro}}<b>w</b>{{end}}|{{if .Text}}t{{end}}|"
        "{{if .Rows}}rows{{end}}|{{range .Rows}}<a href=\"{{.Href}}\">{{ .Name }}</a>{{end}}";
    Page empty;
    EXPECT_EQ(render(source, empty), "rw|<b>w</b>|||");
    Page full;
    full.Ro = true;
    full.Text = "x";
    full.Rows = {{"a<b", SafeHtml("a%3Cb")}, {"c", SafeHtml("x:c")}};
    EXPECT_EQ(render(source, full),
              "ro||t|rows|<a href=\"a%3Cb\">a&lt;b</a><a href=\"#ZgotmplZ\">c</a>");
}

// Only text outside control bodies becomes a numbered fixed piece; text inside the range body is
// emitted with the values between those pieces.
TEST(Template, HandsTopLevelTextOutAsNumberedFixedPieces) {
    auto tpl = Template::parse("t", "<p>{{.Text}}</p>{{range .Rows}}<i>{{.Name}}</i>{{end}}<hr>",
                               pageSchema());
    ASSERT_EQ(tpl.fixedTexts(), (std::vector<std::string>{"<p>", "</p>", "<hr>"}));

    // Records the buffered dynamic output before each fixed piece. Here buffer_, inherited from
    // TemplateOutput, holds what was rendered since the last piece, as the expected trace shows:
    // nothing before "<p>", "&amp;" before "</p>", and both range rows before "<hr>".
    struct Recorder : TemplateOutput {
        std::string Trace;
        void fixed(std::size_t index, std::string_view text) override {
            Trace += "[" + buffer_ + "]" + std::to_string(index) + std::string(text);
            buffer_.clear();
        }
        std::string rest() const { return buffer_; }
    } out;
    Page page;
    page.Text = "&";
    page.Rows = {{"a", {}}, {"b", {}}};
    tpl.render(page, out);
    EXPECT_EQ(out.Trace + "[" + out.rest() + "]", "[]0<p>[&amp;]1</p>[<i>a</i><i>b</i>]2<hr>[]");
}

// A template parsed against the Page schema refuses a Row when rendered, with a logic_error rather
// than a TemplateError.
TEST(Template, RefusesARecordOfAnotherType) {
    auto tpl = Template::parse("t", "x", pageSchema());
    EXPECT_THROW(tpl.render(Row{}), std::logic_error);
}
