#include "folder_entries.hpp"
#include "lib/case_map.hpp"
#include "lib/test_bytes.hpp"
#include "listing_page.hpp"
#include "page_renderer.hpp"

#include "config.hpp"
#include "confine.hpp"
#include "failure.hpp"
#include "page_document.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace tarnu;
using tarnu::test::gunzip;
namespace fs = std::filesystem;

namespace {

/// A fresh folder under the system's temp folder, removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "listing-test-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempFolder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }
    void file(const std::string& name, std::size_t size = 0) const {
        std::ofstream(path_ / name) << std::string(size, 'x');
    }
    void folder(const std::string& name) const { fs::create_directories(path_ / name); }

private:
    fs::path path_;
};

std::vector<std::string> names(const std::vector<RowTemplate>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows)
        out.push_back(row.Name);
    return out;
}

/// A listing's fields and its rows, made by the same record and row makers the page template
/// renders through.
struct Listed {
    SafeHtml Title, ExtraPath;
    bool Ro = false;
    std::vector<RowTemplate> RowsFiles, RowsFolders;
};

Listed listFolder(const std::string& folderPath, const std::string& requestPath,
                  const Config& config) {
    FolderEntries entries = readFolder(folderPath, config);
    ListingPage page = describeFolder(entries, requestPath, config);
    Listed listed{page.Title, page.ExtraPath, page.Ro, {}, {}};
    auto schema = listingPageSchema().snapshot();
    for (auto [name, rows] : {std::pair{"RowsFiles", &listed.RowsFiles},
                              std::pair{"RowsFolders", &listed.RowsFolders}}) {
        const TemplateSchema::Field* field = schema->find(name);
        for (std::size_t i = 0, n = field->Count(&page); i < n; ++i)
            rows->push_back(*static_cast<const RowTemplate*>(field->Row(&page, i)));
    }
    return listed;
}

/// The page `renderer` streams for `page`, its pieces joined.
std::string streamed(const PageRenderer& renderer, const ListingPage& page, bool gzip,
                     std::size_t pieceSize) {
    PageRenderer::Stream stream(renderer, page, gzip, pieceSize);
    std::string joined;
    for (bool more = true; more;) {
        std::string piece;
        more = stream.next(piece);
        joined += piece;
    }
    return joined;
}

const RowTemplate& rowNamed(const Listed& page, const std::string& name) {
    for (const auto* rows : {&page.RowsFolders, &page.RowsFiles})
        for (const auto& row : *rows)
            if (row.Name == name)
                return row;
    throw std::runtime_error("no row " + name);
}

} // namespace

TEST(Humanize, RoundsCorrectlyWithHalvesToEven) {
    struct Case {
        std::int64_t Size;
        std::string Want;
    } const cases[] = {
        {0, "0.0B"},          {1, "1.0B"},
        {1023, "1023.0B"},    {1024, "1.0k"},
        {1126, "1.1k"},                             // 1.099...
        {1280, "1.2k"},                             // exactly 1.25: down to the even digit
        {1536, "1.5k"},       {1792, "1.8k"},       // exactly 1.75: up to the even digit
        {2304, "2.2k"},                             // exactly 2.25
        {2047, "2.0k"},       {1048575, "1024.0k"}, // just below 1 M rounds up, unit unchanged
        {1048576, "1.0M"},    {1310720, "1.2M"},    // exactly 1.25 M
        {1073741824, "1.0G"}, {1099511627776, "1.0T"},
        {INT64_MAX, "8.0E"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Size);
        EXPECT_EQ(humanize(c.Size), c.Want);
    }
}

