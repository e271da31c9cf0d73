// An HTML template engine with contextual escaping: a template is parsed once against a
// description of the record it shows, every placeholder gets the escaping of the place where
// it stands in the markup, and values of the kind SafeHtml are trusted as markup.
//
// Syntax: {{.Field}} prints a field of the current record; {{range .List}}...{{end}} repeats
// its body for each row of a list field, whose fields {{.Field}} then names; {{if .Field}},
// {{if not .Field}}, {{else}} and {{end}} choose text by a field (a flag, or a text or list that
// is not empty).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace tarnu {

/// Text that is already escaped HTML markup: written unchanged in HTML text.
class SafeHtml {
public:
    SafeHtml() = default;
    explicit SafeHtml(std::string html) : html_(std::move(html)) {}
    const std::string& html() const { return html_; }
    /// Hands the markup over, so that its room can be used again.
    std::string release() && { return std::move(html_); }
    friend bool operator==(const SafeHtml&, const SafeHtml&) = default;

private:
    std::string html_;
};

/// A template that cannot be parsed; the text reads "<name>:<line>: <reason>".
class TemplateError : public std::runtime_error {
public:
    explicit TemplateError(const std::string& text) : std::runtime_error(text) {}
};

//------------------------------------------------------------------ record descriptions

/// The fields of one record type, as the template reaches them. Built through RecordSchema.
struct TemplateSchema {
    enum class Kind { Text, Safe, Flag, List };
    struct Field {
        std::string Name;
        Kind Type;
        std::function<const std::string&(const void*)> Text; // Text, Safe
        std::function<bool(const void*)> Flag;               // Flag
        std::function<std::size_t(const void*)> Count;       // List
        std::function<const void*(const void*, std::size_t)> Row;
        std::shared_ptr<const TemplateSchema> Rows;
    };

    explicit TemplateSchema(std::type_index t) : Type(t) {}
    const Field* find(std::string_view name) const;

    std::type_index Type;
    std::vector<Field> Fields;
};

/// Describes record type R field by field, for instance
/// RecordSchema<Row>().text("Name", &Row::Name).safe("Href", &Row::Href).
template <class R>
class RecordSchema {
public:
    using Kind = TemplateSchema::Kind;

    RecordSchema() : schema_(std::make_shared<TemplateSchema>(typeid(R))) {}

    RecordSchema& text(std::string name, std::string R::*member) {
        TemplateSchema::Field field{std::move(name), Kind::Text, {}, {}, {}, {}, {}};
        field.Text = [member](const void* r) -> const std::string& {
            return static_cast<const R*>(r)->*member;
        };
        return add(std::move(field));
    }
    RecordSchema& safe(std::string name, SafeHtml R::*member) {
        TemplateSchema::Field field{std::move(name), Kind::Safe, {}, {}, {}, {}, {}};
        field.Text = [member](const void* r) -> const std::string& {
            return (static_cast<const R*>(r)->*member).html();
        };
        return add(std::move(field));
    }
    RecordSchema& flag(std::string name, bool R::*member) {
        TemplateSchema::Field field{std::move(name), Kind::Flag, {}, {}, {}, {}, {}};
        field.Flag = [member](const void* r) { return static_cast<const R*>(r)->*member; };
        return add(std::move(field));
    }
    template <class E>
    RecordSchema& list(std::string name, std::vector<E> R::*member, const RecordSchema<E>& rows) {
        TemplateSchema::Field field{std::move(name), Kind::List, {}, {}, {}, {}, {}};
        field.Count = [member](const void* r) {
            return (static_cast<const R*>(r)->*member).size();
        };
        field.Row = [member](const void* r, std::size_t i) -> const void* {
            return &(static_cast<const R*>(r)->*member)[i];
        };
        field.Rows = rows.snapshot();
        return add(std::move(field));
    }

    /// A list whose rows are made when the template reaches them: `count` tells how many there
    /// are, `row` gives row `i`, which must stay valid until the next call of `row`.
    template <class E>
    RecordSchema& rows(std::string name, std::function<std::size_t(const R&)> count,
                       std::function<const E*(const R&, std::size_t)> row,
                       const RecordSchema<E>& rows) {
        TemplateSchema::Field field{std::move(name), Kind::List, {}, {}, {}, {}, {}};
        field.Count = [count](const void* r) { return count(*static_cast<const R*>(r)); };
        field.Row = [row](const void* r, std::size_t i) -> const void* {
            return row(*static_cast<const R*>(r), i);
        };
        field.Rows = rows.snapshot();
        return add(std::move(field));
    }

