#include "multipart.hpp"

#include "text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace tarnu {

namespace {

constexpr std::size_t kMaxBoundary = 70;           // RFC 2046, section 5.1.1
constexpr std::size_t kMaxHeaderBytes = 16 * 1024; // all header lines of the part together
constexpr std::size_t kMaxHeldSpace = 4096;        // white space held back by the decoder

} // namespace

//------------------------------------------------------------------------------ content type

std::optional<std::string> multipartBoundary(std::string_view contentType) {
    std::size_t semicolon = contentType.find(';');
    std::string_view mediaType = trimmed(contentType.substr(0, semicolon));
    if (!equalsIgnoringCase(mediaType, "multipart/form-data") &&
        !equalsIgnoringCase(mediaType, "multipart/mixed"))
        return std::nullopt;

    // Parameters: ";" name "=" (token | quoted-string), with white space around the parts.
    std::size_t i = semicolon;
    while (i != std::string_view::npos && i < contentType.size()) {
        ++i; // past ";"
        std::size_t eq = contentType.find('=', i);
        if (eq == std::string_view::npos)
            return std::nullopt;
        std::string_view name = trimmed(contentType.substr(i, eq - i));
        i = eq + 1;
        while (i < contentType.size() && isSpaceOrTab(contentType[i]))
            ++i;
        std::string value;
        if (i < contentType.size() && contentType[i] == '"') {
            ++i;
            bool closed = false;
            for (; i < contentType.size(); ++i) {
                char c = contentType[i];
                if (c == '\\' && i + 1 < contentType.size()) {
                    value.push_back(contentType[++i]);
                } else if (c == '"') {
                    closed = true;
                    ++i;
                    break;
                } else {
                    value.push_back(c);
                }
            }
            if (!closed)
                return std::nullopt;
            while (i < contentType.size() && isSpaceOrTab(contentType[i]))
                ++i;
            if (i < contentType.size() && contentType[i] != ';')
                return std::nullopt;
        } else {
            std::size_t end = contentType.find(';', i);
            value = trimmed(contentType.substr(i, end == std::string_view::npos ? end : end - i));
            i = end;
        }
        if (!equalsIgnoringCase(name, "boundary"))
            continue;
        if (value.empty() || value.size() > kMaxBoundary ||
            value.find_first_of("\r\n") != std::string::npos)
            return std::nullopt;
        return value;
    }
    return std::nullopt;
}

//------------------------------------------------------------------------------ quoted-printable

void QuotedPrintableDecoder::feed(std::string_view in, std::string& out) {
    std::size_t i = 0;
    while (i < in.size())
        if (step(in[i], out))
            ++i;
}

bool QuotedPrintableDecoder::step(char c, std::string& out) {
    switch (state_) {
    case State::Text:
        readText(c, out);
        return true;
    case State::CarriageReturn:
        state_ = State::Text;
        if (c == '\n') {
            space_.clear();
            out += "\r\n";
            return true;
        }
        // A lone CR is text; `c` is read again as text.
        out += space_;
        space_.clear();
        out.push_back('\r');
        return false;
    case State::Equals:
        return readEquals(c, out);
    case State::EqualsHex:
        state_ = State::Text;
        if (hexValue(c) >= 0) {
            out.push_back(static_cast<char>(hexValue(hex_) * 16 + hexValue(c)));
            return true;
        }
        out.push_back('=');
        out.push_back(hex_);
        return false;
    case State::EqualsSpace:
        return readEqualsSpace(c, out);
    case State::EqualsCarriageReturn: // "=" CR LF, or a bare "=" CR: a soft line break
        state_ = State::Text;
        return c == '\n';
    }
    return true;
}

void QuotedPrintableDecoder::readText(char c, std::string& out) {
    if (isSpaceOrTab(c)) {
        space_.push_back(c);
        if (space_.size() > kMaxHeldSpace) { // no encoder writes lines this long
            out += space_;
            space_.clear();
        }
    } else if (c == '\r') {
        state_ = State::CarriageReturn;
    } else if (c == '\n') {
        space_.clear();
        out.push_back('\n');
    } else {
        out += space_;
        space_.clear();
        if (c == '=')
            state_ = State::Equals;
        else
            out.push_back(c);
    }
}

bool QuotedPrintableDecoder::readEquals(char c, std::string& out) {
    if (hexValue(c) >= 0) {
        hex_ = c;
        state_ = State::EqualsHex;
    } else if (c == '\r') {
        state_ = State::EqualsCarriageReturn;
    } else if (c == '\n') { // soft line break
        state_ = State::Text;
    } else if (isSpaceOrTab(c)) { // perhaps padding before a soft line break
        space_.push_back(c);
        state_ = State::EqualsSpace;
    } else { // not an escape: keep the "=", read `c` again as text
        out.push_back('=');
        state_ = State::Text;
        return false;
    }
    return true;
}

