/*
 * Tests the escapers that put text into HTML, URLs, header parameters, JSON inside a script and
 * one-line log output. Most tests are tables of inputs and expected outputs. One test runs all 256
 * byte values through escapePathSegment, its appending form, escapeHtml and normalizeUrl, and
 * checks them against the rules written out inside the test. That byte loop sits between the GCC
 * 12 string macros from gcc12_bugs.hpp.
 */
#include "lib/escape.hpp"
#include "lib/gcc12_bugs.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace tarnu;

//------------------------------------------------------------------ HTML

TEST(EscapeHtml, ReplacesTheSevenCharactersOnly) {
    // A "&" is escaped even when it already starts a reference, so the output never reads back as
    // an entity the input did not hold.
    struct Case {
        std::string In, Want;
    } const cases[] = {
        {"", ""},
        {"plain text é", "plain text é"},
        {"a<b>c", "a&lt;b&gt;c"},
        {"\"'&+", "&#34;&#39;&amp;&#43;"},
        {std::string("a\0b", 3), "a\xEF\xBF\xBD"
                                 "b"}, // NUL becomes U+FFFD
        {"&amp;", "&amp;amp;"},        // references are escaped again
        {"=`/\\%;", "=`/\\%;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.In);
        EXPECT_EQ(escapeHtml(c.In), c.Want);
    }
}

// Same table as escapeHtml except that "&" passes through, for text that already holds references.
TEST(EscapeHtmlKeepAmp, LeavesAmpersandsAndReferencesAlone) {
    struct Case {
        std::string In, Want;
    } const cases[] = {
        {"a&b", "a&b"},
        {"/a&amp;b/", "/a&amp;b/"},
        {"<i>'\"+", "&lt;i&gt;&#39;&#34;&#43;"},
        {std::string("\0", 1), "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.In);
        EXPECT_EQ(escapeHtmlKeepAmp(c.In), c.Want);
    }
}

// Text escaped once and then handed on as markup: only what could end text or a quoted value.
TEST(EscapeHtmlBasic, ReplacesTheFiveMarkupCharactersOnly) {
    // Unlike escapeHtml, "+" and NUL pass through unchanged.
    struct Case {
        std::string In, Want;
    } const cases[] = {
        {"", ""},
        {"/a b/é/", "/a b/é/"},
        {"<a href=\"x\">'&'", "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;"},
        {"&amp;", "&amp;amp;"},
        {std::string("a+b\0", 4), std::string("a+b\0", 4)}, // "+" and NUL stay
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.In);
        EXPECT_EQ(escapeHtmlBasic(c.In), c.Want);
    }
}

//------------------------------------------------------------------ URLs

// A name becomes one segment of a relative link: nothing in it may end the segment, start a
// query or fragment, or read as a scheme.
TEST(EscapePathSegment, KeepsOnlyWhatCannotEndOrRetargetTheSegment) {
    // Letters, digits and "-._~$&+=@" stay. Every other byte becomes upper-case %XX, including
    // ":", "%", and each byte of a UTF-8 sequence.
    struct Case {
        std::string In, Want;
    } const cases[] = {
        {"", ""},
        {"abcXYZ019-._~$&+=@", "abcXYZ019-._~$&+=@"},
        {"a b", "a%20b"},
        {"a:b.txt", "a%3Ab.txt"},
        {"a/b?c#d;e,f", "a%2Fb%3Fc%23d%3Be%2Cf"},
        {"100%'!()*", "100%25%27%21%28%29%2A"},
        {"é", "%C3%A9"},
        {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.In);
        EXPECT_EQ(escapePathSegment(c.In), c.Want);
    }
}

// A Location header value: "/" and the characters a path may hold stay, so the address reads
// as the path it names; what would start a query or fragment is escaped.
TEST(EscapePath, KeepsSlashesAndPathCharacters) {
    // Unlike a segment, ":" and ",;!'()*" stay here. "?", "#", "%", quotes, angle brackets,
    // backslash and line breaks are escaped, so the value cannot gain a query or split the header.
    struct Case {
        std::string In, Want;
    } const cases[] = {
        {"/", "/"},
        {"/a b/c:d/", "/a%20b/c:d/"},
        {"/$&+=@,;!'()*-._~", "/$&+=@,;!'()*-._~"},
        {"/a?b#c%d", "/a%3Fb%23c%25d"},
        {"/\"<>\\", "/%22%3C%3E%5C"},
        {"/é\r\n", "/%C3%A9%0D%0A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.In);
        EXPECT_EQ(escapePath(c.In), c.Want);
    }
}

// Only letters, digits and the punctuation in the first call stay; everything else becomes
// upper-case %XX, one per UTF-8 byte.
TEST(EscapeExtValue, KeepsAttrCharsOnly) {
    EXPECT_EQ(escapeExtValue("aZ9!#$&+-.^_`|~"), "aZ9!#$&+-.^_`|~");
    EXPECT_EQ(escapeExtValue("a b\"%'*;=/é"), "a%20b%22%25%27%2A%3B%3D%2F%C3%A9");
}

// normalizeUrl keeps unreserved characters and most reserved ones, but escapes "'()", and its own
// escapes use lower-case hex. A "%" followed by two hex digits is kept with its case; any other
// "%" becomes %25, so "%4" yields "%254".
TEST(NormalizeUrl, KeepsUnreservedReservedAndValidEscapes) {
    struct Case {
        std::string In, Want;
    } const cases[] = {
        {"abcXYZ019-._~", "abcXYZ019-._~"},
        {":/?#[]@!$&*+,;=", ":/?#[]@!$&*+,;="},
        {"'()", "%27%28%29"}, // reserved, but not kept
        {"a b", "a%20b"},
        {"\"<>\\^`{|}", "%22%3c%3e%5c%5e%60%7b%7c%7d"},
        {"100%25.txt", "100%25.txt"},
        {"%C3%a9", "%C3%a9"}, // escapes keep their case
        {"100%", "100%25"},
        {"%4", "%254"},
        {"%zz", "%25zz"},
        {"é", "%c3%a9"},
        {std::string("\0\x7f\xff", 3), "%00%7f%ff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.In);
        EXPECT_EQ(normalizeUrl(c.In), c.Want);
    }
}

// Text before the first ":" counts as a scheme only when no "/" comes first. Only http, https and
// mailto, in any case, pass; an empty scheme, a leading space or any other scheme is replaced by
// the fixed marker string.
TEST(FilterUrlScheme, AllowsOnlyWebAndMailSchemes) {
    struct Case {
        std::string In;
        bool Kept;
    } const cases[] = {
        {"", true},
        {"a.txt", true},
        {"http://example.com/", true},
        {"HTTPS://example.com/", true},
        {"MailTo:a@b", true},
        {"a/b:c", true}, // the colon stands in a path
        {"/x:y", true},
        {"a:b.txt", false}, // read as the scheme "a"
        {"javascript:alert(1)", false},
        {"JavaScript:x", false},
        {"data:text/html,x", false},
        {":x", false}, // empty scheme
        {" http:x", false},
        {"httpx:y", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.In);
        EXPECT_EQ(filterUrlScheme(c.In), c.Kept ? c.In : "#ZgotmplZ");
    }
}

//------------------------------------------------------------------ JSON

TEST(JsonString, NeverEndsAScriptElement) {
    struct Case {
        std::string In, Want;
    } const cases[] = {
        {"", R"("")"},
        {"/files", R"("/files")"},
        {"\"\\", R"("\"\\")"},
        {"\n\r\t", R"("\n\r\t")"},
        {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"</script><!--&", R"("\u003c/script\u003e\u003c!--\u0026")"},
        {"'/", R"("'/")"},
        {"é😀", "\"é😀\""},
        {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
        {"\xff", R"("\ufffd")"},
        {"a\xE2\x80", R"("a\ufffd\ufffd")"},         // cut short
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"}, // a surrogate
        {"\xC0\xAF", R"("\ufffd\ufffd")"},           // overlong "/"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.In);
        EXPECT_EQ(jsonString(c.In), c.Want);
    }
}

// GCC12: string-bugs
TARNU_GCC12_STRING_BUGS_BEGIN
TEST(Escapes, TreatEveryByteByItsRule) {
    // Each escaper against its rule written out byte by byte, for all 256 bytes, alone and
    // between kept letters, and appended after what a buffer already holds.
    auto isAlnum = [](unsigned b) {
        return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
    };
    // Builds %XX from the byte's two nibbles using the digit set passed: upper-case for the path
    // escapers, lower-case for normalizeUrl.
    auto percent = [](unsigned b, const char* hex) {
        return std::string{'%', hex[b >> 4], hex[b & 15]};
    };
    for (unsigned b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        std::string byte(1, static_cast<char>(b));
        // A segment keeps alphanumerics and "-._~$&+=@"; every other byte is escaped, NUL, DEL and
        // bytes above 0x7F included. A NUL is never found in the set, because the view ends before
        // the literal's terminator.
        std::string segment =
            isAlnum(b) || std::string_view("-._~$&+=@").find(static_cast<char>(b)) !=
                              std::string_view::npos
                ? byte
                : percent(b, "0123456789ABCDEF");
        // The letters on each side catch an escaper that drops or swallows its neighbours.
        EXPECT_EQ(escapePathSegment("a" + byte + "b"), "a" + segment + "b");
        // The buffer ends in "%" to show that appending leaves its contents untouched and does not
        // re-escape them.
        std::string appended = "x%";
        appendEscapedPathSegment(appended, byte);
        EXPECT_EQ(appended, "x%" + segment);

        std::string html = b == 0      ? "\xEF\xBF\xBD"
                           : b == '"'  ? "&#34;"
                           : b == '&'  ? "&amp;"
                           : b == '\'' ? "&#39;"
                           : b == '+'  ? "&#43;"
                           : b == '<'  ? "&lt;"
                           : b == '>'  ? "&gt;"
                                       : byte;
        EXPECT_EQ(escapeHtml("a" + byte + "b"), "a" + html + "b");

        bool urlKept =
            isAlnum(b) || std::string_view("-._~:/?#[]@!$&*+,;=").find(static_cast<char>(b)) !=
                              std::string_view::npos;
        // A lone "%" is skipped because normalizeUrl's output for it depends on the bytes after
        // it, as "%4" and "%zz" show in its own test.
        if (b != '%') {
            EXPECT_EQ(normalizeUrl("a" + byte + "b"),
                      "a" + (urlKept ? byte : percent(b, "0123456789abcdef")) + "b");
        }
    }
}
TARNU_GCC12_STRING_BUGS_END

TEST(AppendOneLine, KeepsEveryValueOnOneLineAndReadableBack) {
    // appendOneLine writes newline, CR and tab as \n, \r and \t, and other bytes below space and
    // DEL as lower-case \xNN. It doubles backslashes, backslash-escapes only the characters listed
    // in its third argument, and leaves bytes above 0x7F as they are.
    struct Case {
        std::string Text, Also, Want;
    } const cases[] = {
        {"plain text é", "", "plain text é"},
        {"a\nb\r\nc\td", "", "a\\nb\\r\\nc\\td"},
        {std::string("nul\0x", 5), "", "nul\\x00x"},
        {"esc\x1b[31m del\x7f", "", "esc\\x1b[31m del\\x7f"},
        {"back\\slash", "", "back\\\\slash"},
        {"say \"hi\"", "", "say \"hi\""},
        {"say \"hi\"", "\"", "say \\\"hi\\\""},
        {"\"\\\"", "\"", "\\\"\\\\\\\""}, // a backslash doubles once, not as one of `also`
        {"\x01\x1f ~", "", "\\x01\\x1f ~"},
    };
    // The buffer starts with "[" to show the text is appended after its contents.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        std::string out = "[";
        appendOneLine(out, c.Text, c.Also);
        EXPECT_EQ(out, "[" + c.Want);
    }
}
