// The multipart reader. Any body, fed in pieces of random sizes, gives the same first part
// (content, headers, outcome) as when fed whole; a body written from a chosen first part, with
// a preamble, transport padding, headers and later parts, gives back exactly that content, in
// plain or quoted-printable form; quoted-printable decoding is the inverse of encoding and does
// not depend on how its input is cut.
#include "lib/multipart.hpp"
#include "check.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

using namespace tarnu;
using fuzz::shown;

namespace {

// Everything that must agree between differently cut feeds. The defaulted == compares every
// member, in order.
struct Outcome {
    std::string content;
    std::vector<std::pair<std::string, std::string>> headers;
    bool inPart = false, done = false, failed = false, finishFailed = false;

    bool operator==(const Outcome&) const = default;
};

// Only the number of headers is shown, to keep the report short.
std::string describe(const Outcome& o) {
    return "content " + shown(o.content) + (o.inPart ? " inPart" : "") + (o.done ? " done" : "") +
           (o.failed ? " failed" : "") + (o.finishFailed ? " unfinished" : "") + " headers " +
           std::to_string(o.headers.size());
}

// Feeds `body` cut at `cuts` (piece sizes, the last piece takes the rest), as upload does:
// stops at the first error.
Outcome readBody(const std::string& boundary, std::string_view body,
                 const std::vector<std::size_t>& cuts) {
    Outcome o;
    MultipartReader reader(boundary);
    std::size_t next = 0;
    try {
        // Piece i takes cuts[i], clamped to what is left; once the cuts run out, the rest goes in
        // one piece. For example, 10 bytes cut {3, 0, 20} are fed as 3, 0 and 7 bytes, so empty
        // feeds are exercised too.
        for (std::size_t i = 0; next < body.size(); ++i) {
            std::size_t n =
                i < cuts.size() ? std::min(cuts[i], body.size() - next) : body.size() - next;
            reader.feed(body.substr(next, n), o.content);
            next += n;
        }
    } catch (const MultipartError&) {
        o.failed = true;
    }
    // The state is read before finish, so it shows what feeding alone reached. Headers are taken
    // only while inside a part.
    o.inPart = reader.inPart();
    o.done = reader.done();
    if (o.inPart)
        o.headers = reader.partHeaders();
    // finish runs even after a feed error, and its own failure is recorded separately.
    try {
        reader.finish();
    } catch (const MultipartError&) {
        o.finishFailed = true;
    }
    if (o.failed)
        o.content.clear(); // what came before the error is of no use to anyone
    return o;
}

// Up to 40 piece sizes from 0 to 300. Those at positions 0, 3, 6 and so on are at least 1, while
// the others may be 0.
std::vector<std::size_t> randomCuts(FuzzedDataProvider& in) {
    std::vector<std::size_t> cuts;
    int n = in.ConsumeIntegralInRange(0, 40);
    for (int i = 0; i < n; ++i)
        cuts.push_back(in.ConsumeIntegralInRange<std::size_t>(i % 3 == 0 ? 1 : 0, 300));
    return cuts;
}

std::string quotedPrintable(std::string_view bytes, FuzzedDataProvider& in) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        // Only printable bytes other than "=" may be written literally, and even then at random.
        // Every other byte always becomes "=" with two upper-case hex digits.
        bool plain = c >= 33 && c <= 126 && c != '=';
        if (plain && in.ConsumeBool()) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('=');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
        // About one byte in sixteen is followed by a soft line break, sometimes with spaces and a
        // tab before the CRLF, which the decoder must drop.
        if (in.ConsumeIntegralInRange(0, 15) == 0)
            out += in.ConsumeBool() ? "=\r\n" : "= \t\r\n"; // a soft line break, with padding
    }
    return out;
}

// The same encoding is decoded once whole and once in random pieces. Both results must equal the
// original bytes, so a cut inside "=HH" or inside a soft break cannot change the output.
void checkQuotedPrintable(FuzzedDataProvider& in) {
    std::string bytes = in.ConsumeRandomLengthString(64);
    std::string encoded = quotedPrintable(bytes, in);
    std::vector<std::size_t> cuts = randomCuts(in);
    QuotedPrintableDecoder whole, pieces;
    std::string a, b;
    whole.feed(encoded, a);
    whole.finish(a);
    std::size_t next = 0;
    for (std::size_t i = 0; next < encoded.size(); ++i) {
        std::size_t n =
            i < cuts.size() ? std::min(cuts[i], encoded.size() - next) : encoded.size() - next;
        pieces.feed(std::string_view(encoded).substr(next, n), b);
        next += n;
    }
    pieces.finish(b);
    FUZZ_CHECK(a == bytes, shown(encoded) + " decoded " + shown(a) + " from " + shown(bytes));
    FUZZ_CHECK(b == a, shown(encoded) + " in pieces decoded " + shown(b));
}

// Always at least one character, so a boundary is never empty.
std::string tokenText(FuzzedDataProvider& in, std::size_t max, std::string_view alphabet) {
    std::string out;
    std::size_t n = in.ConsumeIntegralInRange<std::size_t>(1, max);
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(alphabet[in.ConsumeIntegralInRange<std::size_t>(0, alphabet.size() - 1)]);
    return out;
}

