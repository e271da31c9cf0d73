// The lexical context of a place in HTML markup: a lexer that follows a template's literal
// markup (tags, attributes, comments, raw-text elements and the code of scripts) far enough to
// know how a value written at the current place must be escaped, or that none may stand there.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu {

/// How a value is written, chosen from its place in the markup.
enum class Escaper {
    HtmlText, // between tags
    Rcdata,   // title and textarea text
    Attr,     // a quoted attribute value
    UrlWhole, // a URL attribute, at the start of its value
    UrlPart,  // a URL attribute, after something else of the value
    Script,   // a value in a script
};

namespace html_lexer {

enum class State {
    Text,          // HTML text
    TagOpen,       // after "<"
    EndTagOpen,    // after "</"
    TagName,       // the name of a start tag
    EndTag,        // the rest of an end tag, up to ">"
    InTag,         // between the attributes of a start tag
    AttrName,      // an attribute's name
    AfterAttrName, // after an attribute's name, before "=" or the next attribute
    BeforeValue,   // after "="
    AttrValue,     // an attribute's value, quoted or not
    MarkupDecl,    // after "<!"
    MarkupDash,    // after "<!-"
    Comment,       // inside "<!--" ... "-->"
    Bogus,         // "<!doctype ...>", "<?...>" and the like, up to ">"
    RawText,       // the text of script, style, title or textarea, up to its end tag
};

enum class AttrKind { Plain, Url, Script, Style };

enum class JsMode {
    Expr,         // code
    Slash,        // after a "/" in code: a comment, a division or a regular expression
    DoubleString, // "..."
    SingleString, // '...'
    Backquote,    // `...`, outside its ${...}
    Regex,        // /.../
    RegexClass,   // [...] inside a regular expression
    LineComment,
    BlockComment,
};

/// Enough of a script's lexical state to know whether a value may stand at a place.
struct JsState {
    JsMode Mode = JsMode::Expr;
    bool RegexAllowed = true;   // a "/" here would begin a regular expression
    bool Escaped = false;       // after a backslash in a string or regular expression
    char Last = 0;              // the last character of code or of a template literal
    int Run = 0;                // how often `last` came in a row
    std::string Word;           // the identifier the code ends in (cut at 16 characters)
    int Braces = 0;             // open "{" of the code
    std::vector<int> Templates; // brace depth of each open "${"

    // Two states are alike when what may follow is the same; the last word does not matter.
    bool operator==(const JsState& o) const {
        return Mode == o.Mode && RegexAllowed == o.RegexAllowed && Braces == o.Braces &&
               Templates == o.Templates;
    }
};

struct LexState {
    State Lexing = State::Text;
    std::string Tag;  // the start tag being read, or whose raw text this is
    std::string Attr; // the attribute being read
    AttrKind ValueKind = AttrKind::Plain;
    char Quote = 0;          // the quote of the attribute value, 0 when unquoted
    bool UrlStarted = false; // a URL value has text before this point
    int Dashes = 0;          // "-" seen in a row inside a comment
    JsState Js;
    bool operator==(const LexState&) const = default;
};

} // namespace html_lexer

/// The context at one place of a document, starting in HTML text.
class HtmlContext {
public:
    /// Moves the context over `markup`, literal text of the document. The end tag of a raw-text
    /// element (script, style, title, textarea) is recognised only when one piece holds it whole.
    void advance(std::string_view markup);

    /// The escaper for a value at this place, or nothing where no value is supported (inside a
    /// tag, an unquoted value, an event-handler or style attribute, a comment, a style element,
    /// a string, regular expression or comment of a script).
    std::optional<Escaper> escaper() const;

    /// Moves the context over a value written at this place: the markup after it continues
    /// from there.
    void passValue();

    /// The place in words, for error messages ("HTML text", "a script string", ...).
    const char* describe() const;

    friend bool operator==(const HtmlContext&, const HtmlContext&) = default;

private:
    html_lexer::LexState state_;
};

} // namespace tarnu
