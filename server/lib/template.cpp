/*
 * Compiles template source into a tree of Nodes checked against a TemplateSchema, then replays
 * that tree step by step. Parser walks the source once, tracking the HTML context in an
 * HtmlContext so that each `{{.Field}}` gets the escaper its position needs. It refuses branches
 * or loop bodies that leave the context changed. Text outside every block goes to `fixed_` and
 * nested text to `literals_`; `Steps::next` walks If branches and Range rows on an explicit stack
 * of frames.
 */
#include "template.hpp"

#include "escape.hpp"
#include "html_context.hpp"
#include "text.hpp"

#include <algorithm>

namespace tarnu {

//------------------------------------------------------------------ record descriptions

const TemplateSchema::Field* TemplateSchema::find(std::string_view name) const {
    // A linear search in which the first field with the name wins. An unknown name gives null,
    // which `fieldOf` reports as an error.
    for (const Field& field : Fields)
        if (field.Name == name)
            return &field;
    return nullptr;
}

//------------------------------------------------------------------ parsed form

struct Template::Node {
    enum class Op { Fixed, Literal, Print, If, Range };
    explicit Node(Op o) : Operation(o) {}
    Op Operation;
    std::size_t Index = 0; // Fixed: into fixed_; Literal: into literals_
    const TemplateSchema::Field* Field = nullptr;
    Escaper Escaping = Escaper::HtmlText;
    bool Negate = false;
    std::vector<Node> Body;      // If: when true; Range: each row
    std::vector<Node> Otherwise; // If: when false
};

namespace {

class Parser {
public:
    Parser(std::string_view name, std::string_view source, std::vector<std::string>& fixed,
           std::vector<std::string>& literals)
        : name_(name), source_(source), fixed_(fixed), literals_(literals) {}

    // A stray `{{else}}` or `{{end}}` at the top level ends `parseList` early with `stop` set, and
    // the source is refused here.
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
                // The context advances over the text before the next action is parsed, so that
                // action's escaper reflects everything written before it.
                context_.advance(literal);
                // Only text outside every `{{if}}` and `{{range}}` is Fixed. Text inside them may
                // be skipped or repeated per row, so it becomes a Literal appended to the buffer.
                Node node(depth == 0 ? Node::Op::Fixed : Node::Op::Literal);
                auto& texts = depth == 0 ? fixed_ : literals_;
                node.Index = texts.size();
                texts.emplace_back(literal);
                nodes.push_back(std::move(node));
            }
            if (open == std::string_view::npos) {
                pos_ = source_.size();
                stop = {};
                return nodes;
            }
            // The line is taken from the opening braces, before `pos_` moves past the action.
            int line = lineAt(open);
            // Searching from `open + 2` keeps the opening braces out of the match. So "{{}}" gives
            // an empty action, which is refused below as unknown.
            std::size_t close = source_.find("}}", open + 2);
            if (close == std::string_view::npos)
                fail(line, "unclosed action");
            std::string_view action = trim(source_.substr(open + 2, close - open - 2));
            pos_ = close + 2;

