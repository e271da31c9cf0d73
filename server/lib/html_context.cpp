#include "html_context.hpp"

#include "text.hpp"

#include <algorithm>
#include <array>

namespace tarnu {

using namespace html_lexer;

namespace {

bool isJsIdentPart(char c) {
    return isAsciiAlnum(c) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

bool isRegexPrecedingKeyword(std::string_view word) {
    static constexpr std::array<std::string_view, 14> kKeywords = {
        "break", "case",   "continue", "delete", "do",   "else",   "finally",
        "in",    "instanceof", "return", "throw", "try", "typeof", "void"};
    return std::find(kKeywords.begin(), kKeywords.end(), word) != kKeywords.end();
}

AttrKind attrKindOf(std::string_view attr) {
    std::string name = asciiLowered(attr);
    if (auto colon = name.find(':'); colon != std::string::npos)
        name = name.substr(colon + 1); // xlink:href
    if (name.starts_with("on"))
        return AttrKind::Script;
    if (name == "style")
        return AttrKind::Style;
    static constexpr std::array<std::string_view, 17> kUrlAttrs = {
        "action", "archive", "background", "cite", "classid", "codebase", "data", "formaction",
        "href", "icon", "longdesc", "manifest", "ping", "poster", "profile", "src", "usemap"};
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
    if (isHtmlSpace(c)) {
        js.word.clear(); // ends a word but leaves what may follow it as it was
        return;
    }
    if (isJsIdentPart(c)) {
        if (js.word.size() < 16)
            js.word.push_back(c);
        else
            js.word = "-"; // too long for a keyword
        js.regexAllowed = isRegexPrecedingKeyword(js.word);
        js.run = 0;
        js.last = c;
        return;
    }
    char before = js.last;
    js.word.clear();
    js.run = c == before ? js.run + 1 : 1;
    js.last = c;
    switch (c) {
    case '+': case '-': // "a + /x/" but "a++ / 2"
        js.regexAllowed = js.run % 2 == 1;
        break;
    case '.': // "42. / 2"
        js.regexAllowed = !(before >= '0' && before <= '9');
        break;
    case ',': case '<': case '>': case '=': case '*': case '%': case '&': case '|': case '^':
    case '?': case '!': case '~': case '(': case '[': case ':': case ';': case '{': case '}':
        js.regexAllowed = true;
        break;
    default: // ")", "]", the end of a string
        js.regexAllowed = false;
    }
}

/// Moves the script state over character `c` of a script element's text.
void advanceJs(JsState& js, char c) {
    switch (js.mode) {
    case JsMode::Slash:
        if (c == '/') {
            js.mode = JsMode::LineComment;
            return;
        }
        if (c == '*') {
            js.mode = JsMode::BlockComment;
            js.last = 0;
            return;
        }
        if (js.regexAllowed) {
            js.mode = JsMode::Regex;
            js.escaped = false;
            advanceJs(js, c);
            return;
        }
        js.mode = JsMode::Expr;
        noteJsCode(js, '/');
        advanceJs(js, c);
        return;
    case JsMode::Expr:
        switch (c) {
        case '/':
            js.mode = JsMode::Slash;
            return;
        case '"':
            js.mode = JsMode::DoubleString;
            js.escaped = false;
            return;
        case '\'':
            js.mode = JsMode::SingleString;
            js.escaped = false;
            return;
        case '`':
            js.mode = JsMode::Backquote;
            js.escaped = false;
            js.last = 0;
            return;
        case '{':
            ++js.braces;
            break;
        case '}':
            if (!js.templates.empty() && js.templates.back() == js.braces) {
                js.templates.pop_back();
                js.mode = JsMode::Backquote;
                js.escaped = false;
                js.last = 0;
                return;
            }
            --js.braces;
            break;
        default:
            break;
        }
        noteJsCode(js, c);
        return;
    case JsMode::DoubleString:
    case JsMode::SingleString:
        if (js.escaped) {
            js.escaped = false;
        } else if (c == '\\') {
            js.escaped = true;
        } else if (c == (js.mode == JsMode::DoubleString ? '"' : '\'')) {
            js.mode = JsMode::Expr;
            noteJsCode(js, '"');
        }
        return;
    case JsMode::Backquote:
        if (js.escaped) {
            js.escaped = false;
        } else if (c == '\\') {
            js.escaped = true;
        } else if (c == '`') {
            js.mode = JsMode::Expr;
            noteJsCode(js, '"');
            return;
        } else if (c == '{' && js.last == '$') {
            js.templates.push_back(js.braces);
            js.mode = JsMode::Expr;
            js.word.clear();
            js.regexAllowed = true;
            js.last = '{';
            return;
        }
        js.last = c;
        return;
    case JsMode::Regex:
        if (js.escaped)
            js.escaped = false;
        else if (c == '\\')
            js.escaped = true;
        else if (c == '[')
            js.mode = JsMode::RegexClass;
        else if (c == '/') {
            js.mode = JsMode::Expr;
            noteJsCode(js, ')'); // a regular expression is a value
        }
        return;
    case JsMode::RegexClass:
        if (js.escaped)
            js.escaped = false;
        else if (c == '\\')
            js.escaped = true;
        else if (c == ']')
            js.mode = JsMode::Regex;
        return;
    case JsMode::LineComment:
        if (c == '\n' || c == '\r')
            js.mode = JsMode::Expr;
        return;
    case JsMode::BlockComment:
        if (c == '/' && js.last == '*') {
            js.mode = JsMode::Expr;
            js.last = 0;
            return;
        }
        js.last = c;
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
    return after == text.size() || isHtmlSpace(text[after]) || text[after] == '/' || text[after] == '>';
}

void endStartTag(LexState& c) {
    std::string tag = std::move(c.tag);
    c = LexState{};
    if (tag == "script" || tag == "style" || tag == "title" || tag == "textarea") {
        c.state = State::RawText;
        c.tag = std::move(tag);
    }
}

void startValue(LexState& c, char quote) {
    c.state = State::AttrValue;
    c.quote = quote;
    c.attrKind = attrKindOf(c.attr);
    c.urlStarted = false;
}

/// Moves the context over `text`, a piece of the template's literal markup.
void advanceMarkup(LexState& c, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        char ch = text[i];
        switch (c.state) {
        case State::Text:
            if (ch == '<')
                c.state = State::TagOpen;
            break;
        case State::TagOpen:
            if (isAsciiAlpha(ch)) {
                c.state = State::TagName;
                c.tag.assign(1, asciiLower(ch));
            } else if (ch == '/') {
                c.state = State::EndTagOpen;
            } else if (ch == '!') {
                c.state = State::MarkupDecl;
            } else if (ch == '?') {
                c.state = State::Bogus;
            } else if (ch != '<') {
                c.state = State::Text;
            }
            break;
        case State::EndTagOpen:
            c.state = ch == '>' ? State::Text : isAsciiAlpha(ch) ? State::EndTag : State::Bogus;
            break;
        case State::EndTag:
        case State::Bogus:
            if (ch == '>')
                c = LexState{};
            break;
        case State::MarkupDecl:
            c.state = ch == '-' ? State::MarkupDash : ch == '>' ? State::Text : State::Bogus;
            break;
        case State::MarkupDash:
            if (ch == '-') {
                c.state = State::Comment;
                c.dashes = 0;
            } else {
                c.state = ch == '>' ? State::Text : State::Bogus;
            }
            break;
        case State::Comment:
            if (ch == '>' && c.dashes >= 2)
                c = LexState{};
            else
                c.dashes = ch == '-' ? c.dashes + 1 : 0;
            break;
        case State::TagName:
            if (isHtmlSpace(ch) || ch == '/') {
                c.state = State::InTag;
            } else if (ch == '>') {
                endStartTag(c);
            } else {
                c.tag.push_back(asciiLower(ch));
            }
            break;
        case State::InTag:
            if (ch == '>') {
                endStartTag(c);
            } else if (!isHtmlSpace(ch) && ch != '/') {
                c.state = State::AttrName;
                c.attr.assign(1, ch);
            }
            break;
        case State::AttrName:
            if (ch == '=') {
                c.state = State::BeforeValue;
            } else if (isHtmlSpace(ch)) {
                c.state = State::AfterAttrName;
            } else if (ch == '>') {
                endStartTag(c);
            } else if (ch == '/') {
                c.state = State::InTag;
            } else {
                c.attr.push_back(ch);
            }
            break;
        case State::AfterAttrName:
            if (ch == '=') {
                c.state = State::BeforeValue;
            } else if (ch == '>') {
                endStartTag(c);
            } else if (ch == '/') {
                c.state = State::InTag;
            } else if (!isHtmlSpace(ch)) {
                c.state = State::AttrName;
                c.attr.assign(1, ch);
            }
            break;
        case State::BeforeValue:
            if (ch == '"' || ch == '\'') {
                startValue(c, ch);
            } else if (ch == '>') {
                endStartTag(c);
            } else if (!isHtmlSpace(ch)) {
                startValue(c, 0);
                c.urlStarted = true;
            }
            break;
        case State::AttrValue:
            if (c.quote != 0 ? ch == c.quote : isHtmlSpace(ch)) {
                c.state = State::InTag;
                c.attr.clear();
                c.attrKind = AttrKind::Plain;
                c.quote = 0;
                c.urlStarted = false;
            } else if (c.quote == 0 && ch == '>') {
                endStartTag(c);
            } else {
                c.urlStarted = true;
            }
            break;
        case State::RawText:
            if (ch == '<' && isEndTagAt(text, i, c.tag)) {
                i += 1 + c.tag.size();
                c = LexState{};
                c.state = State::EndTag;
                break;
            }
            if (c.tag == "script")
                advanceJs(c.js, ch);
            break;
        }
    }
}

const char* describeState(const LexState& c) {
    switch (c.state) {
    case State::Text: return "HTML text";
    case State::TagOpen:
    case State::EndTagOpen:
    case State::TagName:
    case State::EndTag: return "a tag name";
    case State::InTag:
    case State::AttrName:
    case State::AfterAttrName: return "a tag, outside attribute values";
    case State::BeforeValue: return "an unquoted attribute value";
    case State::AttrValue:
        if (c.quote == 0)
            return "an unquoted attribute value";
        if (c.attrKind == AttrKind::Script)
            return "an event-handler attribute";
        if (c.attrKind == AttrKind::Style)
            return "a style attribute";
        return "an attribute value";
    case State::MarkupDecl:
    case State::MarkupDash:
    case State::Comment: return "an HTML comment";
    case State::Bogus: return "a markup declaration";
    case State::RawText:
        if (c.tag == "style")
            return "a style element";
        if (c.tag == "script") {
            switch (c.js.mode) {
            case JsMode::DoubleString:
            case JsMode::SingleString:
            case JsMode::Backquote: return "a script string";
            case JsMode::Slash: // only a regular expression can begin here
            case JsMode::Regex:
            case JsMode::RegexClass: return "a script regular expression";
            case JsMode::LineComment:
            case JsMode::BlockComment: return "a script comment";
            case JsMode::Expr: return "script code";
            }
        }
        return "element text";
    }
    return "an unknown place";
}

std::optional<Escaper> escaperFor(const LexState& c) {
    switch (c.state) {
    case State::Text:
        return Escaper::HtmlText;
    case State::AttrValue:
        if (c.quote == 0)
            return std::nullopt;
        switch (c.attrKind) {
        case AttrKind::Plain: return Escaper::Attr;
        case AttrKind::Url: return c.urlStarted ? Escaper::UrlPart : Escaper::UrlWhole;
        case AttrKind::Script:
        case AttrKind::Style: return std::nullopt;
        }
        return std::nullopt;
    case State::RawText:
        if (c.tag == "title" || c.tag == "textarea")
            return Escaper::Rcdata;
        if (c.tag == "script" && (c.js.mode == JsMode::Expr ||
                                  (c.js.mode == JsMode::Slash && !c.js.regexAllowed)))
            return Escaper::Script;
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

void passValueIn(LexState& c) {
    if (c.state == State::AttrValue)
        c.urlStarted = true;
    if (c.state == State::RawText && c.tag == "script") {
        if (c.js.mode == JsMode::Slash) { // "a /{{.X}}": the "/" was a division
            c.js.mode = JsMode::Expr;
            noteJsCode(c.js, '/');
        }
        noteJsCode(c.js, ')'); // a value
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
