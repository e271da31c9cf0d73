/*
 * Checks readTransferCoding, which decides how a request body is framed from its Transfer-Encoding
 * field lines, whether Content-Length is also present, and whether the request is HTTP/1.0. Each
 * row names the expected verdict and reason, and Known rows expect an empty reason.
 */
#include "lib/transfer_coding.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace tarnu {
namespace {

using Kind = BodyFraming::Kind;

// The body is Known only with no Transfer-Encoding, or with chunked alone as the last coding,
// matched case-insensitively with empty elements and spaces ignored. Ambiguous or malformed forms
// are Unknown, and chunked after another coding is Unsupported, with the reason naming the first
// coding: "x-custom" for "x-custom;a=b, deflate, chunked".
TEST(ReadTransferCoding, KnowsTheBodyOnlyWhenChunkedComesLastAndAlone) {
    // Fields holds separate field lines, so {"gzip", "chunked"} must be judged the same as the
    // single line "gzip, chunked".
    struct Case {
        std::vector<std::string_view> Fields;
        bool ContentLength;
        bool Http10;
        Kind Want;
        std::string_view Reason;
    } const cases[] = {
        {{}, false, false, Kind::Known, ""},
        {{}, true, false, Kind::Known, ""},
        {{}, false, true, Kind::Known, ""},
        {{"chunked"}, false, false, Kind::Known, ""},
        {{"Chunked"}, false, false, Kind::Known, ""},
        {{" , chunked ,"}, false, false, Kind::Known, ""}, // empty elements, white space
        {{"", "chunked"}, false, false, Kind::Known, ""},
        // The forms a front end may read one way and this server another.
        {{"gzip"}, false, false, Kind::Unknown, "chunked is not the final transfer coding"},
        {{"xchunked"}, false, false, Kind::Unknown, "chunked is not the final transfer coding"},
        {{"chunkedx"}, false, false, Kind::Unknown, "chunked is not the final transfer coding"},
        {{"chunked, identity"},
         false,
         false,
         Kind::Unknown,
         "chunked is not the final transfer coding"},
        {{"chunked", "gzip"},
         false,
         false,
         Kind::Unknown,
         "chunked is not the final transfer coding"},
        {{"identity"}, false, false, Kind::Unknown, "chunked is not the final transfer coding"},
        {{"chunked, chunked"}, false, false, Kind::Unknown, "chunked is applied more than once"},
        {{"chunked;q=1, chunked"},
         false,
         false,
         Kind::Unknown,
         "chunked is applied more than once"},
        {{"chunked;ext=1"}, false, false, Kind::Unknown, "chunked takes no parameters"},
        {{"chunked"}, true, false, Kind::Unknown, "both Content-Length and Transfer-Encoding"},
        {{"gzip"}, true, false, Kind::Unknown, "both Content-Length and Transfer-Encoding"},
        {{"chunked"}, false, true, Kind::Unknown, "Transfer-Encoding in an HTTP/1.0 request"},
        {{""}, false, false, Kind::Unknown, "Transfer-Encoding names no coding"},
        {{" , "}, false, false, Kind::Unknown, "Transfer-Encoding names no coding"},
        {{"chun ked"}, false, false, Kind::Unknown, "malformed Transfer-Encoding"},
        {{"chunked, \"x\""}, false, false, Kind::Unknown, "malformed Transfer-Encoding"},
        {{";x=1, chunked"}, false, false, Kind::Unknown, "malformed Transfer-Encoding"},
        {{"chunked\x0b"}, false, false, Kind::Unknown, "malformed Transfer-Encoding"},
        // Chunked last after a coding this server does not decode.
        {{"gzip, chunked"},
         false,
         false,
         Kind::Unsupported,
         "transfer coding \"gzip\" is not supported"},
        {{"gzip", "chunked"},
         false,
         false,
         Kind::Unsupported,
         "transfer coding \"gzip\" is not supported"},
        {{"x-custom;a=b, deflate, chunked"},
         false,
         false,
         Kind::Unsupported,
         "transfer coding \"x-custom\" is not supported"},
    };
    for (const Case& c : cases) {
        std::string fields;
        // Each field line is bracketed in the trace, so an empty line shows as "[]" and the split
        // between lines stays visible.
        for (std::string_view f : c.Fields) {
            fields += '[';
            fields += f;
            fields += ']';
        }
        SCOPED_TRACE(testing::Message()
                     << fields << " length " << c.ContentLength << " 1.0 " << c.Http10);
        // Both the verdict and the exact reason text are compared.
        BodyFraming got = readTransferCoding(c.Fields, c.ContentLength, c.Http10);
        EXPECT_EQ(got.Verdict, c.Want);
        EXPECT_EQ(got.Reason, c.Reason);
    }
}

} // namespace
} // namespace tarnu