            // Whether else or end is allowed here is up to the caller. `stopLine_` lets that
            // caller report where the marker stood.
            if (action == "else" || action == "end") {
                stop = action;
                stopLine_ = line;
                return nodes;
            }
            // The trailing space is required, and the action is already trimmed, so a bare
            // "{{range}}" falls through to the unknown-action error.
            if (action.starts_with("range ")) {
                nodes.push_back(parseRange(schema, trim(action.substr(6)), depth, line));
                continue;
            }
            if (action.starts_with("if ")) {
                nodes.push_back(parseIf(schema, trim(action.substr(3)), depth, line));
                continue;
            }
            if (action.starts_with(".")) {
                // The whole action, dot included, is passed as the field reference.
                nodes.push_back(parsePrint(schema, action, line));
                continue;
            }
            fail(line, "unknown action {{" + std::string(action) + "}}");
        }
    }

    static std::string_view trim(std::string_view text) {
        while (!text.empty() && isHtmlSpace(text.front()))
            text.remove_prefix(1);
        while (!text.empty() && isHtmlSpace(text.back()))
            text.remove_suffix(1);
        return text;
    }

    const TemplateSchema::Field& fieldOf(const TemplateSchema& schema, std::string_view ref,
                                         int line) const {
        // The length check refuses a lone ".".
        if (!ref.starts_with(".") || ref.size() < 2)
            fail(line, "expected a field such as .Name, found \"" + std::string(ref) + "\"");
        std::string_view name = ref.substr(1);
        // A dotted path such as ".User.Name" is refused here, because its inner dot is not a name
        // character.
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
        if (field.Type == TemplateSchema::Kind::List)
            fail(line, "{{" + std::string(ref) + "}} is a list and can only be used by range");
        // There is no escaper when the current context admits no value, and the error names that
        // context.
        auto escaper = context_.escaper();
        if (!escaper)
            fail(line, "{{" + std::string(ref) + "}} stands in " + context_.describe() +
                           ", where no placeholder is supported");
        // Moves the context on as though a value had been written there.
        context_.passValue();
        Node node(Node::Op::Print);
        node.Field = &field;
        node.Escaping = *escaper;
        return node;
    }

    Node parseRange(const TemplateSchema& schema, std::string_view ref, int depth, int line) {
        const auto& field = fieldOf(schema, ref, line);
        if (field.Type != TemplateSchema::Kind::List)
            fail(line, "range over " + std::string(ref) + ", which is not a list");
        // The body may run zero or many times, so it must end in the context it starts in.
        // Otherwise the text after the loop would be escaped for the wrong context.
        HtmlContext start = context_;
        Node node(Node::Op::Range);
        node.Field = &field;
        std::string_view stop;
        // The body is checked against the row schema. At run time its record is each row (see
        // `next`), so its fields name row fields.
        node.Body = parseList(*field.Rows, depth + 1, stop);
        if (stop.empty())
            fail(line, "{{range}} without {{end}}");
        // The else marker's own line is reported, not the line of the range.
        if (stop != "end")
            fail(stopLine_, "{{else}} in {{range}} is not supported");
        if (!(context_ == start))
            fail(line, "the body of {{range " + std::string(ref) +
                           "}} ends in another context than it starts in (" + context_.describe() +
                           ")");
        return node;
    }

    Node parseIf(const TemplateSchema& schema, std::string_view condition, int depth, int line) {
        Node node(Node::Op::If);
        if (condition.starts_with("not ")) {
            node.Negate = true;
            condition = trim(condition.substr(4));
        }
        node.Field = &fieldOf(schema, condition, line);
        HtmlContext start = context_;
        std::string_view stop;
        node.Body = parseList(schema, depth + 1, stop);
        HtmlContext afterThen = context_;
        if (stop == "else") {
            // Each branch starts from the context before the `{{if}}`.
            context_ = start;
            node.Otherwise = parseList(schema, depth + 1, stop);
        } else {
            // With no else, the empty branch ends where the if started, so the then-branch must
            // also end there.
            context_ = start;
        }
        if (stop != "end")
            fail(line, "{{if}} without {{end}}");
        // Both branches must end alike, so the text after the `{{if}}` is escaped correctly
        // whichever branch runs.
        if (!(afterThen == context_))
            fail(line, "the branches of {{if}} end in different contexts (" +
                           std::string(afterThen.describe()) + ", " + context_.describe() + ")");
        return node;
    }

    std::string_view name_;
    std::string_view source_;
    std::vector<std::string>& fixed_;
    std::vector<std::string>& literals_;
    std::size_t pos_ = 0;
    int stopLine_ = 0;
    HtmlContext context_;
};