void checkWrittenBody(FuzzedDataProvider& in) {
    static constexpr std::string_view kBoundaryChars =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ'()+_,-./:=? ";
    std::string boundary = tokenText(in, 70, kBoundaryChars);
    // A space may occur inside the boundary but is not left as its last character.
    if (boundary.back() == ' ')
        boundary.back() = 'x';
    // The media type is written in varied case and the boundary is quoted. The parser must give
    // back the boundary unquoted and unchanged.
    std::string contentType = (in.ConsumeBool() ? "multipart/form-data" : "Multipart/Mixed") +
                              std::string("; charset=utf-8; boundary=\"") + boundary + "\"";
    auto parsed = multipartBoundary(contentType);
    FUZZ_CHECK(parsed && *parsed == boundary, shown(contentType));

    // Inside the body, a delimiter includes the CRLF that precedes it.
    std::string delimiter = "\r\n--" + boundary;
    std::string preamble = in.ConsumeBool() ? "" : in.ConsumeRandomLengthString(40);
    std::string content = in.ConsumeRandomLengthString(400);
    bool qp = in.ConsumeIntegralInRange(0, 3) == 0;

    // The body either starts directly with "--boundary" (only when the preamble is empty) or with
    // the preamble and a CRLF. Zero to three spaces of transport padding follow the boundary.
    std::string body = preamble.empty() && in.ConsumeBool() ? "" : preamble + "\r\n";
    body += "--" + boundary + std::string(in.ConsumeIntegralInRange(0, 3), ' ') + "\r\n";
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Disposition", "form-data; name=\"f\"; filename=\"a.txt\""}};
    if (qp)
        headers.emplace_back("content-transfer-encoding", "Quoted-Printable");
    if (in.ConsumeBool())
        headers.emplace_back("Content-Type", "application/octet-stream");
    for (const auto& [k, v] : headers)
        body += k + ":" + std::string(in.ConsumeIntegralInRange(0, 2), ' ') + v + "\r\n";
    body += "\r\n";
    std::string encoded = qp ? quotedPrintable(content, in) : content;
    // Marks where the encoded content starts, so the expected position of the second delimiter can
    // be computed.
    std::size_t contentStart = body.size();
    body += encoded + delimiter;
    // Either the closing "--" follows straight after the first part, or a second part comes first.
    // In both cases the body ends with a close delimiter, so the reader must report done.
    std::string rest =
        in.ConsumeBool()
            ? "--\r\n"
            : "\r\nContent-Disposition: form-data; name=\"g\"\r\n\r\nsecond" + delimiter + "--";
    body += rest;

    // Only bodies in which the delimiter first occurs where it was written are well-formed.
    std::string withLead = "\r\n" + body;
    // The leading CRLF lets a body that starts with "--boundary" match the delimiter at position
    // 0. With preamble "ab", the delimiter is expected at 2 + 2 = 4.
    std::size_t first = withLead.find(delimiter);
    std::size_t second = withLead.find(delimiter, first + 1);
    std::size_t firstWritten = body.starts_with("--") ? 0 : 2 + preamble.size();
    // A body is skipped when the delimiter also appears inside the preamble or the content, since
    // its parts would then differ from what was written.
    if (first != firstWritten || second != 2 + contentStart + encoded.size())
        return;

    std::vector<std::size_t> cuts = randomCuts(in);
    Outcome got = readBody(boundary, body, cuts);
    std::string about =
        "boundary " + shown(boundary) + " body " + shown(body) + ": " + describe(got);
    FUZZ_CHECK(!got.failed && !got.finishFailed && got.done, about);
    FUZZ_CHECK(got.content == content, about + " want " + shown(content));
    FUZZ_CHECK(got.headers.size() == headers.size(), about);
    for (std::size_t i = 0; i < headers.size(); ++i)
        FUZZ_CHECK(got.headers[i] == headers[i], about + " header " + shown(got.headers[i].first) +
                                                     " " + shown(got.headers[i].second));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    std::string contentType = in.ConsumeRandomLengthString(100);
    auto boundary = multipartBoundary(contentType);
    // Any boundary taken from arbitrary text is nonempty, at most 70 bytes long and free of CR and
    // LF.
    if (boundary)
        FUZZ_CHECK(!boundary->empty() && boundary->size() <= 70 &&
                       boundary->find_first_of("\r\n") == std::string::npos,
                   shown(contentType) + " gave " + shown(*boundary));
    // Without a parsed boundary, the body is still read, with "b" as its boundary.
    std::string b = boundary ? *boundary : "b";
    std::vector<std::size_t> cuts = randomCuts(in);
    std::string body = in.ConsumeRandomLengthString(4096);

    Outcome whole = readBody(b, body, {});
    Outcome pieces = readBody(b, body, cuts);
    FUZZ_CHECK(whole == pieces, "boundary " + shown(b) + " body " + shown(body) + ": whole " +
                                    describe(whole) + ", in pieces " + describe(pieces));
    // One piece of one byte for each byte of the body, the finest cut possible.
    Outcome bytes = readBody(b, body, std::vector<std::size_t>(body.size(), 1));
    FUZZ_CHECK(whole == bytes, "boundary " + shown(b) + " body " + shown(body) + ": whole " +
                                   describe(whole) + ", byte by byte " + describe(bytes));

    // These two checks consume whatever provider bytes remain after the body, so they run in this
    // order.
    checkWrittenBody(in);
    checkQuotedPrintable(in);
    return 0;
}