bool QuotedPrintableDecoder::readEqualsSpace(char c, std::string& out) {
    if (isSpaceOrTab(c) && space_.size() < kMaxHeldSpace) {
        space_.push_back(c);
    } else if (c == '\r') {
        space_.clear();
        state_ = State::EqualsCarriageReturn;
    } else if (c == '\n') {
        space_.clear();
        state_ = State::Text;
    } else { // "=" and white space inside a line: both are text
        out.push_back('=');
        out += space_;
        space_.clear();
        state_ = State::Text;
        return false;
    }
    return true;
}

void QuotedPrintableDecoder::finish(std::string& out) {
    switch (state_) {
    case State::Text:
    case State::EqualsSpace:
    case State::EqualsCarriageReturn:
        break; // white space at the end of the last line is dropped
    case State::CarriageReturn:
        out += space_;
        out.push_back('\r');
        break;
    case State::Equals:
        out.push_back('=');
        break;
    case State::EqualsHex:
        out.push_back('=');
        out.push_back(hex_);
        break;
    }
    space_.clear();
    state_ = State::Text;
}

//------------------------------------------------------------------------------ multipart

MultipartReader::MultipartReader(std::string boundary)
    : delimiter_("\r\n--" + boundary), held_("\r\n") {
    // held_ starts as CR LF so that a delimiter at the very start of the body, which has no
    // line break before it, is found like any other.
}

std::optional<std::string_view> MultipartReader::partHeader(std::string_view name) const {
    for (const auto& [key, value] : headers_)
        if (equalsIgnoringCase(key, name))
            return std::string_view(value);
    return std::nullopt;
}

void MultipartReader::feed(std::string_view in, std::string& out) {
    out.append(feedInPlace(in, out));
}

std::string_view MultipartReader::feedInPlace(std::string_view in, std::string& out) {
    run_ = {};
    while (!in.empty()) {
        std::size_t used = 0;
        bool found = false;
        switch (state_) {
        case State::Preamble:
            used = scanForDelimiter(in, nullptr, found);
            if (found)
                state_ = State::DelimiterEnd;
            break;
        case State::DelimiterEnd:
        case State::DelimiterLineEnd:
            used = readDelimiterEnd(in);
            break;
        case State::Headers:
            used = readHeaders(in);
            break;
        case State::Content:
            used = scanForDelimiter(in, &out, found);
            if (found) {
                if (quotedPrintable_)
                    quotedPrintable_->finish(out);
                state_ = State::Done;
            }
            break;
        case State::Done:
            return run_; // later parts are not read
        }
        in.remove_prefix(used);
    }
    return run_;
}

void MultipartReader::finish() const {
    switch (state_) {
    case State::Preamble:
        throw MultipartError("multipart body holds no part");
    case State::DelimiterEnd:
    case State::DelimiterLineEnd:
    case State::Headers:
        throw MultipartError("multipart body ends in the part headers");
    case State::Content:
        throw MultipartError("multipart body ends inside the part");
    case State::Done:
        return;
    }
}

void MultipartReader::emitHeld(std::string* sink) {
    if (sink == nullptr)
        return;
    if (quotedPrintable_)
        quotedPrintable_->feed(held_, *sink);
    else
        sink->append(held_);
}

void MultipartReader::emitRun(std::string_view content, std::string* sink) {
    if (sink == nullptr || content.empty())
        return;
    if (quotedPrintable_) {
        quotedPrintable_->feed(content, *sink);
        return;
    }
    // One feed finds content in one stretch of its piece, so a run only grows at its end.
    if (run_.empty())
        run_ = content;
    else
        run_ = std::string_view(run_.data(), run_.size() + content.size());
}

std::size_t MultipartReader::findDelimiter(std::string_view in, std::size_t pos) const {
    // A window can hold the delimiter only where its first byte is a CR and its last byte the
    // boundary's last: both are compared for 64 windows at a time, which in arbitrary content
    // leaves about one window in 65536 to compare whole.
    using Lanes = char __attribute__((vector_size(16)));
    constexpr std::size_t kLanes = sizeof(Lanes);
    constexpr std::size_t kStep = 4 * kLanes;
    std::size_t const size = delimiter_.size();
    if (in.size() < size)
        return std::string_view::npos;
    std::size_t const lastStart = in.size() - size;
    char const last = delimiter_.back();
    const char* const p = in.data();
    auto hitsAt = [&](std::size_t at) {
        Lanes first;
        Lanes end;
        std::memcpy(&first, p + at, kLanes);
        std::memcpy(&end, p + at + size - 1, kLanes);
        return (first == '\r') & (end == last);
    };
    auto matches = [&](std::size_t at) {
        return p[at] == '\r' && std::memcmp(p + at, delimiter_.data(), size) == 0;
    };
    for (; pos + kStep - 1 <= lastStart; pos += kStep) {
        auto hits = hitsAt(pos) | hitsAt(pos + kLanes) | hitsAt(pos + 2 * kLanes) |
                    hitsAt(pos + 3 * kLanes);
        std::array<std::uint64_t, 2> halves{};
        std::memcpy(halves.data(), &hits, sizeof halves);
        if ((halves[0] | halves[1]) == 0)
            continue;
        for (std::size_t at = pos; at < pos + kStep; ++at)
            if (matches(at))
                return at;
    }
    for (; pos <= lastStart; ++pos)
        if (matches(pos))
            return pos;
    return std::string_view::npos;
}