TEST(ListFolder, OrdersByLowerCasedNamesComparedByteWise) {
    TempFolder dir;
    for (const char* name : {"B.txt", "a.txt", "C.txt", "Éz", "éa", "_u", "Zeta", "0", "~"})
        dir.file(name);
    dir.folder("Docs");
    dir.folder("apps");
    Config config;
    auto page = listFolder(dir.path().string(), "/", config);
    EXPECT_EQ(names(page.RowsFiles), (std::vector<std::string>{"0", "_u", "a.txt", "B.txt", "C.txt",
                                                               "Zeta", "~", "éa", "Éz"}));
    EXPECT_EQ(names(page.RowsFolders), (std::vector<std::string>{"apps/", "Docs/"}));
}

TEST(ListFolder, OrdersNamesThatShareLongBeginningsByTheirWholeLowerCasedText) {
    // Names alike in their first 8 or 16 bytes, names that begin others, and names whose
    // first difference is a multi-byte character or a case.
    std::vector<std::string> const given = {"Entry 00001 file.dat",
                                            "entry 00001 file.dat.bak",
                                            "ENTRY 00001 FILE.DAZ",
                                            "Entry 0000",
                                            "Entry 00001 fil",
                                            "entry 00001 fild",
                                            "Entry 00001 filé",
                                            "Entry 00001 file",
                                            "Entry 0",
                                            "entry",
                                            "Entry 00002",
                                            "Entry 00001 filf",
                                            "12345678",
                                            "1234567",
                                            "123456789",
                                            "12345678Z",
                                            "12345678é",
                                            "12345678ÿ",
                                            "1234567890123456",
                                            "123456789012345",
                                            "1234567890123456A",
                                            "1234567890123456b",
                                            "1234567890123456É"};
    TempFolder dir;
    for (const auto& name : given)
        dir.file(name);
    std::vector<std::string> want = given;
    std::sort(want.begin(), want.end(), [](const std::string& a, const std::string& b) {
        return lowerCase(a) < lowerCase(b); // no two given names lower-case alike
    });
    Config config;
    EXPECT_EQ(names(listFolder(dir.path().string(), "/", config).RowsFiles), want);
}