    /// An unchangeable copy of the description so far.
    std::shared_ptr<const TemplateSchema> snapshot() const {
        return std::make_shared<const TemplateSchema>(*schema_);
    }

private:
    RecordSchema& add(TemplateSchema::Field field) {
        schema_->Fields.push_back(std::move(field));
        return *this;
    }

    std::shared_ptr<TemplateSchema> schema_;
};

//------------------------------------------------------------------ rendering

class Template;

/// Where a rendering goes. The template's top-level literal texts, the same in every
/// rendering, arrive through `fixed`; everything else (values, and literal text inside
/// {{range}} and {{if}}) is appended to `buffer`, in order between the fixed pieces.
class TemplateOutput {
public:
    virtual ~TemplateOutput() = default;
    /// The fixed text number `index` of Template::fixedTexts(), which is `text`.
    virtual void fixed(std::size_t index, std::string_view text) = 0;
    /// Sets the spill size: a step of Template::Steps ends once a row of a {{range}} leaves
    /// `buffer` holding this much or more, so that an output can pass long runs of rows on
    /// instead of gathering them all. Unset, only fixed texts end a step.
    void setSpillSize(std::size_t size) { spillSize_ = size; }

protected:
    std::string buffer_; // what the renderer appended since the output last passed it on

private:
    friend class Template; // the renderer appends to `buffer` and compares it with the spill size
    std::size_t spillSize_ = static_cast<std::size_t>(-1);
};

/// Collects a rendering as one text.
class StringOutput : public TemplateOutput {
public:
    /// An output whose text has room for `expectedSize` bytes from the start.
    explicit StringOutput(std::size_t expectedSize = 0) { buffer_.reserve(expectedSize); }
    void fixed(std::size_t, std::string_view text) override { buffer_.append(text); }
    /// The text rendered so far, handed over; the output starts again empty.
    std::string take() { return std::exchange(buffer_, {}); }
    /// Appends the text rendered so far to `out` and starts again, keeping the room it had.
    void moveTo(std::string& out) {
        out.append(buffer_);
        buffer_.clear();
    }
};

/// A parsed template. Parsing checks every field name against the record description and
/// infers each placeholder's context from the markup before it: HTML text, the text of title
/// and textarea, quoted attribute values, URL attribute values (at the start, where the
/// scheme filter applies, or further in) and values inside a script. A placeholder anywhere
/// else (inside a tag, an unquoted value, an event-handler or style attribute, a comment, a
/// style element, a string or comment of a script) is a parse error.
class Template {
public:
    struct Node;

    /// Parses `source` for records described by `schema`; throws TemplateError.
    template <class R>
    static Template parse(std::string name, std::string_view source,
                          const RecordSchema<R>& schema) {
        return Template(std::move(name), source, schema.snapshot());
    }

    Template(Template&&) noexcept;
    Template& operator=(Template&&) noexcept;
    ~Template();

    const std::string& name() const { return name_; }
    /// The top-level literal texts, numbered as TemplateOutput::fixed receives them.
    const std::vector<std::string>& fixedTexts() const { return fixed_; }

    /// Renders `record`, which must be of the type the template was parsed for, whole: the
    /// steps below, run to the end.
    template <class R>
    void render(const R& record, TemplateOutput& out) const {
        Steps steps(*this, record);
        while (steps.next(out)) {}
    }
    template <class R>
    std::string render(const R& record) const {
        StringOutput out;
        render(record, out);
        return out.take();
    }

    /// A rendering in steps, so that a long page can be sent while it is produced: each call
    /// of `next` renders on until a row of a {{range}} ends with `out.buffer` holding
    /// its spill size or more, or a fixed text has gone to `out`.
    class Steps {
    public:
        template <class R>
        Steps(const Template& t, const R& record) : template_(&t) {
            if (std::type_index(typeid(R)) != t.schema_->Type)
                throw std::logic_error("template " + t.name_ +
                                       " rendered with a record of another type");
            stack_.push_back({&t.nodes_, 0, &record, nullptr, 0, 0});
        }
        /// Renders the next piece; false once the whole template is rendered.
        bool next(TemplateOutput& out);

    private:
        struct Frame {
            const std::vector<Node>* Nodes; // a list of nodes, or null for a {{range}}
            std::size_t At;                 // the next node
            const void* Record;
            const Node* Range; // the {{range}} whose rows this frame walks
            std::size_t Row, Rows;
        };
        const Template* template_;
        std::vector<Frame> stack_;
    };

private:
    Template(std::string name, std::string_view source,
             std::shared_ptr<const TemplateSchema> schema);

    std::string name_;
    std::shared_ptr<const TemplateSchema> schema_;
    std::vector<std::string> fixed_;
    std::vector<std::string> literals_;
    std::vector<Node> nodes_;
};

} // namespace tarnu
