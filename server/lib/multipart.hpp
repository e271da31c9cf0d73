// A streaming reader for the first part of a multipart body (multipart/form-data or
// multipart/mixed): fed in pieces of any size, it hands out the part's content as it arrives
// and never holds more than a delimiter's length of it.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnu {

/// A body that is not the multipart form it claims, or that ends too early.
class MultipartError : public std::runtime_error {
public:
    explicit MultipartError(const std::string& text) : std::runtime_error(text) {}
};

/// The "boundary" parameter of a Content-Type value whose media type is multipart/form-data or
/// multipart/mixed (matched without regard to case; the value may be a quoted string).
/// Nothing when the type is another one, or the boundary is missing, empty or longer than 70
/// characters.
std::optional<std::string> multipartBoundary(std::string_view contentType);

/// Decodes the quoted-printable transfer encoding as it streams by: "=" and two hex digits
/// (either case) give that byte, "=" at the end of a line joins it to the next, white space at
/// the end of a line is dropped. An "=" that starts none of these is kept as it is.
class QuotedPrintableDecoder {
public:
    /// Appends the decoded form of `in` to `out`, holding back what the next bytes decide.
    void feed(std::string_view in, std::string& out);
    /// Appends what was held back at the end of the encoded text.
    void finish(std::string& out);

private:
    enum class State { Text, CarriageReturn, Equals, EqualsHex, EqualsSpace, EqualsCarriageReturn };
    // One step of the decoder for the character `c`; false when `c` is left to be read again.
    bool step(char c, std::string& out);
    void readText(char c, std::string& out);
    bool readEquals(char c, std::string& out);
    bool readEqualsSpace(char c, std::string& out);
    State state_ = State::Text;
    std::string space_; // white space that is dropped if the line ends after it
    char hex_ = 0;      // the first digit after "="
};

/// Reads the first part of a multipart body. Feed it the body in pieces; once the part's
/// headers are read, every further piece yields the part's content. The preamble, the
/// delimiters and everything after the first part's closing delimiter are consumed unseen.
class MultipartReader {
public:
    /// `boundary` as multipartBoundary gives it.
    explicit MultipartReader(std::string boundary);

    /// Consumes `in` and appends the first part's content found in it to `out` (decoded when
    /// the part declares the quoted-printable transfer encoding). Throws MultipartError when
    /// the body holds no part (only the closing delimiter) or the part's headers are
    /// malformed or longer than 16 KiB.
    void feed(std::string_view in, std::string& out);
    /// The same without copying the content: returns the run of `in` that is content, which
    /// follows what is appended to `out` (the few bytes held back from the last piece that
    /// proved to be content, or all of it, decoded, for a quoted-printable part).
    std::string_view feedInPlace(std::string_view in, std::string& out);
    /// Tells the reader that the body has ended. Throws MultipartError unless the delimiter
    /// that ends the first part has been read.
    void finish() const;

    /// True once the first part's headers have been read.
    bool inPart() const { return state_ == State::Content || state_ == State::Done; }
    /// True once the delimiter that ends the first part has been read.
    bool done() const { return state_ == State::Done; }
    /// The first part's headers in order, names as sent; valid once inPart().
    const std::vector<std::pair<std::string, std::string>>& partHeaders() const { return headers_; }
    /// The value of the first part header named `name` (any case), if any.
    std::optional<std::string_view> partHeader(std::string_view name) const;

private:
    enum class State { Preamble, DelimiterEnd, DelimiterLineEnd, Headers, Content, Done };

    // Scans `in` for the delimiter; bytes that cannot belong to it are content, handed out
    // unless `sink` is null. Returns the count of bytes consumed; the delimiter, when found,
    // is consumed and `found` set.
    std::size_t scanForDelimiter(std::string_view in, std::string* sink, bool& found);
    // The offset of the first whole delimiter in `in` at or after `pos`, or npos.
    std::size_t findDelimiter(std::string_view in, std::size_t pos) const;
    // Content held back from an earlier piece: copied to `sink`.
    void emitHeld(std::string* sink);
    // Content that lies in the piece being read: it extends run_ unless it must be decoded.
    void emitRun(std::string_view content, std::string* sink);
    std::size_t readDelimiterEnd(std::string_view in);
    std::size_t readHeaders(std::string_view in);
    void endHeaders();

    std::string delimiter_; // CR LF "--" boundary
    std::string_view run_;  // the content found in the piece being read
    std::string held_;      // a prefix of the delimiter seen at the end of the last piece
    State state_ = State::Preamble;
    std::string line_; // the header line being read
    std::size_t headerBytes_ = 0;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::optional<QuotedPrintableDecoder> quotedPrintable_;
    bool dash_ = false; // a "-" read right after the first delimiter: "--" would close the body
};

} // namespace tarnu
