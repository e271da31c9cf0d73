/*
 * Exercises MultipartReader, QuotedPrintableDecoder and multipartBoundary. A body goes to the
 * reader in pieces, either through feed, which appends content to a string, or through
 * feedInPlace, which returns a view into the piece and puts bytes it had held back into a separate
 * string. finish is called after the last piece. readFirstPart and readInPlace wrap that sequence,
 * and readFirstPart also catches MultipartError. The tests then look at the content, the error
 * text, the part headers and inPart or done. Most tables run once per chunking, so a result cannot
 * depend on where the pieces end.
 */
#include "lib/multipart.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <random>
#include <string>
#include <string_view>

namespace tarnu {
namespace {

using namespace std::string_literals;

// The piece sizes every body is fed in: one byte at a time (every split point), an odd size
// that cuts delimiters and header lines in awkward places, and the whole body at once.
constexpr std::size_t kWhole = std::string::npos;
// With kWhole as the chunk, substr(at, npos) takes everything left and the read loops step by the
// body's size, so the body goes in as one piece.
constexpr std::size_t kChunkings[] = {1, 7, kWhole};

// One reading of a body: the first part's content as handed out, the text of any MultipartError,
// and that part's Content-Disposition value.
struct Outcome {
    std::string Content;
    std::string Error; // empty when the body was read without a failure
    std::string Disposition;
};

// Feeds body in pieces of chunk bytes; a 20-byte body in pieces of 7 goes in as 7, 7 and 6 bytes,
// because substr clips the last one. A throw from feed skips the rest of the body and finish, and
// the content gathered until then stays in the result.
Outcome readFirstPart(std::string_view body, const std::string& boundary, std::size_t chunk) {
    Outcome result;
    MultipartReader reader(boundary);
    try {
        for (std::size_t at = 0; at < body.size(); at += chunk == kWhole ? body.size() : chunk)
            reader.feed(body.substr(at, chunk), result.Content);
        // Reached only when every feed succeeded. For the empty body no feed runs, so its "holds
        // no part" error can only come from here.
        reader.finish();
    } catch (const MultipartError& e) {
        result.Error = e.what();
    }
    // The header is asked for only while the reader reports being in a part; "-" marks a part
    // without that header.
    if (reader.inPart())
        result.Disposition = std::string(reader.partHeader("content-disposition").value_or("-"));
    return result;
}

// Each body uses boundary "b", so the delimiter is "\r\n--b". In the quoted-printable case, "=3D"
// and "=3d" both give '=', and "=\r\n" and "=\t \r\n" join lines. The spaces ending "c  " are
// dropped, "=ZZ" stays as sent and the final "f=" is kept, giving "a=b=c\r\nd=ZZ ef=". A CR just
// before "\r\n--b" belongs to the content, as "abc\r" shows.
TEST(MultipartReader, ReadsTheFirstPartInEveryChunking) {
    struct Case {
        const char* Name;
        std::string Body;
        std::string Content;
    } const cases[] = {
        {"a form upload",
         "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n"
         "Content-Type: text/plain\r\n\r\nhello\r\n--b--\r\n",
         "hello"},
        {"empty content", "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n\r\n--b--\r\n",
         ""},
        {"only the first of two parts",
         "--b\r\n\r\nfirst\r\n--b\r\nContent-Disposition: form-data; "
         "name=\"g\"\r\n\r\nsecond\r\n--b--\r\n",
         "first"},
        {"a preamble before the first delimiter", "ignored text\r\n-b --c\r\n--b\r\n\r\nX\r\n--b--",
         "X"},
        {"no headers at all", "--b\r\n\r\nX\r\n--b--", "X"},
        {"padding after the delimiter", "--b \t \r\n\r\nX\r\n--b--", "X"},
        {"bare line feeds around the headers", "--b\nContent-Type: text/plain\n\nX\r\n--b--", "X"},
        {"content that almost holds the delimiter",
         "--b\r\n\r\n\r\n-b\r\n-\r--\r\n-\r\r\n\r--b\r\n--b--", "\r\n-b\r\n-\r--\r\n-\r\r\n\r--b"},
        {"a CR just before the delimiter", "--b\r\n\r\nabc\r\r\n--b--", "abc\r"},
        {"binary content", "--b\r\n\r\n\0\xff\r\n\x01\r\r\n--b--"s, "\0\xff\r\n\x01\r"s},
        {"nothing after the part's delimiter", "--b\r\n\r\nX\r\n--b", "X"},
        {"a quoted-printable part",
         "--b\r\nContent-Transfer-Encoding:  Quoted-Printable \r\n\r\n"
         "a=3Db=3d=\r\nc  \r\nd=ZZ e=\t \r\nf=\r\n--b--",
         "a=b=c\r\nd=ZZ ef="},
        {"quoted-printable named in another letter case, white space at the end dropped",
         "--b\r\ncontent-transfer-encoding: QUOTED-PRINTABLE\r\n\r\nx=20 y \r\n--b--", "x  y"},
        {"another transfer encoding is stored as sent",
         "--b\r\nContent-Transfer-Encoding: base64\r\n\r\naGk=\r\n--b--", "aGk="},
    };
    for (const Case& c : cases) {
        for (std::size_t chunk : kChunkings) {
            // Names the case and the piece size in any failure, since the same body is read three
            // ways.
            SCOPED_TRACE(testing::Message() << c.Name << " | pieces of " << chunk);
            Outcome got = readFirstPart(c.Body, "b", chunk);
            // An empty Error means no MultipartError escaped feed or finish.
            EXPECT_EQ(got.Error, "");
            EXPECT_EQ(got.Content, c.Content);
        }
    }
}

// Each malformed body must fail with the same message in every chunking. The long header holds
// 17000 bytes of value, above the 16384 bytes of 16 KiB. A preamble line that does not begin with
// "--b" is skipped, but a line beginning "--bb" fails as a malformed delimiter.
TEST(MultipartReader, RefusesBodiesWithoutAWellFormedFirstPart) {
    struct Case {
        const char* Name;
        std::string Body;
        std::string Error;
    } const cases[] = {
        {"empty body", "", "multipart body holds no part"},
        {"not multipart at all", "hello world", "multipart body holds no part"},
        {"only the closing delimiter", "--b--\r\n", "multipart body holds no part"},
        {"a delimiter with a longer boundary", "--bb\r\n\r\nX\r\n--b--",
         "malformed multipart delimiter"},
        {"a header line without a colon", "--b\r\nno colon here\r\n\r\nX\r\n--b--",
         "malformed multipart part header"},
        {"a header with an empty name", "--b\r\n: x\r\n\r\nX\r\n--b--",
         "malformed multipart part header"},
        {"a header name with a space", "--b\r\nContent Type: x\r\n\r\nX\r\n--b--",
         "malformed multipart part header"},
        {"a continuation line before any header", "--b\r\n folded\r\n\r\nX\r\n--b--",
         "malformed multipart part header"},
        {"a CR inside a header value", "--b\r\nA: x\ry\r\n\r\nX\r\n--b--",
         "malformed multipart part header"},
        {"the body ends in the headers", "--b\r\nContent-Type: text/plain\r\n",
         "multipart body ends in the part headers"},
        {"the body ends inside the part", "--b\r\n\r\nunfinished\r\n--",
         "multipart body ends inside the part"},
        {"headers longer than 16 KiB",
         "--b\r\nX-Long: " + std::string(17000, 'a') + "\r\n\r\nX\r\n--b--",
         "multipart part headers too long"},
    };
    for (const Case& c : cases) {
        for (std::size_t chunk : kChunkings) {
            SCOPED_TRACE(testing::Message() << c.Name << " | pieces of " << chunk);
            Outcome got = readFirstPart(c.Body, "b", chunk);
            // Only the message is compared; content read before the failure is not checked.
            EXPECT_EQ(got.Error, c.Error);
        }
    }
}

// A line starting with a tab continues the header above it: the CRLF is dropped and the tab kept,
// giving "form-data;\tname=\"x\"". Looking up "x-a" finds "X-A", so names match in any letter
// case, and partHeaders keeps the order the headers were sent in.
TEST(MultipartReader, KeepsFoldedHeaderLinesAndTheirOrder) {
    std::string body =
        "--xyz\r\nContent-Disposition: form-data;\r\n\tname=\"x\"\r\nX-A: 1\r\n\r\nY\r\n--xyz--";
    for (std::size_t chunk : kChunkings) {
        SCOPED_TRACE(chunk);
        MultipartReader reader("xyz");
        std::string content;
        for (std::size_t at = 0; at < body.size(); at += chunk == kWhole ? body.size() : chunk)
            reader.feed(std::string_view(body).substr(at, chunk), content);
        reader.finish();
        // ASSERT ends this chunking before partHeaders()[0] is read from a list of the wrong size.
        ASSERT_EQ(reader.partHeaders().size(), 2u);
        EXPECT_EQ(reader.partHeaders()[0].second, "form-data;\tname=\"x\"");
        EXPECT_EQ(reader.partHeader("x-a").value_or(""), "1");
        EXPECT_EQ(content, "Y");
    }
}

// The reader must stream: whatever it is fed comes out at once, except the few bytes that might
// begin a delimiter, so memory use does not grow with the part.
TEST(MultipartReader, HandsOutContentAsItArrives) {
    const std::string boundary = "----------------------------a1b2c3d4e5f6";
    // The delimiter is "\r\n--" plus the boundary, four bytes longer than the boundary; no more
    // than that may be held back at any moment.
    const std::size_t delimiterSize = boundary.size() + 4;
    MultipartReader reader(boundary);
    std::string out;
    // Only the delimiter and headers go in here, so no content can come out yet.
    reader.feed("--" + boundary + "\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n", out);
    ASSERT_TRUE(reader.inPart());
    EXPECT_EQ(out, "");

    // A CR every 997 bytes gives 33 CRs in the 32768-byte piece, at offsets 0, 997, and so on up
    // to 31904, each a possible start of "\r\n--".
    std::string piece(32 * 1024, 'x');
    for (std::size_t i = 0; i < piece.size(); i += 997)
        piece[i] = '\r'; // every CR makes the reader look for a delimiter
    std::size_t fed = 0, handedOut = 0;
    for (int i = 0; i < 64; ++i) {
        reader.feed(piece, out);
        fed += piece.size();
        handedOut += out.size();
        out.clear();
        // After each feed the bytes still held, fed minus handedOut, must fit within one
        // delimiter.
        EXPECT_GE(handedOut + delimiterSize, fed);
    }
    // The closing delimiter shows the held bytes were content, so they come out here. After 64
    // pieces, fed is 2097152 bytes and handedOut must equal it exactly.
    reader.feed("\r\n--" + boundary + "--\r\n", out);
    handedOut += out.size();
    reader.finish();
    EXPECT_TRUE(reader.done());
    EXPECT_EQ(handedOut, fed);
}

// Contents made of the delimiter's own characters, cut into pieces of random sizes, must come
// out exactly as they went in.
TEST(MultipartReader, ReturnsRandomContentExactlyWhateverThePieces) {
    // The alphabet is made of the delimiter's own characters, so random contents often hold
    // prefixes of "\r\n---b-" that the reader must hold back and later release.
    const std::string boundary = "-b-";
    const std::string delimiter = "\r\n--" + boundary;
    // A fixed seed makes every run build the same 500 bodies and piece sizes.
    std::mt19937 random(7);
    const std::string alphabet = "\r\n-bx";
    for (int round = 0; round < 500; ++round) {
        std::string content;
        std::size_t length = random() % 64;
        for (std::size_t i = 0; i < length; ++i)
            content.push_back(alphabet[random() % alphabet.size()]);
        // find returns content.size() only when the first match is the appended delimiter. A
        // content that holds the delimiter, or that starts one running into the appended copy, is
        // skipped.
        if ((content + delimiter).find(delimiter) != content.size())
            continue; // holds the delimiter, so it cannot be one part's content
        std::string body = "--" + boundary + "\r\n\r\n" + content + delimiter + "--\r\n";
        SCOPED_TRACE(testing::PrintToString(body));
        MultipartReader reader(boundary);
        std::string out;
        for (std::size_t at = 0; at < body.size();) {
            // Pieces are 1 to 9 bytes long; substr clips the last one at the end of the body.
            std::size_t piece = 1 + random() % 9;
            reader.feed(std::string_view(body).substr(at, piece), out);
            at += piece;
        }
        reader.finish();
        EXPECT_EQ(out, content);
    }
}

// Reads `body` cut at the offsets `cuts` (ascending), through feedInPlace.
std::string readInPlace(std::string_view body, const std::string& boundary,
                        std::initializer_list<std::size_t> cuts) {
    MultipartReader reader(boundary);
    std::string content;
    std::size_t at = 0;
    // Feeds body[at, end) and appends the held bytes before the returned run, since held bytes
    // came from an earlier piece. A fresh held string per piece means each call's held output is
    // counted once.
    auto feed = [&](std::size_t end) {
        std::string held;
        std::string_view run = reader.feedInPlace(body.substr(at, end - at), held);
        // The run must point into the bytes of the piece just fed, which shows content is handed
        // out without being copied.
        if (!run.empty() &&
            (run.data() < body.data() + at || run.data() + run.size() > body.data() + end))
            ADD_FAILURE() << "the content handed out lies outside its piece";
        content += held;
        content += run;
        at = end;
    };
    for (std::size_t cut : cuts)
        feed(cut);
    // The last piece runs from the last cut to the end. Cuts equal to each other, to 0 or to the
    // body's size give empty pieces, which the reader must accept without throwing.
    feed(body.size());
    reader.finish();
    return content;
}

// Every way of cutting a body in two or three pieces, so that the delimiters, the lookalikes
// of one and the line breaks around them are split at every offset.
TEST(MultipartReader, FindsTheDelimiterWhereverThePiecesEnd) {
    struct Case {
        const char* Name;
        std::string Body;
        std::string Content;
    } const cases[] = {
        {"plain content", "--bnd\r\n\r\nabc\r\n--bnd--\r\n", "abc"},
        {"an empty part", "--bnd\r\n\r\n\r\n--bnd--", ""},
        {"an empty part, then a second one", "--bnd\r\n\r\n\r\n--bnd\r\n\r\nx\r\n--bnd--", ""},
        {"lookalike prefixes", "--bnd\r\n\r\n\r\n--bn\r\n--b\r\n-\r\n--bnx\r\n--bnD\r\n--bnd--",
         "\r\n--bn\r\n--b\r\n-\r\n--bnx\r\n--bnD"},
        {"a delimiter without its CR or LF is content", "--bnd\r\n\r\n\n--bnd\r--bnd--bnd\r\n--bnd",
         "\n--bnd\r--bnd--bnd"},
        {"CRs before the delimiter", "--bnd\r\n\r\n\r\r\r\n--bnd--", "\r\r"},
        {"content made of line breaks", "--bnd\r\n\r\n\r\n\r\n\n\r\r\n--bnd", "\r\n\r\n\n\r"},
        {"bare line feeds after the delimiter and the headers", "--bnd\nA: b\n\nx\r\n--bnd--", "x"},
        {"padding after the delimiter", "--bnd \t\r\n\r\nx\r\n--bnd \r\n", "x"},
        {"a preamble of lookalikes", "--bn\r\n\r\n--bnx\r\n--bnd\r\n\r\ny\r\n--bnd--", "y"},
    };
    for (const Case& c : cases) {
        std::string_view body = c.Body;
        // Every cut pair with i <= j is tried, so the 23-byte "plain content" body alone is read
        // 24 + 23 + ... + 1 = 300 times.
        for (std::size_t i = 0; i <= body.size(); ++i) {
            for (std::size_t j = i; j <= body.size(); ++j) {
                SCOPED_TRACE(testing::Message() << c.Name << " | cut at " << i << " and " << j);
                EXPECT_EQ(readInPlace(body, "bnd", {i, j}), c.Content);
            }
        }
    }
}

// Near misses of the longest delimiter (each wrong in one byte), in pieces of many sizes and
// with the true delimiter well inside a piece, must come out whole as content.
TEST(MultipartReader, FindsALongDelimiterAmongNearMisses) {
    // 19 characters plus 51 'z' make a 70-character boundary, the longest multipartBoundary
    // accepts, and a 74-byte delimiter.
    const std::string boundary = "----WebFormBoundary" + std::string(51, 'z');
    const std::string delimiter = "\r\n--" + boundary;
    std::string content;
    // Each line changes one byte, at offsets 1 to 73, to 'x' and ends in '\n'. The leading CR is
    // never changed, so every line begins like the delimiter.
    for (std::size_t cut = 1; cut < delimiter.size(); ++cut)
        content += delimiter.substr(0, cut) + "x" + delimiter.substr(cut + 1) + "\n";
    // An epilogue, so that the delimiter lies well inside the larger pieces too.
    std::string body =
        "--" + boundary + "\r\n\r\n" + content + delimiter + "--\r\n" + std::string(500, 'e');
    // The piece sizes 73, 74 and 75 sit just below, at and just above the delimiter's size, so
    // near misses are cut at many offsets.
    const std::size_t pieces[] = {1, 63, 73, 74, 75, 4096, body.size()};
    for (std::size_t piece : pieces) {
        SCOPED_TRACE(piece);
        MultipartReader reader(boundary);
        std::string out;
        for (std::size_t at = 0; at < body.size(); at += piece)
            reader.feed(std::string_view(body).substr(at, piece), out);
        reader.finish();
        EXPECT_EQ(out, content);
    }
}

// Plain content is handed out as a stretch of the piece it arrived in, not copied; only the
// bytes a piece ends with that might begin a delimiter are held, and copied once they prove
// to be content.
TEST(MultipartReader, HandsOutContentInPlace) {
    MultipartReader reader("bnd");
    std::string held;
    // The delimiter and the empty header block yield no content.
    std::string_view run = reader.feedInPlace("--bnd\r\n\r\n", held);
    EXPECT_EQ(run, "");
    std::string piece = std::string(100000, 'x') + "\r\n--bn";
    // The piece ends with "\r\n--bn", which could begin "\r\n--bnd", so those 6 bytes are held
    // back. The 100000 'x' before them come back as a view starting at piece.data().
    run = reader.feedInPlace(piece, held);
    EXPECT_EQ(held, "");
    EXPECT_EQ(run.data(), piece.data());
    EXPECT_EQ(run.size(), 100000u);
    std::string second = "x\r\n--bnd--";
    // The 'x' that follows rules the delimiter out, so the 6 held bytes come out through held
    // while run points into second. "\r\n--bnd--" then ends the part, and done() holds.
    run = reader.feedInPlace(second, held);
    EXPECT_EQ(held, "\r\n--bn");
    EXPECT_EQ(run, "x");
    EXPECT_EQ(run.data(), second.data());
    EXPECT_TRUE(reader.done());
}

// The first part ends at "\r\n--b", and done() is true even though more parts could follow. Later
// bytes, including a header line without a colon, raise nothing from feed or finish.
TEST(MultipartReader, IgnoresEverythingAfterTheFirstPart) {
    MultipartReader reader("b");
    std::string out;
    reader.feed("--b\r\n\r\nX\r\n--b\r\n", out);
    EXPECT_TRUE(reader.done());
    reader.feed("garbage that is never parsed\r\n--b\r\nno colon\r\n\r\n", out);
    reader.finish();
    EXPECT_EQ(out, "X");
}

// Each string is decoded in every chunking, so escapes and soft breaks split across pieces must
// decode the same. Spaces and tabs before a line break or at the end are dropped. "=" is kept as
// sent unless two hex digits, or optional spaces and tabs followed by a line break, come next.
// "=00=FF" shows decoded bytes may take any value.
TEST(QuotedPrintableDecoder, DecodesInEveryChunking) {
    struct Case {
        std::string Encoded, Decoded;
    } const cases[] = {
        {"plain text", "plain text"},
        {"=48=65=6c=6C=6F", "Hello"},
        {"soft=\r\nbreak", "softbreak"},
        {"soft=  \t\r\nbreak with padding", "softbreak with padding"},
        {"soft=\nbreak on a bare LF", "softbreak on a bare LF"},
        {"trailing  \r\nspace \t\nstripped  ", "trailing\r\nspace\nstripped"},
        {"inner  spaces =20kept", "inner  spaces  kept"},
        {"bad =G1 and =4 and = x", "bad =G1 and =4 and = x"},
        {"ends with =", "ends with ="},
        {"ends with =4", "ends with =4"},
        {"lone\rCR", "lone\rCR"},
        {"=00=FF", "\0\xff"s},
    };
    for (const Case& c : cases) {
        for (std::size_t chunk : kChunkings) {
            SCOPED_TRACE(testing::Message() << c.Encoded << " | pieces of " << chunk);
            QuotedPrintableDecoder decoder;
            std::string out;
            std::string_view in = c.Encoded;
            for (std::size_t at = 0; at < in.size(); at += chunk == kWhole ? in.size() : chunk)
                decoder.feed(in.substr(at, chunk), out);
            // finish comes before the comparison, so endings such as "=", "=4" and trailing spaces
            // are judged once the end of input is known.
            decoder.finish(out);
            EXPECT_EQ(out, c.Decoded);
        }
    }
}

// multipartBoundary returns the boundary parameter only for form-data or mixed types. Type and
// parameter names match in any letter case, and spaces around '=' and ';' are skipped. Quoted
// values lose their quotes and backslash escapes, a "boundary=" inside another parameter's quoted
// value is not taken, and the value must hold 1 to 70 characters.
TEST(MultipartBoundary, AcceptsOnlyFormDataAndMixedWithABoundary) {
    struct Case {
        std::string ContentType;
        std::optional<std::string> Want;
    } const cases[] = {
        {"multipart/form-data; boundary=abc", "abc"},
        {"Multipart/Form-Data;BOUNDARY=abc", "abc"},
        {"multipart/mixed; charset=utf-8; boundary = xyz ;x=y", "xyz"},
        {"multipart/form-data; boundary=\"a b;c\"", "a b;c"},
        {"multipart/form-data; boundary=\"a\\\"b\"; x=1", "a\"b"},
        {"multipart/form-data; name=\"boundary=no\"; boundary=yes", "yes"},
        {"multipart/form-data; boundary=" + std::string(70, 'z'), std::string(70, 'z')},
        {"multipart/form-data; boundary=" + std::string(71, 'z'),
         std::nullopt}, // longer than allowed
        {"multipart/form-data", std::nullopt},
        {"multipart/form-data; boundary=", std::nullopt},
        {"multipart/form-data; boundary=\"\"", std::nullopt},
        {"multipart/form-data; boundary=\"unterminated", std::nullopt},
        {"multipart/related; boundary=abc", std::nullopt},
        {"text/plain; boundary=abc", std::nullopt},
        {"application/x-www-form-urlencoded", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ContentType);
        EXPECT_EQ(multipartBoundary(c.ContentType), c.Want);
    }
}

} // namespace
} // namespace tarnu