TEST(ListFolder, TitlesAndParentRowFollowTheRequestPath) {
    TempFolder dir;
    struct Case {
        std::string Prefix, Request, Title, ExtraPath;
        bool HasParent;
    } const cases[] = {
        {"/", "/", "/", "/", false},
        {"/", "", "/", "/", false},
        {"/", "/a", "/a/", "/", true},
        {"/", "/a/", "/a/", "/", true},
        {"/", "/a&b/", "/a&amp;b/", "/", true},
        {"/", "/<i>'\"/", "/&lt;i&gt;&#39;&#34;/", "/", true},
        {"/", "/a+b/", "/a+b/", "/", true}, // only the five characters markup gives meaning to
        {"/files/", "/files/", "/", "/files/", false},
        {"/files/", "/files", "/", "/files/", false},
        {"/files/", "/files/x/y", "/x/y/", "/files/", true},
        {"/my files/", "/my files/a", "/a/", "/my files/", true},
        {"/a&b/", "/a&b/", "/", "/a&amp;b/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Prefix + " | " + c.Request);
        Config config;
        config.Prefix = c.Prefix;
        auto page = listFolder(dir.path().string(), c.Request, config);
        EXPECT_EQ(page.Title.html(), c.Title);
        EXPECT_EQ(page.ExtraPath.html(), c.ExtraPath);
        EXPECT_TRUE(page.RowsFiles.empty());
        if (!c.HasParent) {
            EXPECT_TRUE(page.RowsFolders.empty());
            continue;
        }
        ASSERT_EQ(page.RowsFolders.size(), 1u);
        const auto& parent = page.RowsFolders[0];
        EXPECT_EQ(parent.Name, "../");
        EXPECT_EQ(parent.Href.html(), "../");
        EXPECT_EQ(parent.Size, "");
        EXPECT_EQ(parent.Ext, "folder");
    }
}

TEST(ListFolder, DescribesEachEntry) {
    TempFolder dir;
    dir.folder("my dir");
    dir.folder(".git");
    dir.file("100%.txt", 1280);
    dir.file("a&b");
    dir.file("<x>");
    dir.file("é");
    dir.file("a:b.txt");
    dir.file("Makefile");
    dir.file("archive.TAR.GZ");
    dir.file("file.");
    dir.file(".bashrc", 1792);
    fs::create_symlink("my dir", dir.path() / "link to dir");
    fs::create_symlink("100%.txt", dir.path() / "link to file");
    Config config;
    config.SkipHidden = false;
    config.ReadOnly = true;
    auto page = listFolder(dir.path().string(), "/sub/", config);
    EXPECT_TRUE(page.Ro);
    struct Case {
        std::string Name, Href, Size, Ext;
    } const cases[] = {
        {"my dir/", "my%20dir/", "", "folder"}, // a folder's link ends in "/"
        {".git/", ".git/", "", "folder"},
        {"link to dir/", "link%20to%20dir/", "", "folder"},
        {"100%.txt", "100%25.txt", "1.2k", "txt"},
        {"link to file", "link%20to%20file", "1.2k", "link to file"},
        {"a&b", "a&b", "0.0B", "a&b"},
        {"<x>", "%3Cx%3E", "0.0B", "<x>"},
        {"é", "%C3%A9", "0.0B", "é"},
        {"a:b.txt", "a%3Ab.txt", "0.0B", "txt"}, // else "a:" would read as a scheme
        {"Makefile", "Makefile", "0.0B", "makefile"},
        {"archive.TAR.GZ", "archive.TAR.GZ", "0.0B", "gz"},
        {"file.", "file.", "0.0B", ""},
        {".bashrc", ".bashrc", "1.8k", "bashrc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto& row = rowNamed(page, c.Name);
        EXPECT_EQ(row.Href.html(), c.Href);
        EXPECT_EQ(row.Size, c.Size);
        EXPECT_EQ(row.Ext, c.Ext);
    }
    EXPECT_EQ(page.RowsFolders.size(), 4u); // with the parent row
    EXPECT_EQ(page.RowsFiles.size(), 10u);
}

TEST(ListFolder, SkipsHiddenEntriesBeforeLookingThemUp) {
    TempFolder dir;
    dir.file(".hidden");
    dir.file("shown");
    fs::create_symlink("missing", dir.path() / ".dangling");
    Config config; // hidden entries skipped by default
    auto page = listFolder(dir.path().string(), "/", config);
    EXPECT_EQ(names(page.RowsFiles), (std::vector<std::string>{"shown"}));
    EXPECT_TRUE(page.RowsFolders.empty());

    config.SkipHidden = false; // now the dangling link is looked up, and shown as a link
    page = listFolder(dir.path().string(), "/", config);
    EXPECT_EQ(names(page.RowsFiles), (std::vector<std::string>{".dangling", ".hidden", "shown"}));
}

// Every road that reads a folder reads it through one reader, which leaves hidden names out: the
// reserved one always, dot names while they are skipped.
TEST(FolderNames, LeavesHiddenNamesOut) {
    TempFolder dir;
    dir.file(".hidden");
    dir.file("shown");
    dir.folder(".tarnu-uploads");
    dir.folder(".git");
    dir.folder("sub");
    int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (bool skip : {true, false}) {
        SCOPED_TRACE(skip ? "-k" : "hidden shown");
        Config config;
        config.SkipHidden = skip;
        std::vector<std::string> got = readFolderNames(fd, "/share/", config);
        std::sort(got.begin(), got.end());
        std::vector<std::string> want = {"shown", "sub"};
        if (!skip)
            want = {".git", ".hidden", "shown", "sub"};
        EXPECT_EQ(got, want);
        // The caller's descriptor stays open, and can be read again.
        EXPECT_EQ(readFolderNames(fd, "/share/", config).size(), got.size());
    }
    ::close(fd);
    Config config;
    try {
        (void)readFolderNames(fd, "/share/", config); // closed: nothing to read
        ADD_FAILURE() << "a closed descriptor was read";
    } catch (const Failure& f) {
        EXPECT_NE(std::string(f.what()).find("open /share/"), std::string::npos) << f.what();
    }
}

// A link shows what it leads to only when a request could follow it there: a dangling one, a
// loop, or one that leads out while links are not followed is a row of its own kind, without
// size, and never fails the listing.
TEST(ListFolder, ShowsALinkAsWhatItLeadsToOnlyWhenItCanBeFollowed) {
    TempFolder outside;
    outside.file("secret.bin", 5000);
    TempFolder dir;
    dir.file("in.bin", 2048);
    dir.folder("sub");
    fs::create_symlink("in.bin", dir.path() / "to-in");
    fs::create_symlink("sub", dir.path() / "to-sub");
    fs::create_symlink("missing", dir.path() / "dangling");
    fs::create_symlink("loop", dir.path() / "loop");
    fs::create_symlink(outside.path() / "secret.bin", dir.path() / "out-file");
    fs::create_symlink(outside.path(), dir.path() / "out-folder");
    fs::create_symlink("../sub/../in.bin", dir.path() / "sub" / "up-in");
    struct Case {
        std::string Name, Size, Ext; // Name with "/" for a folder; "(none)" when not listed
    };
    const std::vector<Case> closed = {
        {"to-in", "2.0k", "to-in"},    {"to-sub/", "", "folder"}, {"dangling", "", "link"},
        {"loop", "", "link"},          {"out-file", "", "link"},  {"out-folder", "", "link"},
        {"out-folder/", "(none)", ""},
    };
    const std::vector<Case> followed = {
        {"to-in", "2.0k", "to-in"}, {"to-sub/", "", "folder"},        {"dangling", "", "link"},
        {"loop", "", "link"},       {"out-file", "4.9k", "out-file"}, {"out-folder/", "", "folder"},
    };
    for (bool follow : {false, true}) {
        SCOPED_TRACE(follow ? "-symlinks" : "links not followed");
        Config config;
        config.Root = dir.path().string();
        config.FollowLinks = follow;
        openRoot(config);
        auto page = listFolder(dir.path().string(), "/", config);
        for (const Case& c : follow ? followed : closed) {
            SCOPED_TRACE(c.Name);
            bool found = false;
            for (const auto* rows : {&page.RowsFiles, &page.RowsFolders})
                for (const auto& row : *rows)
                    if (row.Name == c.Name) {
                        found = true;
                        EXPECT_EQ(row.Size, c.Size);
                        EXPECT_EQ(row.Ext, c.Ext);
                    }
            EXPECT_EQ(found, c.Size != "(none)");
        }
        // A link in a subfolder is judged from where it lies.
        auto sub = listFolder((dir.path() / "sub").string(), "/sub/", config);
        EXPECT_EQ(rowNamed(sub, "up-in").Size, "2.0k");
        ::close(config.RootFd);
    }
}

TEST(ListFolder, FailsForAFolderThatCannotBeRead) {
    TempFolder dir;
    dir.file("plain");
    Config config;
    EXPECT_THROW(listFolder((dir.path() / "missing").string(), "/", config), Failure);
    EXPECT_THROW(listFolder((dir.path() / "plain").string(), "/", config), Failure);
}

TEST(PageRenderer, GzipInflatesToExactlyThePlainPage) {
    const std::string big(5000, 'x'); // fixed texts long enough to be deflated ahead of time
    const std::string source =
        "<!doctype html><title>{{.Title}}</title>" + big +
        "<script>window.ro = {{.Ro}}; window.extraPath = {{.ExtraPath}};</script>" + big +
        "<table>{{range .RowsFolders}}<tr><td><i class=\"icon-{{.Ext}}\"></i>"
        "<a href=\"{{.Href}}\">{{.Name}}</a></tr>{{end}}" +
        big +
        "{{range .RowsFiles}}<tr><code>{{.Size}}</code><a "
        "href=\"{{.Href}}\">{{.Name}}</a></tr>{{end}}"
        "</table>{{if not .Ro}}<div>tools</div>{{end}}" +
        big;
    TempFolder dir;
    for (int i = 0; i < 3000; ++i)
        dir.file("file " + std::to_string(i) + ".txt", static_cast<std::size_t>(i));
    dir.folder("sub");
    Config config;
    FolderEntries none, entries = readFolder(dir.path().string(), config);
    ListingPage empty = describeFolder(none, "/", config);
    ListingPage full = describeFolder(entries, "/a/", config);
    struct Case {
        const char* What;
        std::string Source;
        const ListingPage& Page;
    } const cases[] = {
        {"empty page", source, empty},
        {"3000 rows", source, full},
        {"built-in page, empty", std::string(kPageDocument), empty},
        {"built-in page, 3000 rows", std::string(kPageDocument), full},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        PageRenderer renderer(c.Source);
        // The whole page in one piece, compressed or not.
        constexpr auto kWhole = static_cast<std::size_t>(-1);
        std::string plain = streamed(renderer, c.Page, false, kWhole);
        EXPECT_EQ(gunzip(streamed(renderer, c.Page, true, kWhole)), plain);
    }
    PageRenderer renderer(source);
    std::string plain = streamed(renderer, full, false, static_cast<std::size_t>(-1));
    EXPECT_NE(plain.find("<a href=\"file%201.txt\">file 1.txt</a>"), std::string::npos);
    EXPECT_NE(plain.find("<code>2.9k</code>"), std::string::npos);
    EXPECT_NE(plain.find("<div>tools</div>"), std::string::npos);
    EXPECT_NE(plain.find("<a href=\"../\">../</a>"), std::string::npos);
}

// A streamed page is the same page, plain or compressed, made in pieces of bounded size.
TEST(PageRenderer, StreamsTheSamePageInBoundedPieces) {
    TempFolder dir;
    for (int i = 0; i < 20000; ++i)
        dir.file("file <" + std::to_string(i) + ">.txt", static_cast<std::size_t>(i % 3000));
    for (int i = 0; i < 50; ++i)
        dir.folder("sub " + std::to_string(i));
    Config config;
    PageRenderer renderer{kPageDocument};
    for (const char* request : {"/", "/a/"}) {
        SCOPED_TRACE(request);
        FolderEntries entries = readFolder(dir.path().string(), config);
        ListingPage page = describeFolder(entries, request, config);
        // The page made whole in one piece, against which the pieces are checked.
        std::string whole = streamed(renderer, page, false, static_cast<std::size_t>(-1));
        EXPECT_NE(whole.find("href=\"file%20%3C19999%3E.txt\">file &lt;19999&gt;.txt</a>"),
                  std::string::npos);
        for (bool gzip : {false, true}) {
            SCOPED_TRACE(gzip ? "gzip" : "plain");
            constexpr std::size_t kPiece = 64 * 1024;
            PageRenderer::Stream stream(renderer, page, gzip, kPiece);
            std::string joined;
            std::size_t pieces = 0, largest = 0;
            for (bool more = true; more;) {
                std::string piece;
                more = stream.next(piece);
                ++pieces;
                largest = std::max(largest, piece.size());
                joined += piece;
            }
            EXPECT_EQ(gzip ? gunzip(joined) : joined, whole);
            EXPECT_GT(pieces, gzip ? 1u : 20u);
            // A piece is at most one run of rows plus the fixed texts of the page.
            EXPECT_LT(largest, kPiece + 1024 + std::string_view(kPageDocument).size());
        }
    }
}

TEST(PageRenderer, ParsesTheBuiltInPage) {
    EXPECT_NO_THROW(PageRenderer{kPageDocument});
    EXPECT_NO_THROW(loadPageTemplate());
    EXPECT_NO_THROW(pageRenderer());
}
