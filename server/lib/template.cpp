#include "template.hpp"

#include "utf8.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace tarnu {

//------------------------------------------------------------------ escapers

namespace {

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD"; // U+FFFD in UTF-8

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isAsciiAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

void appendHtmlEscaped(std::string& out, std::string_view text, bool escapeAmpersand) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::string_view replacement;
        switch (text[i]) {
        case '\0': replacement = kReplacementChar; break;
        case '"': replacement = "&#34;"; break;
        case '&':
            if (escapeAmpersand)
                replacement = "&amp;";
            break;
        case '\'': replacement = "&#39;"; break;
        case '+': replacement = "&#43;"; break;
        case '<': replacement = "&lt;"; break;
        case '>': replacement = "&gt;"; break;
        default: break;
        }
        if (replacement.empty())
            continue;
        out.append(text.substr(start, i - start));
        out.append(replacement);
        start = i + 1;
    }
    out.append(text.substr(start));
}

bool keptByUrlNormalization(char c) {
    if (isAsciiAlnum(c))
        return true;
    switch (c) {
    case '-': case '.': case '_': case '~':                     // unreserved
    case ':': case '/': case '?': case '#': case '[': case ']': // gen-delims
    case '@': case '!': case '$': case '&': case '*': case '+': // sub-delims, less "'()"
    case ',': case ';': case '=':
        return true;
    default:
        return false;
    }
}

void appendNormalizedUrl(std::string& out, std::string_view url) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < url.size(); ++i) {
        char c = url[i];
        bool isEscape =
            c == '%' && i + 2 < url.size() && isHexDigit(url[i + 1]) && isHexDigit(url[i + 2]);
        if (keptByUrlNormalization(c) || isEscape) {
            out.push_back(c);
            continue;
        }
        auto byte = static_cast<unsigned char>(c);
        out.push_back('%');
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 15]);
    }
}

bool isAllowedScheme(std::string_view url) {
    std::size_t colon = url.find(':');
    if (colon == std::string_view::npos)
        return true;
    std::string_view scheme = url.substr(0, colon);
    if (scheme.find('/') != std::string_view::npos)
        return true; // the colon lies in a path, not after a scheme
    std::string lower(scheme);
    std::transform(lower.begin(), lower.end(), lower.begin(), asciiLower);
    return lower == "http" || lower == "https" || lower == "mailto";
}

void appendJsonString(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    auto unicodeEscape = [&](unsigned code) {
        out.append("\\u");
        for (int shift = 12; shift >= 0; shift -= 4)
            out.push_back(kHex[(code >> shift) & 15]);
    };
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            std::size_t length = utf8SequenceLength(text, i);
            if (length == 0) {
                unicodeEscape(0xFFFD);
                ++i;
                continue;
            }
            // U+2028 and U+2029 end a line in older script grammars.
            if (length == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
                unicodeEscape(static_cast<unsigned char>(text[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
            } else {
                out.append(text.substr(i, length));
            }
            i += length;
            continue;
        }
        switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '<': case '>': case '&': unicodeEscape(c); break;
        default:
            if (c < 0x20)
                unicodeEscape(c);
            else
                out.push_back(static_cast<char>(c));
        }
        ++i;
    }
    out.push_back('"');
}

} // namespace

std::string escapeHtml(std::string_view text) {
    std::string out;
    appendHtmlEscaped(out, text, true);
    return out;
}

std::string escapeHtmlKeepAmp(std::string_view text) {
    std::string out;
    appendHtmlEscaped(out, text, false);
    return out;
}

std::string normalizeUrl(std::string_view url) {
    std::string out;
    appendNormalizedUrl(out, url);
    return out;
}

std::string filterUrlScheme(std::string_view url) {
    return isAllowedScheme(url) ? std::string(url) : std::string("#ZgotmplZ");
}

std::string jsonString(std::string_view text) {
    std::string out;
    appendJsonString(out, text);
    return out;
}

const TemplateSchema::Field* TemplateSchema::find(std::string_view name) const {
    for (const Field& field : fields)
        if (field.name == name)
            return &field;
    return nullptr;
}

