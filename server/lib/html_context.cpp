/*
 * Follows a template's literal markup one character at a time to learn how a value written at the
 * current place must be escaped. advanceMarkup drives an HTML state machine held in one LexState.
 * Inside a script element's raw text it hands each character to advanceJs, which tracks strings,
 * comments, regular expressions and template literals, while noteJsCode decides whether a "/"
 * would begin a regular expression. escaperFor maps a state to an escaper or to none, and
 * passValueIn moves the state past a written value. HtmlContext wraps that one state, so callers
 * alternate advance over markup, escaper, and passValue.
 */
#include "html_context.hpp"

#include "text.hpp"

#include <algorithm>
#include <array>

namespace tarnu {

using namespace html_lexer;

namespace {

// Bytes of 0x80 and above count as identifier parts, so each byte of a UTF-8 encoded non-ASCII
// identifier extends the current word rather than ending it.
bool isJsIdentPart(char c) {
    return isAsciiAlnum(c) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// Exact, case-sensitive match against lowercase keywords; a cut word such as "-" never matches.
bool isRegexPrecedingKeyword(std::string_view word) {
    static constexpr std::array<std::string_view, 14> kKeywords = {
        "break", "case",       "continue", "delete", "do",  "else",   "finally",
        "in",    "instanceof", "return",   "throw",  "try", "typeof", "void"};
    return std::find(kKeywords.begin(), kKeywords.end(), word) != kKeywords.end();
}

// Lowercases the name and drops everything up to the first colon, so "xlink:href" is checked as
// "href". Any name beginning with "on" counts as script. Names containing "src", "uri" or "url"
// count as URLs even if not listed, e.g. "data-src" or "dataUrl".
AttrKind attrKindOf(std::string_view attr) {
    std::string name = asciiLowered(attr);
    if (auto colon = name.find(':'); colon != std::string::npos)
        name = name.substr(colon + 1); // xlink:href
    if (name.starts_with("on"))
        return AttrKind::Script;
    if (name == "style")
        return AttrKind::Style;
    static constexpr std::array<std::string_view, 17> kUrlAttrs = {
        "action", "archive",    "background", "cite", "classid",  "codebase",
        "data",   "formaction", "href",       "icon", "longdesc", "manifest",
        "ping",   "poster",     "profile",    "src",  "usemap"};
    if (std::find(kUrlAttrs.begin(), kUrlAttrs.end(), name) != kUrlAttrs.end())
        return AttrKind::Url;
    if (name.find("src") != std::string::npos || name.find("uri") != std::string::npos ||
        name.find("url") != std::string::npos)
        return AttrKind::Url;
    return AttrKind::Plain;
}

/// Follows one character of script code (JsMode::Expr) for the regular-expression rule: a
/// "/" begins a regular expression after an operator, an opening bracket, a statement end or
/// a keyword such as return, and is a division after a value.
void noteJsCode(JsState& js, char c) {
    // Whitespace leaves RegexAllowed, Last and Run untouched, so in "return /x/" the keyword still
    // allows a regular expression, and "+ +" still counts as a run of two.
    if (isHtmlSpace(c)) {
        js.Word.clear(); // ends a word but leaves what may follow it as it was
        return;
    }
    if (isJsIdentPart(c)) {
        // RegexAllowed is recomputed after every character, so "re" gives false, "return" gives
        // true and "returns" false again.
        if (js.Word.size() < 16)
            js.Word.push_back(c);
        else
            js.Word = "-"; // too long for a keyword
        js.RegexAllowed = isRegexPrecedingKeyword(js.Word);
        js.Run = 0;
        js.Last = c;
        return;
    }
    char before = js.Last;
    js.Word.clear();
    // Run counts the same punctuation character in a row; identifiers set it to 0. Trace "a++ /
    // 2": the first "+" has Run 1 and allows a regex, the second has Run 2 and does not, so the
    // "/" is a division.
    js.Run = c == before ? js.Run + 1 : 1;
    js.Last = c;
    switch (c) {
    case '+':
    case '-': // "a + /x/" but "a++ / 2"
        js.RegexAllowed = js.Run % 2 == 1;
        break;
    case '.': // "42. / 2"
        // A "." right after a digit ends a number literal, so a following "/" divides.
        js.RegexAllowed = !(before >= '0' && before <= '9');
        break;
    case ',':
    case '<':
    case '>':
    case '=':
    case '*':
    case '%':
    case '&':
    case '|':
    case '^':
    case '?':
    case '!':
    case '~':
    case '(':
    case '[':
    case ':':
    case ';':
    case '{':
    case '}':
        js.RegexAllowed = true;
        break;
    // Closing brackets, and the '"' and ')' that callers pass for the end of a string, template or
    // regular expression, mark a value, after which "/" divides.
    default: // ")", "]", the end of a string
        js.RegexAllowed = false;
    }
}

/// Moves the script state over character `c` of a script element's text.
// A state machine, read best whole. NOLINTNEXTLINE(readability-function-size)
void advanceJs(JsState& js, char c) {
    switch (js.Mode) {
    case JsMode::Slash:
        if (c == '/') {
            js.Mode = JsMode::LineComment;
            return;
        }
        if (c == '*') {
            js.Mode = JsMode::BlockComment;
            js.Last = 0;
            return;
        }
        if (js.RegexAllowed) {
            js.Mode = JsMode::Regex;
            js.Escaped = false;
            advanceJs(js, c);
            return;
        }
        js.Mode = JsMode::Expr;
        // The "/" is noted as an operator, so the code after a division may begin a regular
        // expression.
        noteJsCode(js, '/');
        advanceJs(js, c);
        return;
    case JsMode::Expr:
        switch (c) {
        case '/':
            js.Mode = JsMode::Slash;
            return;
        case '"':
            js.Mode = JsMode::DoubleString;
            js.Escaped = false;
            return;
        case '\'':
            js.Mode = JsMode::SingleString;
            js.Escaped = false;
            return;
        case '`':
            js.Mode = JsMode::Backquote;
            js.Escaped = false;
            js.Last = 0;
            return;
        case '{':
            ++js.Braces;
            break;
        case '}':
            // A "}" closes a "${" only at the brace depth recorded when it opened. In "`a${ {b:1}
            // }`" the "${" records depth 0, the inner "{" raises Braces to 1, its "}" lowers it to
            // 0, and the next "}" returns to the template.
            if (!js.Templates.empty() && js.Templates.back() == js.Braces) {
                js.Templates.pop_back();
                js.Mode = JsMode::Backquote;
                js.Escaped = false;
                js.Last = 0;
                return;
            }
            --js.Braces;
            break;
        default:
            break;
        }
        noteJsCode(js, c);
        return;
    case JsMode::DoubleString:
    case JsMode::SingleString:
        if (js.Escaped) {
            js.Escaped = false;
        } else if (c == '\\') {
            js.Escaped = true;
        } else if (c == (js.Mode == JsMode::DoubleString ? '"' : '\'')) {
            js.Mode = JsMode::Expr;
            // A closed string is noted as '"' so that noteJsCode treats it as a value.
            noteJsCode(js, '"');
        }
        return;
    case JsMode::Backquote:
        if (js.Escaped) {
            js.Escaped = false;
        } else if (c == '\\') {
            js.Escaped = true;
        } else if (c == '`') {
            js.Mode = JsMode::Expr;
            noteJsCode(js, '"');
            return;
        } else if (c == '{' && js.Last == '$') {
            js.Templates.push_back(js.Braces);
            js.Mode = JsMode::Expr;
            js.Word.clear();
            // Code inside "${" starts as if after an opening brace: a "/" there begins a regular
            // expression.
            js.RegexAllowed = true;
            js.Last = '{';
            return;
        }
        js.Last = c;
        return;
    case JsMode::Regex:
        if (js.Escaped)
            js.Escaped = false;
        else if (c == '\\')
            js.Escaped = true;
        else if (c == '[')
            js.Mode = JsMode::RegexClass;
        else if (c == '/') {
            js.Mode = JsMode::Expr;
            noteJsCode(js, ')'); // a regular expression is a value
        }
        return;
    case JsMode::RegexClass:
        if (js.Escaped)
            js.Escaped = false;
        else if (c == '\\')
            js.Escaped = true;
        else if (c == ']')
            js.Mode = JsMode::Regex;
        return;
    case JsMode::LineComment:
        // Only "\n" and "\r" end a line comment.
        if (c == '\n' || c == '\r')
            js.Mode = JsMode::Expr;
        return;
    case JsMode::BlockComment:
        if (c == '/' && js.Last == '*') {
            js.Mode = JsMode::Expr;
            js.Last = 0;
            return;
        }
        js.Last = c;
        return;
    }
}

/// Whether `text` at `i` holds "</" + `tag` ending the raw text of element `tag`.
bool isEndTagAt(std::string_view text, std::size_t i, std::string_view tag) {
    if (text.substr(i, 2) != "</" || i + 2 + tag.size() > text.size())
        return false;
    for (std::size_t k = 0; k < tag.size(); ++k)
        if (asciiLower(text[i + 2 + k]) != tag[k])
            return false;
    std::size_t after = i + 2 + tag.size();
    return after == text.size() || isHtmlSpace(text[after]) || text[after] == '/' ||
           text[after] == '>';
}

// Resets the whole state, so attribute and script state from before are dropped, and each raw-text
// element starts with a fresh JsState. Only the tag name survives, and only for the four raw-text
// elements.
void endStartTag(LexState& c) {
    std::string tag = std::move(c.Tag);
    c = LexState{};
    if (tag == "script" || tag == "style" || tag == "title" || tag == "textarea") {
        c.Lexing = State::RawText;
        c.Tag = std::move(tag);
    }
}

void startValue(LexState& c, char quote) {
    c.Lexing = State::AttrValue;
    c.Quote = quote;
    // The kind is fixed from the attribute name when the value starts.
    c.ValueKind = attrKindOf(c.Attr);
    c.UrlStarted = false;
}

/// Moves the context over `text`, a piece of the template's literal markup.
// A state machine, read best whole. NOLINTNEXTLINE(readability-function-size)
void advanceMarkup(LexState& c, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        char ch = text[i];
        switch (c.Lexing) {
        case State::Text:
            if (ch == '<')
                c.Lexing = State::TagOpen;
            break;
        case State::TagOpen:
            if (isAsciiAlpha(ch)) {
                c.Lexing = State::TagName;
                c.Tag.assign(1, asciiLower(ch));
            } else if (ch == '/') {
                c.Lexing = State::EndTagOpen;
            } else if (ch == '!') {
                c.Lexing = State::MarkupDecl;
            } else if (ch == '?') {
                c.Lexing = State::Bogus;
            } else if (ch != '<') {
                c.Lexing = State::Text;
            }
            break;
        case State::EndTagOpen:
            // "</>" is dropped back to text, and "</" followed by a non-letter is read as a bogus
            // declaration up to ">".
            c.Lexing = ch == '>' ? State::Text : isAsciiAlpha(ch) ? State::EndTag : State::Bogus;
            break;
        case State::EndTag:
        case State::Bogus:
            if (ch == '>')
                c = LexState{};
            break;
        case State::MarkupDecl:
            c.Lexing = ch == '-' ? State::MarkupDash : ch == '>' ? State::Text : State::Bogus;
            break;
        case State::MarkupDash:
            if (ch == '-') {
                c.Lexing = State::Comment;
                c.Dashes = 0;
            } else {
                c.Lexing = ch == '>' ? State::Text : State::Bogus;
            }
            break;
        case State::Comment:
            // Two or more dashes before ">" end a comment; any other character resets the count.
            if (ch == '>' && c.Dashes >= 2)
                c = LexState{};
            else
                c.Dashes = ch == '-' ? c.Dashes + 1 : 0;
            break;
        case State::TagName:
            // "/" after the name, as in "<br/>", moves on to the attributes.
            if (isHtmlSpace(ch) || ch == '/') {
                c.Lexing = State::InTag;
            } else if (ch == '>') {
                endStartTag(c);
            } else {
                c.Tag.push_back(asciiLower(ch));
            }
            break;
        case State::InTag:
            if (ch == '>') {
                endStartTag(c);
            } else if (!isHtmlSpace(ch) && ch != '/') {
                c.Lexing = State::AttrName;
                c.Attr.assign(1, ch);
            }
            break;
        case State::AttrName:
            if (ch == '=') {
                c.Lexing = State::BeforeValue;
            } else if (isHtmlSpace(ch)) {
                c.Lexing = State::AfterAttrName;
            } else if (ch == '>') {
                endStartTag(c);
            } else if (ch == '/') {
                c.Lexing = State::InTag;
            } else {
                c.Attr.push_back(ch);
            }
            break;
        case State::AfterAttrName:
            if (ch == '=') {
                c.Lexing = State::BeforeValue;
            } else if (ch == '>') {
                endStartTag(c);
            } else if (ch == '/') {
                c.Lexing = State::InTag;
            } else if (!isHtmlSpace(ch)) {
                c.Lexing = State::AttrName;
                c.Attr.assign(1, ch);
            }
            break;
        case State::BeforeValue:
            if (ch == '"' || ch == '\'') {
                startValue(c, ch);
            } else if (ch == '>') {
                endStartTag(c);
            } else if (!isHtmlSpace(ch)) {
                startValue(c, 0);
                // The first character of an unquoted value has already been read, so a URL there
                // has started.
                c.UrlStarted = true;
            }
            break;
        case State::AttrValue:
            // A quoted value ends only at its own quote, an unquoted one at whitespace. The
            // per-attribute fields are cleared so the next attribute starts fresh.
            if (c.Quote != 0 ? ch == c.Quote : isHtmlSpace(ch)) {
                c.Lexing = State::InTag;
                c.Attr.clear();
                c.ValueKind = AttrKind::Plain;
                c.Quote = 0;
                c.UrlStarted = false;
            } else if (c.Quote == 0 && ch == '>') {
                endStartTag(c);
            } else {
                c.UrlStarted = true;
            }
            break;
        case State::RawText:
            if (ch == '<' && isEndTagAt(text, i, c.Tag)) {
                // Skips to the last character of the tag name, and the loop's increment moves past
                // it. For "</script>" with i at "<", i moves forward by 7 to the final "t". The
                // next character, ">", is then read in EndTag and returns the state to Text.
                i += 1 + c.Tag.size();
                c = LexState{};
                c.Lexing = State::EndTag;
                break;
            }
            // Only script text is followed further; style, title and textarea text passes through
            // unread.
            if (c.Tag == "script")
                advanceJs(c.Js, ch);
            break;
        }
    }
}

const char* describeState(const LexState& c) {
    switch (c.Lexing) {
    case State::Text:
        return "HTML text";
    case State::TagOpen:
    case State::EndTagOpen:
    case State::TagName:
    case State::EndTag:
        return "a tag name";
    case State::InTag:
    case State::AttrName:
    case State::AfterAttrName:
        return "a tag, outside attribute values";
    case State::BeforeValue:
        return "an unquoted attribute value";
    case State::AttrValue:
        if (c.Quote == 0)
            return "an unquoted attribute value";
        if (c.ValueKind == AttrKind::Script)
            return "an event-handler attribute";
        if (c.ValueKind == AttrKind::Style)
            return "a style attribute";
        return "an attribute value";
    case State::MarkupDecl:
    case State::MarkupDash:
    case State::Comment:
        return "an HTML comment";
    case State::Bogus:
        return "a markup declaration";
    case State::RawText:
        if (c.Tag == "style")
            return "a style element";
        if (c.Tag == "script") {
            switch (c.Js.Mode) {
            case JsMode::DoubleString:
            case JsMode::SingleString:
            case JsMode::Backquote:
                return "a script string";
            case JsMode::Slash: // only a regular expression can begin here
            case JsMode::Regex:
            case JsMode::RegexClass:
                return "a script regular expression";
            case JsMode::LineComment:
            case JsMode::BlockComment:
                return "a script comment";
            case JsMode::Expr:
                return "script code";
            }
        }
        return "element text";
    }
    return "an unknown place";
}

// A value gets an escaper only in HTML text, a quoted non-script non-style attribute value, title
// or textarea text, or script code. Script code counts either in Expr mode or after a "/" that can
// only be a division.
std::optional<Escaper> escaperFor(const LexState& c) {
    switch (c.Lexing) {
    case State::Text:
        return Escaper::HtmlText;
    case State::AttrValue:
        if (c.Quote == 0)
            return std::nullopt;
        switch (c.ValueKind) {
        case AttrKind::Plain:
            return Escaper::Attr;
        case AttrKind::Url:
            // href="{{.X}}" gives UrlWhole, while href="/a?b={{.X}}" gives UrlPart because text
            // came before the value.
            return c.UrlStarted ? Escaper::UrlPart : Escaper::UrlWhole;
        case AttrKind::Script:
        case AttrKind::Style:
            return std::nullopt;
        }
        return std::nullopt;
    case State::RawText:
        if (c.Tag == "title" || c.Tag == "textarea")
            return Escaper::Rcdata;
        if (c.Tag == "script" &&
            (c.Js.Mode == JsMode::Expr || (c.Js.Mode == JsMode::Slash && !c.Js.RegexAllowed)))
            return Escaper::Script;
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

void passValueIn(LexState& c) {
    // Marks the URL as started, so a second value in the same attribute gets UrlPart.
    if (c.Lexing == State::AttrValue)
        c.UrlStarted = true;
    if (c.Lexing == State::RawText && c.Tag == "script") {
        // A pending "/" is settled as a division before the value is noted, so the code after the
        // value divides or continues as after any other value.
        if (c.Js.Mode == JsMode::Slash) { // "a /{{.X}}": the "/" was a division
            c.Js.Mode = JsMode::Expr;
            noteJsCode(c.Js, '/');
        }
        noteJsCode(c.Js, ')'); // a value
    }
}
} // namespace

void HtmlContext::advance(std::string_view markup) {
    advanceMarkup(state_, markup);
}

std::optional<Escaper> HtmlContext::escaper() const {
    return escaperFor(state_);
}

void HtmlContext::passValue() {
    passValueIn(state_);
}

const char* HtmlContext::describe() const {
    return describeState(state_);
}

} // namespace tarnu
