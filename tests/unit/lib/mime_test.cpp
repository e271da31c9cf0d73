/*
 * Checks content-type sniffing against a signature table. It also checks which types can run
 * script, and parsing of the two system formats: weighted globs2 lines and plain mime.types lines.
 * A fixture writes database files into a per-test temporary directory to show which files are
 * read, which entry wins, and that the built-in table takes precedence over installed ones.
 */
#include "lib/mime.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace tarnu {
namespace {

using namespace std::string_literals;

std::string mp3Frames() {
    // MPEG-1 Layer III, 128 kbit/s, 44.1 kHz, no padding: 417-byte frames.
    std::string frame = "\xFF\xFB\x90\x00"s + std::string(413, '\x11');
    // A whole 417-byte frame followed by the next frame's 4-byte header. That second header starts
    // at offset 417, exactly where the first frame's computed length ends. The 100-byte case below
    // shows that one header alone is not enough.
    return frame + frame.substr(0, 4);
}

std::string webm() {
    // EBML header: DocType element (0x42 0x82), size 0x84, "webm".
    return "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm"s + std::string(8, '\0');
}

// The ftyp box declares 24 bytes: size 4, type 4, major brand 4, version 4, and two compatible
// brands of 4 each. A small "free" box follows. The major brand alone does not make it mp4; a
// compatible brand must.
std::string mp4() {
    std::string box = "\x00\x00\x00\x18"
                      "ftypisom\x00\x00\x02\x00"
                      "iso2mp41"s;
    return box + "\x00\x00\x00\x08"
                 "free"s;
}

// Filler of 0x01 with "LP" at offsets 34 and 35. The text case with "LP" at the same offset stays
// text, so those two bytes alone do not decide the result.
std::string eot() {
    std::string font(64, '\x01');
    font[34] = 'L';
    font[35] = 'P';
    return font;
}

// The cases show, among other things: leading white space is skipped only for markup; a tag needs
// a space or ">" after it; declared sizes are checked against the data; only the first 512 bytes
// are looked at.
TEST(SniffContentType, FollowsTheSignatureTable) {
    struct Case {
        const char* What;
        std::string In;
        const char* Want;
    } const cases[] = {
        {"doctype", "<!DOCTYPE html><p>", "text/html; charset=utf-8"},
        {"lower-case doctype after white space", " \t\r\n\f<!doctype html>",
         "text/html; charset=utf-8"},
        {"html tag", "<HtMl>", "text/html; charset=utf-8"},
        {"tag ended by a space", "<p class=x>", "text/html; charset=utf-8"},
        {"tag needs its terminator", "<pre>", "text/plain; charset=utf-8"},
        {"tag at the very end", "<p", "text/plain; charset=utf-8"},
        {"h1", "<h1>Title</h1>", "text/html; charset=utf-8"},
        {"comment", "<!-- x -->", "text/html; charset=utf-8"},
        {"script", "<script>", "text/html; charset=utf-8"},
        {"br", "<br>", "text/html; charset=utf-8"},
        {"xml", "\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        {"xml is case-sensitive", "<?XML", "text/plain; charset=utf-8"},
        {"pdf", "%PDF-1.7\n", "application/pdf"},
        {"pdf without white space skipping", " %PDF-1.7", "text/plain; charset=utf-8"},
        {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
        {"utf-16be", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
        {"utf-16le", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
        {"utf-8 bom", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
        {"icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
        {"cursor", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
        {"bmp", "BM\x36\x00"s, "image/bmp"},
        {"gif87", "GIF87a", "image/gif"},
        {"gif89", "GIF89a\x01\x00"s, "image/gif"},
        {"webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
        {"png", "\x89PNG\r\n\x1A\n\x00\x00"s, "image/png"},
        {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
        {"snd", ".snd\x00\x00\x00\x18"s, "audio/basic"},
        {"aiff",
         "FORM\x00\x00\x00\x00"
         "AIFF"s,
         "audio/aiff"},
        {"mp3 with id3", "ID3\x04\x00"s, "audio/mpeg"},
        {"ogg", "OggS\x00\x02"s, "application/ogg"},
        {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
        {"avi",
         "RIFF\x00\x00\x00\x00"
         "AVI LIST"s,
         "video/avi"},
        {"wave", "RIFF\x00\x00\x00\x00WAVEfmt "s, "audio/wave"},
        {"mp4 by major brand",
         "\x00\x00\x00\x0C"
         "ftypmp42"s,
         "video/mp4"},
        {"mp4 by compatible brand", mp4(), "video/mp4"},
        {"ftyp box larger than the data",
         "\x00\x00\x00\x20"
         "ftypmp42"s,
         "application/octet-stream"},
        {"webm", webm(), "video/webm"},
        {"matroska is not webm", "\x1A\x45\xDF\xA3\x9F\x42\x82\x88matroska"s + std::string(8, '\0'),
         "application/octet-stream"},
        {"mp3 without id3", mp3Frames(), "audio/mpeg"},
        {"one mp3 frame header only", mp3Frames().substr(0, 100), "application/octet-stream"},
        {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
        {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
        {"rar 4", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
        {"rar 5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
        {"truetype", "\x00\x01\x00\x00\x00\x0F"s, "font/ttf"},
        {"opentype", "OTTO\x00\x0F"s, "font/otf"},
        {"collection", "ttcf\x00\x01"s, "font/collection"},
        {"woff", "wOFF\x00\x01"s, "font/woff"},
        {"woff2", "wOF2\x00\x01"s, "font/woff2"},
        {"embedded opentype", eot(), "application/vnd.ms-fontobject"},
        {"\"LP\" at 34 in text is text", std::string(34, 'a') + "LP and more",
         "text/plain; charset=utf-8"},
        {"wasm",
         "\x00"
         "asm\x01\x00\x00\x00"s,
         "application/wasm"},
        {"plain text", "hello, world\n", "text/plain; charset=utf-8"},
        {"escape and form feed are text", "\x1B[0m\f", "text/plain; charset=utf-8"},
        {"utf-8 text", "na\xC3\xAFve", "text/plain; charset=utf-8"},
        {"empty", "", "text/plain; charset=utf-8"},
        {"nul byte", "abc\x00"s, "application/octet-stream"},
        {"vertical tab", "abc\x0B", "application/octet-stream"},
        {"binary byte past 512 is not looked at", std::string(512, 'a') + "\x00"s,
         "text/plain; charset=utf-8"},
    };
    // Each case is labelled by its What, since many inputs are unprintable.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        EXPECT_EQ(sniffContentType(c.In), c.Want);
    }
}

// Only the type before ";" counts, compared without regard to case or surrounding spaces. Script
// and JSON types are treated as passive.
TEST(CanRunScript, TellsDocumentsThatRunScriptFromPassiveTypes) {
    struct Case {
        const char* Type;
        bool Want;
    } const cases[] = {
        {"text/html; charset=utf-8", true},
        {"TEXT/HTML", true},
        {" text/html ;charset=utf-8", true},
        {"application/xhtml+xml", true},
        {"image/svg+xml", true},
        {"text/xml; charset=utf-8", true},
        {"application/xml", true},
        {"application/rss+xml", true},
        {"application/xslt+xml", true},
        {"text/xsl", true},
        {"multipart/x-mixed-replace; boundary=x", true},
        {"text/plain; charset=utf-8", false},
        {"text/plain; note=text/html", false}, // a parameter is no type
        {"text/htmlx", false},
        {"application/pdf", false},
        {"image/png", false},
        {"image/svg", false},
        {"video/mp4", false},
        {"audio/mpeg", false},
        {"text/javascript; charset=utf-8", false}, // shown as text when opened
        {"application/json", false},
        {"application/octet-stream", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Type);
        EXPECT_EQ(canRunScript(c.Type), c.Want);
    }
}

// Shows that the higher weight wins a shared extension (80 over 50 for .dup), keys are
// lower-cased, and text types gain a UTF-8 charset. Globs that are not a plain "*." suffix, such
// as "core" or a bracket set, are dropped. A case-sensitive glob yields to a plain one for the
// same key but is kept when it stands alone.
TEST(ParseGlobs2, KeepsTheHeaviestSimpleExtensionGlob) {
    ExtensionTypes types = parseGlobs2("# comment\n"
                                       "80:text/x-heavy:*.dup\n"
                                       "50:application/x-light:*.dup\n"
                                       "50:image/x-thing:*.THING\n"
                                       "50:text/x-c++src:*.C:cs\n"
                                       "50:text/x-csrc:*.c\n"
                                       "50:text/x-only-cs:*.Q:cs\n"
                                       "50:application/x-core:core\n"
                                       "50:application/x-wild:*.a[bc]\n"
                                       "50:application/x-two:*.tar.gz\n");
    EXPECT_EQ(types[".dup"], "text/x-heavy; charset=utf-8");
    EXPECT_EQ(types[".thing"], "image/x-thing");
    EXPECT_EQ(types[".c"], "text/x-csrc; charset=utf-8"); // the case-sensitive *.C gives way
    EXPECT_EQ(types[".q"], "text/x-only-cs; charset=utf-8");
    EXPECT_EQ(types[".tar.gz"], "application/x-two");
    EXPECT_EQ(types.count("core"), 0u);
    // operator[] above inserts an empty entry for any missing key, so a count of five also proves
    // that every looked-up key already existed.
    EXPECT_EQ(types.size(), 5u);
}

// Shows that comments, including trailing ones, are skipped, CRLF endings are accepted, and a type
// with no extensions adds nothing.
TEST(ParseMimeTypes, MapsEveryExtensionOfALine) {
    ExtensionTypes types = parseMimeTypes("# comment\n"
                                          "application/x-foo\tfoo fo2 # trailing comment\n"
                                          "text/plain txt\r\n"
                                          "application/x-other foo\n"
                                          "image/x-none\n");
    EXPECT_EQ(types[".foo"], "application/x-foo"); // the first line wins
    EXPECT_EQ(types[".fo2"], "application/x-foo");
    EXPECT_EQ(types[".txt"], "text/plain; charset=utf-8");
    EXPECT_EQ(types.size(), 3u);
}

// Each test gets its own directory, named by process ID and test name. TearDown deletes the
// directory and installs an empty table, so a table installed by one test does not reach the next.
class MimeDatabases : public testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("tarnu_mime_" + std::to_string(::getpid()) + "_" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        std::filesystem::remove_all(dir_);
        installMimeDatabases({});
    }
    std::string write(const std::string& name, const std::string& text) {
        std::string path = (dir_ / name).string();
        // The temporary stream closes at the end of this statement, so the file is complete before
        // anyone reads it.
        std::ofstream(path) << text;
        return path;
    }
    // This path is never created, so the readers must skip absent files and go on.
    std::string missing() const { return (dir_ / "missing").string(); }

    std::filesystem::path dir_;
};

// The missing path is skipped and `globs` is read. The second globs file and the types file are
// then ignored entirely.
TEST_F(MimeDatabases, TheFirstGlobsFileFoundIsTheOnlyOneRead) {
    std::string globs = write("globs2", "50:application/x-a:*.a\n");
    std::string other = write("globs2b", "50:application/x-b:*.b\n");
    std::string types = write("mime.types", "application/x-c c\n");
    ExtensionTypes got = readMimeDatabases({missing(), globs, other}, {types});
    EXPECT_EQ(got, (ExtensionTypes{{".a", "application/x-a"}}));
}

// With no globs file, every types file is read. For .a the earlier file wins, and .b still comes
// from the second.
TEST_F(MimeDatabases, WithoutGlobsEveryTypesFileCountsTheEarlierFirst) {
    std::string first = write("first.types", "application/x-first a\n");
    std::string second = write("second.types", "application/x-second a b\n");
    ExtensionTypes got = readMimeDatabases({missing()}, {missing(), first, second});
    EXPECT_EQ(got, (ExtensionTypes{{".a", "application/x-first"}, {".b", "application/x-second"}}));
}

// Lookups ignore case, and an extension found in no table gives nullopt.
TEST_F(MimeDatabases, TheBuiltInTableWinsOverTheSystem) {
    installMimeDatabases({{".png", "image/x-system-png"}, {".mkv", "video/x-matroska"}});
    EXPECT_EQ(typeByExtension(".png"), "image/png");
    EXPECT_EQ(typeByExtension(".JPG"), "image/jpeg");
    EXPECT_EQ(typeByExtension(".Mkv"), "video/x-matroska");
    EXPECT_EQ(typeByExtension(".nothing"), std::nullopt);
    EXPECT_EQ(typeByExtension(".js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(typeByExtension(".xml"), "text/xml; charset=utf-8");
}

} // namespace
} // namespace tarnu