//------------------------------------------------------------------ contexts

namespace {

/// How a placeholder's value is written, chosen from its place in the markup.
enum class Escaper {
    HtmlText, // between tags
    Rcdata,   // title and textarea text
    Attr,     // a quoted attribute value
    UrlWhole, // a URL attribute, at the start of its value
    UrlPart,  // a URL attribute, after something else of the value
    Script,   // a value in a script
};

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

/// Enough of a script's lexical state to know whether a placeholder stands where a value may.
struct JsState {
    JsMode mode = JsMode::Expr;
    bool regexAllowed = true; // a "/" here would begin a regular expression
    bool escaped = false;     // after a backslash in a string or regular expression
    char last = 0;            // the last character of code or of a template literal
    int run = 0;              // how often `last` came in a row
    std::string word;         // the identifier the code ends in (cut at 16 characters)
    int braces = 0;           // open "{" of the code
    std::vector<int> templates; // brace depth of each open "${"

    // Two states are alike when what may follow is the same; the last word does not matter.
    bool operator==(const JsState& o) const {
        return mode == o.mode && regexAllowed == o.regexAllowed && braces == o.braces &&
               templates == o.templates;
    }
};

struct Context {
    State state = State::Text;
    std::string tag;        // the start tag being read, or whose raw text this is
    std::string attr;       // the attribute being read
    AttrKind attrKind = AttrKind::Plain;
    char quote = 0;         // the quote of the attribute value, 0 when unquoted
    bool urlStarted = false; // a URL value has text before this point
    int dashes = 0;         // "-" seen in a row inside a comment
    JsState js;
    bool operator==(const Context&) const = default;
};

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

bool isAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isJsIdentPart(char c) {
    return isAsciiAlnum(c) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

bool isRegexPrecedingKeyword(std::string_view word) {
    static constexpr std::array<std::string_view, 14> kKeywords = {
        "break", "case",   "continue", "delete", "do",   "else",   "finally",
        "in",    "instanceof", "return", "throw", "try", "typeof", "void"};
    return std::find(kKeywords.begin(), kKeywords.end(), word) != kKeywords.end();
}

AttrKind attrKindOf(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(), asciiLower);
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
    if (isSpace(c)) {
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
    return after == text.size() || isSpace(text[after]) || text[after] == '/' || text[after] == '>';
}

void endStartTag(Context& c) {
    std::string tag = std::move(c.tag);
    c = Context{};
    if (tag == "script" || tag == "style" || tag == "title" || tag == "textarea") {
        c.state = State::RawText;
        c.tag = std::move(tag);
    }
}

void startValue(Context& c, char quote) {
    c.state = State::AttrValue;
    c.quote = quote;
    c.attrKind = attrKindOf(c.attr);
    c.urlStarted = false;
}

/// Moves the context over `text`, a piece of the template's literal markup.
void advance(Context& c, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        char ch = text[i];
        switch (c.state) {
        case State::Text:
            if (ch == '<')
                c.state = State::TagOpen;
            break;
        case State::TagOpen:
            if (isAsciiLetter(ch)) {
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
            c.state = ch == '>' ? State::Text : isAsciiLetter(ch) ? State::EndTag : State::Bogus;
            break;
        case State::EndTag:
        case State::Bogus:
            if (ch == '>')
                c = Context{};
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
                c = Context{};
            else
                c.dashes = ch == '-' ? c.dashes + 1 : 0;
            break;
        case State::TagName:
            if (isSpace(ch) || ch == '/') {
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
            } else if (!isSpace(ch) && ch != '/') {
                c.state = State::AttrName;
                c.attr.assign(1, ch);
            }
            break;
        case State::AttrName:
            if (ch == '=') {
                c.state = State::BeforeValue;
            } else if (isSpace(ch)) {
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
            } else if (!isSpace(ch)) {
                c.state = State::AttrName;
                c.attr.assign(1, ch);
            }
            break;
        case State::BeforeValue:
            if (ch == '"' || ch == '\'') {
                startValue(c, ch);
            } else if (ch == '>') {
                endStartTag(c);
            } else if (!isSpace(ch)) {
                startValue(c, 0);
                c.urlStarted = true;
            }
            break;
        case State::AttrValue:
            if (c.quote != 0 ? ch == c.quote : isSpace(ch)) {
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
                c = Context{};
                c.state = State::EndTag;
                break;
            }
            if (c.tag == "script")
                advanceJs(c.js, ch);
            break;
        }
    }
}

const char* describe(const Context& c) {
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

/// The escaper for a placeholder in context `c`, or nothing when the place is not supported.
std::optional<Escaper> escaperFor(const Context& c) {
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

/// What a placeholder leaves behind: the markup after it continues from there.
void afterPlaceholder(Context& c) {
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

//------------------------------------------------------------------ parsed form

struct Template::Node {
    enum class Op { Fixed, Literal, Print, If, Range };
    explicit Node(Op o) : op(o) {}
    Op op;
    std::size_t index = 0; // Fixed: into fixed_; Literal: into literals_
    const TemplateSchema::Field* field = nullptr;
    Escaper escaper = Escaper::HtmlText;
    bool negate = false;
    std::vector<Node> body;      // If: when true; Range: each row
    std::vector<Node> otherwise; // If: when false
};

namespace {

class Parser {
public:
    Parser(std::string_view name, std::string_view source, std::vector<std::string>& fixed,
           std::vector<std::string>& literals)
        : name_(name), source_(source), fixed_(fixed), literals_(literals) {}

    std::vector<Template::Node> parseAll(const TemplateSchema& schema) {
        std::string_view stop;
        auto nodes = parseList(schema, 0, stop);
        if (!stop.empty())
            fail(stopLine_, "unexpected {{" + std::string(stop) + "}}");
        return nodes;
    }

private:
    using Node = Template::Node;

    [[noreturn]] void fail(int line, const std::string& reason) const {
        throw TemplateError(std::string(name_) + ":" + std::to_string(line) + ": " + reason);
    }

    int lineAt(std::size_t pos) const {
        return 1 + static_cast<int>(std::count(
                       source_.begin(), source_.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
    }

    /// Parses up to the end of the source or an {{else}} or {{end}}, which is left in `stop`.
    std::vector<Node> parseList(const TemplateSchema& schema, int depth, std::string_view& stop) {
        std::vector<Node> nodes;
        for (;;) {
            std::size_t open = source_.find("{{", pos_);
            std::string_view literal = source_.substr(
                pos_, open == std::string_view::npos ? std::string_view::npos : open - pos_);
            if (!literal.empty()) {
                advance(context_, literal);
                Node node(depth == 0 ? Node::Op::Fixed : Node::Op::Literal);
                auto& texts = depth == 0 ? fixed_ : literals_;
                node.index = texts.size();
                texts.emplace_back(literal);
                nodes.push_back(std::move(node));
            }
            if (open == std::string_view::npos) {
                pos_ = source_.size();
                stop = {};
                return nodes;
            }
            int line = lineAt(open);
            std::size_t close = source_.find("}}", open + 2);
            if (close == std::string_view::npos)
                fail(line, "unclosed action");
            std::string_view action = trim(source_.substr(open + 2, close - open - 2));
            pos_ = close + 2;

            if (action == "else" || action == "end") {
                stop = action;
                stopLine_ = line;
                return nodes;
            }
            if (action.starts_with("range ")) {
                nodes.push_back(parseRange(schema, trim(action.substr(6)), depth, line));
                continue;
            }
            if (action.starts_with("if ")) {
                nodes.push_back(parseIf(schema, trim(action.substr(3)), depth, line));
                continue;
            }
            if (action.starts_with(".")) {
                nodes.push_back(parsePrint(schema, action, line));
                continue;
            }
            fail(line, "unknown action {{" + std::string(action) + "}}");
        }
    }

    static std::string_view trim(std::string_view text) {
        while (!text.empty() && isSpace(text.front()))
            text.remove_prefix(1);
        while (!text.empty() && isSpace(text.back()))
            text.remove_suffix(1);
        return text;
    }

    const TemplateSchema::Field& fieldOf(const TemplateSchema& schema, std::string_view ref,
                                         int line) const {
        if (!ref.starts_with(".") || ref.size() < 2)
            fail(line, "expected a field such as .Name, found \"" + std::string(ref) + "\"");
        std::string_view name = ref.substr(1);
        if (!std::all_of(name.begin(), name.end(),
                         [](char ch) { return isAsciiAlnum(ch) || ch == '_'; }))
            fail(line, "malformed field name \"" + std::string(ref) + "\"");
        const TemplateSchema::Field* field = schema.find(name);
        if (!field)
            fail(line, "no field " + std::string(name) + " in this record");
        return *field;
    }

    Node parsePrint(const TemplateSchema& schema, std::string_view ref, int line) {
        const auto& field = fieldOf(schema, ref, line);
        if (field.kind == TemplateSchema::Kind::List)
            fail(line, "{{" + std::string(ref) + "}} is a list and can only be used by range");
        auto escaper = escaperFor(context_);
        if (!escaper)
            fail(line, "{{" + std::string(ref) + "}} stands in " + describe(context_) +
                           ", where no placeholder is supported");
        afterPlaceholder(context_);
        Node node(Node::Op::Print);
        node.field = &field;
        node.escaper = *escaper;
        return node;
    }

    Node parseRange(const TemplateSchema& schema, std::string_view ref, int depth, int line) {
        const auto& field = fieldOf(schema, ref, line);
        if (field.kind != TemplateSchema::Kind::List)
            fail(line, "range over " + std::string(ref) + ", which is not a list");
        Context start = context_;
        Node node(Node::Op::Range);
        node.field = &field;
        std::string_view stop;
        node.body = parseList(*field.rows, depth + 1, stop);
        if (stop.empty())
            fail(line, "{{range}} without {{end}}");
        if (stop != "end")
            fail(stopLine_, "{{else}} in {{range}} is not supported");
        if (!(context_ == start))
            fail(line, "the body of {{range " + std::string(ref) +
                           "}} ends in another context than it starts in (" + describe(context_) +
                           ")");
        return node;
    }

    Node parseIf(const TemplateSchema& schema, std::string_view condition, int depth, int line) {
        Node node(Node::Op::If);
        if (condition.starts_with("not ")) {
            node.negate = true;
            condition = trim(condition.substr(4));
        }
        node.field = &fieldOf(schema, condition, line);
        Context start = context_;
        std::string_view stop;
        node.body = parseList(schema, depth + 1, stop);
        Context afterThen = context_;
        if (stop == "else") {
            context_ = start;
            node.otherwise = parseList(schema, depth + 1, stop);
        } else {
            context_ = start;
        }
        if (stop != "end")
            fail(line, "{{if}} without {{end}}");
        if (!(afterThen == context_))
            fail(line, "the branches of {{if}} end in different contexts (" +
                           std::string(describe(afterThen)) + ", " + describe(context_) + ")");
        return node;
    }

    std::string_view name_;
    std::string_view source_;
    std::vector<std::string>& fixed_;
    std::vector<std::string>& literals_;
    std::size_t pos_ = 0;
    int stopLine_ = 0;
    Context context_;
};

void appendValue(std::string& out, const TemplateSchema::Field& field, Escaper escaper,
                 const void* record) {
    using Kind = TemplateSchema::Kind;
    std::string_view value;
    if (field.kind == Kind::Flag)
        value = field.flag(record) ? "true" : "false";
    else
        value = field.text(record);
    bool isSafe = field.kind == Kind::Safe;
    switch (escaper) {
    case Escaper::HtmlText:
        if (isSafe)
            out.append(value);
        else
            appendHtmlEscaped(out, value, true);
        return;
    case Escaper::Rcdata:
        appendHtmlEscaped(out, value, !isSafe);
        return;
    case Escaper::Attr:
        appendHtmlEscaped(out, value, true);
        return;
    case Escaper::UrlWhole:
    case Escaper::UrlPart: {
        std::string url;
        if (escaper == Escaper::UrlWhole && !isAllowedScheme(value))
            url = "#ZgotmplZ";
        else
            appendNormalizedUrl(url, value);
        appendHtmlEscaped(out, url, true);
        return;
    }
    case Escaper::Script:
        if (field.kind == Kind::Flag)
            out.append(value);
        else
            appendJsonString(out, value);
        return;
    }
}

bool isTrue(const TemplateSchema::Field& field, const void* record) {
    switch (field.kind) {
    case TemplateSchema::Kind::Flag: return field.flag(record);
    case TemplateSchema::Kind::List: return field.count(record) != 0;
    default: return !field.text(record).empty();
    }
}

} // namespace

//------------------------------------------------------------------ template

Template::Template(std::string name, std::string_view source,
                   std::shared_ptr<const TemplateSchema> schema)
    : name_(std::move(name)), schema_(std::move(schema)) {
    Parser parser(name_, source, fixed_, literals_);
    nodes_ = parser.parseAll(*schema_);
}

Template::Template(Template&&) noexcept = default;
Template& Template::operator=(Template&&) noexcept = default;
Template::~Template() = default;

namespace {

void run(const std::vector<Template::Node>& nodes, const void* record,
         const std::vector<std::string>& fixed, const std::vector<std::string>& literals,
         TemplateOutput& out) {
    using Op = Template::Node::Op;
    for (const auto& node : nodes) {
        switch (node.op) {
        case Op::Fixed:
            out.fixed(node.index, fixed[node.index]);
            break;
        case Op::Literal:
            out.buffer.append(literals[node.index]);
            break;
        case Op::Print:
            appendValue(out.buffer, *node.field, node.escaper, record);
            break;
        case Op::If:
            run(isTrue(*node.field, record) != node.negate ? node.body : node.otherwise, record,
                fixed, literals, out);
            break;
        case Op::Range: {
            std::size_t count = node.field->count(record);
            for (std::size_t i = 0; i < count; ++i) {
                run(node.body, node.field->row(record, i), fixed, literals, out);
                if (out.buffer.size() >= out.spillSize)
                    out.spill();
            }
            break;
        }
        }
    }
}

} // namespace

void Template::renderErased(const void* record, TemplateOutput& out) const {
    run(nodes_, record, fixed_, literals_, out);
}

bool Template::Steps::next(TemplateOutput& out) {
    using Op = Template::Node::Op;
    while (!stack_.empty()) {
        Frame& frame = stack_.back();
        if (frame.nodes == nullptr) { // the rows of a {{range}}
            if (frame.row == frame.rows) {
                stack_.pop_back();
                continue;
            }
            const void* row = frame.range->field->row(frame.record, frame.row++);
            const std::vector<Node>* body = &frame.range->body;
            stack_.push_back({body, 0, row, nullptr, 0, 0});
            continue;
        }
        if (frame.at == frame.nodes->size()) {
            stack_.pop_back();
            bool rowEnded = !stack_.empty() && stack_.back().nodes == nullptr;
            if (rowEnded && out.buffer.size() >= out.spillSize)
                return true;
            continue;
        }
        const Node& node = (*frame.nodes)[frame.at++];
        const void* record = frame.record;
        switch (node.op) {
        case Op::Fixed:
            out.fixed(node.index, template_->fixed_[node.index]);
            return true;
        case Op::Literal:
            out.buffer.append(template_->literals_[node.index]);
            break;
        case Op::Print:
            appendValue(out.buffer, *node.field, node.escaper, record);
            break;
        case Op::If: {
            const std::vector<Node>* branch =
                isTrue(*node.field, record) != node.negate ? &node.body : &node.otherwise;
            stack_.push_back({branch, 0, record, nullptr, 0, 0});
            break;
        }
        case Op::Range:
            stack_.push_back({nullptr, 0, record, &node, 0, node.field->count(record)});
            break;
        }
    }
    return false;
}

} // namespace tarnu