std::size_t MultipartReader::scanForDelimiter(std::string_view in, std::string* sink, bool& found) {
    // The delimiter begins with the only CR it holds (a boundary holds none), so a partial
    // match held from the last piece either goes on at the start of this piece or is content,
    // and only the last CR of a piece can begin a delimiter that the piece cuts short.
    std::size_t const size = delimiter_.size();
    std::size_t pos = 0;
    if (!held_.empty()) {
        std::size_t k = held_.size(), m = 0;
        while (m < in.size() && k + m < size && in[m] == delimiter_[k + m])
            ++m;
        if (k + m == size) {
            held_.clear();
            found = true;
            return m;
        }
        if (m == in.size()) {
            held_.append(in);
            return m;
        }
        // in[0, m) matched the delimiter past its CR, so it holds no CR either.
        emitHeld(sink);
        held_.clear();
        pos = m;
    }
    std::size_t at = findDelimiter(in, pos);
    if (at != std::string_view::npos) {
        emitRun(in.substr(0, at), sink);
        found = true;
        return at + size;
    }
    std::size_t tail = std::max(pos, in.size() - std::min(in.size(), size - 1));
    std::size_t cr = in.substr(tail).rfind('\r');
    if (cr != std::string_view::npos) {
        cr += tail;
        std::string_view rest = in.substr(cr);
        if (std::string_view(delimiter_).starts_with(rest)) {
            emitRun(in.substr(0, cr), sink);
            held_.assign(rest);
            return in.size();
        }
    }
    emitRun(in, sink);
    return in.size();
}

std::size_t MultipartReader::readDelimiterEnd(std::string_view in) {
    // After the first delimiter: "--" closes the body (no part); otherwise optional white space
    // and a line break lead to the part's headers.
    std::size_t i = 0;
    while (i < in.size()) {
        char c = in[i++];
        if (state_ == State::DelimiterLineEnd) {
            if (c != '\n')
                throw MultipartError("malformed multipart delimiter");
            state_ = State::Headers;
            return i;
        }
        if (dash_) {
            if (c == '-')
                throw MultipartError("multipart body holds no part");
            throw MultipartError("malformed multipart delimiter");
        }
        if (c == '-') {
            dash_ = true;
        } else if (c == '\r') {
            state_ = State::DelimiterLineEnd;
        } else if (c == '\n') {
            state_ = State::Headers;
            return i;
        } else if (!isSpaceOrTab(c)) {
            throw MultipartError("malformed multipart delimiter");
        }
    }
    return i;
}

std::size_t MultipartReader::readHeaders(std::string_view in) {
    std::size_t lf = in.find('\n');
    std::size_t used = lf == std::string_view::npos ? in.size() : lf + 1;
    headerBytes_ += used;
    if (headerBytes_ > kMaxHeaderBytes)
        throw MultipartError("multipart part headers too long");
    if (lf == std::string_view::npos) {
        line_.append(in);
        return used;
    }
    line_.append(in.substr(0, lf));
    if (!line_.empty() && line_.back() == '\r')
        line_.pop_back();
    std::string line = std::move(line_);
    line_.clear();

    if (line.empty()) {
        endHeaders();
        return used;
    }
    if (isSpaceOrTab(line.front())) { // a folded line continues the header before it
        if (headers_.empty())
            throw MultipartError("malformed multipart part header");
        headers_.back().second += line;
        return used;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0)
        throw MultipartError("malformed multipart part header");
    std::string_view name = std::string_view(line).substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), isTokenChar))
        throw MultipartError("malformed multipart part header");
    headers_.emplace_back(std::string(name), std::string(std::string_view(line).substr(colon + 1)));
    return used;
}

void MultipartReader::endHeaders() {
    for (auto& header : headers_) {
        header.second = std::string(trimmed(header.second));
        if (header.second.find_first_of(std::string_view("\0\r", 2)) != std::string::npos)
            throw MultipartError("malformed multipart part header");
    }
    auto encoding = partHeader("Content-Transfer-Encoding");
    if (encoding && equalsIgnoringCase(*encoding, "quoted-printable"))
        quotedPrintable_.emplace();
    state_ = State::Content;
}

} // namespace tarnu