// Flag fields print as "true" or "false". Safe text is left unescaped only in HtmlText, keeps its
// character references in Rcdata, and is escaped like any other text in attributes and URLs.
void appendValue(std::string& out, const TemplateSchema::Field& field, Escaper escaper,
                 const void* record) {
    using Kind = TemplateSchema::Kind;
    std::string_view value;
    if (field.Type == Kind::Flag)
        value = field.Flag(record) ? "true" : "false";
    else
        value = field.Text(record);
    bool isSafe = field.Type == Kind::Safe;
    switch (escaper) {
    case Escaper::HtmlText:
        if (isSafe)
            out.append(value);
        else
            appendEscapedHtml(out, value);
        return;
    case Escaper::Rcdata: // safe markup keeps its character references
        if (isSafe)
            appendEscapedHtmlKeepAmp(out, value);
        else
            appendEscapedHtml(out, value);
        return;
    case Escaper::Attr:
        appendEscapedHtml(out, value);
        return;
    case Escaper::UrlWhole:
    case Escaper::UrlPart: {
        // A whole URL whose scheme is not allowed is replaced by a fixed placeholder instead of
        // the value.
        if (escaper == Escaper::UrlWhole && !hasAllowedUrlScheme(value)) {
            appendEscapedHtml(out, "#ZgotmplZ");
            return;
        }
        // One piece of room per thread for the normalised address, kept from value to value.
        thread_local std::string url;
        url.clear();
        appendNormalizedUrl(url, value);
        appendEscapedHtml(out, url);
        return;
    }
    case Escaper::Script:
        // A flag is written bare as a script boolean; any other value becomes a quoted JSON
        // string.
        if (field.Type == Kind::Flag)
            out.append(value);
        else
            appendJsonString(out, value);
        return;
    }
}

// A flag counts as its value, a list as true when it has rows, and any other field as true when
// its text is non-empty.
bool isTrue(const TemplateSchema::Field& field, const void* record) {
    switch (field.Type) {
    case TemplateSchema::Kind::Flag:
        return field.Flag(record);
    case TemplateSchema::Kind::List:
        return field.Count(record) != 0;
    default:
        return !field.Text(record).empty();
    }
}

} // namespace

//------------------------------------------------------------------ template

Template::Template(std::string name, std::string_view source,
                   std::shared_ptr<const TemplateSchema> schema)
    : name_(std::move(name)), schema_(std::move(schema)) {
    // The parser fills `fixed_` and `literals_` directly, and each node's `Index` points into
    // them. A TemplateError from parsing leaves the constructor.
    Parser parser(name_, source, fixed_, literals_);
    nodes_ = parser.parseAll(*schema_);
}

Template::Template(Template&&) noexcept = default;
Template& Template::operator=(Template&&) noexcept = default;
Template::~Template() = default;

// Runs until a Fixed piece is handed out or a row ends with the buffer at or past `spillSize_`,
// returning true. It returns false once the whole tree has been walked. Node-list frames hold
// `Nodes` and `At`; range frames have null `Nodes` and count `Row` up to `Rows`.
bool Template::Steps::next(TemplateOutput& out) {
    using Op = Template::Node::Op;
    while (!stack_.empty()) {
        Frame& frame = stack_.back();
        if (frame.Nodes == nullptr) { // the rows of a {{range}}
            if (frame.Row == frame.Rows) {
                stack_.pop_back();
                continue;
            }
            // `Row` is advanced before the push, which may move `frame`; the loop continues at
            // once, so the stale reference is not used.
            const void* row = frame.Range->Field->Row(frame.Record, frame.Row++);
            const std::vector<Node>* body = &frame.Range->Body;
            stack_.push_back({body, 0, row, nullptr, 0, 0});
            continue;
        }
        if (frame.At == frame.Nodes->size()) {
            stack_.pop_back();
            // Yielding only when a whole row has ended means the buffer is handed over at row
            // boundaries once it reaches the spill size.
            bool rowEnded = !stack_.empty() && stack_.back().Nodes == nullptr;
            if (rowEnded && out.buffer_.size() >= out.spillSize_)
                return true;
            continue;
        }
        const Node& node = (*frame.Nodes)[frame.At++];
        const void* record = frame.Record;
        switch (node.Operation) {
        case Op::Fixed:
            // Returns at once so that the caller can take the fixed piece before anything after it
            // is appended.
            out.fixed(node.Index, template_->fixed_[node.Index]);
            return true;
        case Op::Literal:
            out.buffer_.append(template_->literals_[node.Index]);
            break;
        case Op::Print:
            appendValue(out.buffer_, *node.Field, node.Escaping, record);
            break;
        case Op::If: {
            const std::vector<Node>* branch =
                isTrue(*node.Field, record) != node.Negate ? &node.Body : &node.Otherwise;
            stack_.push_back({branch, 0, record, nullptr, 0, 0});
            break;
        }
        case Op::Range:
            // The row count is read once when the range starts, and the frame then walks rows 0 to
            // that count.
            stack_.push_back({nullptr, 0, record, &node, 0, node.Field->Count(record)});
            break;
        }
    }
    return false;
}

} // namespace tarnu
