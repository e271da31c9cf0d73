#include "lib/zip_writer.hpp" // first: the header must stand on its own
#include "lib/gcc12_bugs.hpp"
#include "test_bytes.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace tarnu {
namespace {

namespace fs = std::filesystem;

//------------------------------------------------------------------ helpers

std::uint16_t get16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b.at(at)) |
                                      static_cast<unsigned char>(b.at(at + 1)) << 8);
}

std::uint32_t get32(std::string_view b, std::size_t at) {
    return get16(b, at) | static_cast<std::uint32_t>(get16(b, at + 2)) << 16;
}

std::uint64_t get64(std::string_view b, std::size_t at) {
    return get32(b, at) | static_cast<std::uint64_t>(get32(b, at + 4)) << 32;
}

using test::crcOf;
using test::randomBytes;

// Text that compresses well, with some variety so DEFLATE has real work.
std::string textBytes(std::size_t n) {
    std::string s;
    for (int i = 0; s.size() < n; ++i)
        s += "line " + std::to_string(i * 7919 % 1000) + " of the shared folder\n";
    s.resize(n);
    return s;
}

struct Entry {
    std::string Name; // a name ending in "/" is a folder
    std::string Data;
    ZipEntryInfo Info{};
};

// Writes `entries`, each in pieces of at most `piece` bytes, and returns the archive.
std::string makeArchive(const std::vector<Entry>& entries, std::size_t piece = 1 << 20) {
    std::string out;
    ZipWriter zip([&](std::string_view b) { out.append(b); });
    for (const Entry& e : entries) {
        if (e.Name.ends_with('/')) {
            zip.addFolder(e.Name, e.Info);
            continue;
        }
        zip.beginEntry(e.Name, e.Info);
        for (std::size_t i = 0; i < e.Data.size(); i += piece)
            zip.write(std::string_view(e.Data).substr(i, piece));
    }
    zip.finish();
    EXPECT_EQ(zip.written(), out.size());
    return out;
}

// A temporary folder removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "zip_writer_test.XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    fs::path file(const std::string& name, const std::string& content) const {
        fs::path p = path_ / name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

private:
    fs::path path_;
};

// Sets the TZ variable for the life of the object: MS-DOS times are local times.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz) {
        if (const char* old = std::getenv("TZ"))
            old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (old_)
            setenv("TZ", old_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> old_;
};

struct Outcome {
    int Status;
    std::string Output;
};

// Debian's interpreter when present: wrappers in front of another one can take seconds to start.
std::string python() {
    return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

Outcome run(const std::string& command) {
    Outcome r{-1, {}};
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.Output.append(buf, n);
    int st = pclose(p);
    r.Status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Python's zipfile reads the archive back: one line per entry with the name (hex), the
// flags, the CRC and size of the bytes it decompressed, and its version-needed field.
constexpr const char* kReader = R"(
import sys, zipfile, zlib
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    if bad is not None:
        sys.exit("bad entry " + bad)
    for i in z.infolist():
        data = z.read(i)
        print(i.orig_filename.encode("utf-8", "surrogateescape").hex()
              if i.flag_bits & 0x800 else i.orig_filename.encode("cp437").hex(),
              i.flag_bits, zlib.crc32(data), len(data), i.extract_version)
)";

std::string readerLine(const std::string& name, std::uint16_t flags, std::string_view data,
                       int version = 20) {
    std::ostringstream line;
    for (unsigned char c : name)
        line << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
    line << ' ' << flags << ' ' << crcOf(data) << ' ' << data.size() << ' ' << version << '\n';
    return line.str();
}

//------------------------------------------------------------------ records

struct CentralRecord {
    std::uint16_t MadeBy, Needed, Flags, Method, Time, Date;
    std::uint32_t Crc;
    std::uint64_t Compressed, Size, Offset;
    std::string Name;
    std::string Extra;     // the ZIP64 extended information field, whole, or empty
    std::string Timestamp; // the extended-timestamp field, whole, or empty
    std::uint32_t Attributes;
};

// The extended-timestamp field holding modification time `t` alone.
std::string timestampField(std::int64_t t) {
    std::string f("UT\x05\x00\x01", 5);
    for (int i = 0; i < 4; ++i)
        f.push_back(static_cast<char>((static_cast<std::uint32_t>(t) >> (8 * i)) & 0xff));
    return f;
}

struct EndRecord {
    std::uint64_t Entries, CentralSize, CentralOffset;
    bool IsZip64;
};

// Parses the end records (following the ZIP64 locator when present) and the central
// directory, checking the fixed fields as it goes.
EndRecord parseEnd(std::string_view a) {
    EXPECT_GE(a.size(), 22u);
    std::size_t end = a.size() - 22;
    EXPECT_EQ(get32(a, end), 0x06054b50u);
    EXPECT_EQ(get16(a, end + 4), 0);  // this disk
    EXPECT_EQ(get16(a, end + 6), 0);  // disk of the central directory
    EXPECT_EQ(get16(a, end + 20), 0); // comment length
    EndRecord r{get16(a, end + 10), get32(a, end + 12), get32(a, end + 16), false};
    EXPECT_EQ(get16(a, end + 8), r.Entries);
    if (end >= 20 && get32(a, end - 20) == 0x07064b50) {
        r.IsZip64 = true;
        std::size_t loc = end - 20;
        EXPECT_EQ(get32(a, loc + 4), 0u);
        std::size_t z = get64(a, loc + 8);
        EXPECT_EQ(get32(a, loc + 16), 1u);
        EXPECT_EQ(z, loc - 56); // the ZIP64 end record sits right before its locator
        EXPECT_EQ(get32(a, z), 0x06064b50u);
        EXPECT_EQ(get64(a, z + 4), 44u);
        EXPECT_EQ(get16(a, z + 12), 45);
        EXPECT_EQ(get16(a, z + 14), 45);
        EXPECT_EQ(get32(a, z + 16), 0u);
        EXPECT_EQ(get32(a, z + 20), 0u);
        EXPECT_EQ(get64(a, z + 24), get64(a, z + 32));
        // The plain end record then carries its marker values only.
        EXPECT_EQ(r.Entries, 0xffffu);
        EXPECT_EQ(r.CentralSize, 0xffffffffu);
        EXPECT_EQ(r.CentralOffset, 0xffffffffu);
        r.Entries = get64(a, z + 32);
        r.CentralSize = get64(a, z + 40);
        r.CentralOffset = get64(a, z + 48);
        EXPECT_EQ(r.CentralOffset + r.CentralSize, z);
    } else {
        EXPECT_EQ(r.CentralOffset + r.CentralSize, end);
    }
    return r;
}

std::vector<CentralRecord> parseCentral(std::string_view a, const EndRecord& end) {
    std::vector<CentralRecord> records;
    std::size_t at = end.CentralOffset;
    for (std::uint64_t i = 0; i < end.Entries; ++i) {
        EXPECT_EQ(get32(a, at), 0x02014b50u);
        CentralRecord c{get16(a, at + 4),
                        get16(a, at + 6),
                        get16(a, at + 8),
                        get16(a, at + 10),
                        get16(a, at + 12),
                        get16(a, at + 14),
                        get32(a, at + 16),
                        get32(a, at + 20),
                        get32(a, at + 24),
                        get32(a, at + 42),
                        {},
                        {},
                        {},
                        get32(a, at + 38)};
        std::size_t nameLength = get16(a, at + 28), extraLength = get16(a, at + 30);
        EXPECT_EQ(get16(a, at + 32), 0); // comment length
        EXPECT_EQ(get16(a, at + 34), 0); // disk number start
        EXPECT_EQ(get16(a, at + 36), 0); // internal attributes
        c.Name = std::string(a.substr(at + 46, nameLength));
        // The extra fields, each a 2-byte id and a 2-byte length: ZIP64 first, when present,
        // then the timestamp; nothing else.
        std::string_view fields = a.substr(at + 46 + nameLength, extraLength);
        while (fields.size() >= 4) {
            std::size_t length = 4 + get16(fields, 2);
            std::string field(fields.substr(0, length));
            if (get16(field, 0) == 1 && c.Timestamp.empty())
                c.Extra = field;
            else if (get16(field, 0) == 0x5455)
                c.Timestamp = field;
            else
                ADD_FAILURE() << "unexpected extra field " << get16(field, 0);
            fields.remove_prefix(std::min(length, fields.size()));
        }
        EXPECT_TRUE(fields.empty());
        // Values carrying the marker come from the ZIP64 extra field, in its fixed order.
        if (!c.Extra.empty()) {
            EXPECT_EQ(get16(c.Extra, 0), 1);
            std::size_t k = 4;
            for (std::uint64_t* v : {&c.Size, &c.Compressed, &c.Offset})
                if (*v == 0xffffffff) {
                    *v = get64(c.Extra, k);
                    k += 8;
                }
            EXPECT_EQ(k, c.Extra.size());
            EXPECT_EQ(get16(c.Extra, 2), k - 4);
        }
        at += 46 + nameLength + extraLength;
        records.push_back(c);
    }
    EXPECT_EQ(at, end.CentralOffset + end.CentralSize);
    return records;
}

// Checks the local header and data descriptor of an entry against its central record.
void checkLocal(std::string_view a, const CentralRecord& c) {
    SCOPED_TRACE("entry " + c.Name);
    std::size_t at = c.Offset;
    EXPECT_EQ(get32(a, at), 0x04034b50u);
    EXPECT_EQ(get16(a, at + 4), 20);
    EXPECT_EQ(get16(a, at + 6), c.Flags);
    EXPECT_EQ(get16(a, at + 8), c.Method);
    EXPECT_EQ(get16(a, at + 10), c.Time);
    EXPECT_EQ(get16(a, at + 12), c.Date);
    EXPECT_EQ(get32(a, at + 14), 0u); // CRC-32
    EXPECT_EQ(get32(a, at + 18), 0u); // compressed size
    EXPECT_EQ(get32(a, at + 22), 0u); // uncompressed size
    EXPECT_EQ(get16(a, at + 26), c.Name.size());
    EXPECT_EQ(get16(a, at + 28), c.Timestamp.size()); // extra field length: the timestamp
    EXPECT_EQ(a.substr(at + 30, c.Name.size()), c.Name);
    EXPECT_EQ(a.substr(at + 30 + c.Name.size(), c.Timestamp.size()), c.Timestamp);
    if (c.Method == 0) { // a folder: nothing follows its header, and its values are all zero
        EXPECT_EQ(c.Flags & 0x0008, 0);
        EXPECT_EQ(c.Crc, 0u);
        EXPECT_EQ(c.Compressed, 0u);
        EXPECT_EQ(c.Size, 0u);
        return;
    }
    std::size_t d = at + 30 + c.Name.size() + c.Timestamp.size() + c.Compressed;
    EXPECT_EQ(get32(a, d), 0x08074b50u);
    EXPECT_EQ(get32(a, d + 4), c.Crc);
    bool isZip64 = c.Size >= 0xffffffff || c.Compressed >= 0xffffffff;
    if (isZip64) {
        EXPECT_EQ(get64(a, d + 8), c.Compressed);
        EXPECT_EQ(get64(a, d + 16), c.Size);
    } else {
        EXPECT_EQ(get32(a, d + 8), c.Compressed);
        EXPECT_EQ(get32(a, d + 12), c.Size);
    }
}

// Runs Python's zipfile and Info-ZIP's unzip over the archive; returns the reader's lines.
std::string readBack(const std::string& archive, bool withUnzip = true) {
    TempDir dir;
    fs::path zip = dir.file("a.zip", archive);
    fs::path reader = dir.file("reader.py", kReader);
    Outcome py = run(python() + " -m zipfile -t " + zip.string());
    EXPECT_EQ(py.Status, 0) << py.Output;
    if (withUnzip) {
        Outcome uz = run("unzip -tq " + zip.string());
        EXPECT_EQ(uz.Status, 0) << uz.Output;
    }
    Outcome listed = run(python() + " " + reader.string() + " " + zip.string());
    EXPECT_EQ(listed.Status, 0) << listed.Output;
    return listed.Output;
}

//------------------------------------------------------------------ tests

TEST(ZipWriter, EmptyArchiveIsTheEndRecordAlone) {
    std::string a = makeArchive({});
    EXPECT_EQ(a, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    TempDir dir;
    Outcome r =
        run(python() +
            " -c 'import sys, zipfile; print(len(zipfile.ZipFile(sys.argv[1]).namelist()))' " +
            dir.file("e.zip", a).string());
    EXPECT_EQ(r.Status, 0) << r.Output;
    EXPECT_EQ(r.Output, "0\n");
}

TEST(ZipWriter, RealReadersGetEveryEntryBack) {
    std::vector<Entry> entries = {
        {"empty.txt", ""},
        {"a.txt", "hello"},
        {"sub/deeper/notes.txt", textBytes(200000)},
        {"noise.bin", randomBytes(300000, 7)},       // does not compress
        {"B.txt", "upper case after lower is fine"}, // order is the caller's
    };
    // Uneven pieces, so entries span many write() calls and output pieces.
    std::string a = makeArchive(entries, 9973);
    std::string want;
    for (const Entry& e : entries)
        want += readerLine(e.Name, 0x0008, e.Data);
    EXPECT_EQ(readBack(a), want);
}

TEST(ZipWriter, RecordsHoldTheWriterValues) {
    // 2021-03-04 05:06:07 UTC, 2000-02-29 23:59:58 UTC, and a writer's default: the epoch.
    std::vector<Entry> entries = {{"a.txt", "hello", {1614834367, 0100644}},
                                  {"sub/b.txt", textBytes(70000), {951868798, 0100750}},
                                  {"c", ""}};
    struct Want {
        std::uint16_t Time, Date;
        std::uint32_t Attributes;
    } const wants[] = {
        {(5 << 11) | (6 << 5) | 3, (41 << 9) | (3 << 5) | 4, 0x81a40000},
        {(23 << 11) | (59 << 5) | 29, (20 << 9) | (2 << 5) | 29, 0x81e80000},
        {0, (1 << 5) | 1, 0x81a40000}, // before 1980: the first MS-DOS day
    };
    ScopedTimeZone utc("UTC0");
    std::string a = makeArchive(entries);
    EndRecord end = parseEnd(a);
    EXPECT_FALSE(end.IsZip64);
    ASSERT_EQ(end.Entries, entries.size());
    std::vector<CentralRecord> central = parseCentral(a, end);
    std::uint64_t expectOffset = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const CentralRecord& c = central[i];
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(c.Name, entries[i].Name);
        EXPECT_EQ(c.MadeBy, 0x0314); // 2.0 on Unix
        EXPECT_EQ(c.Needed, 20);
        EXPECT_EQ(c.Flags, 0x0008);
        EXPECT_EQ(c.Method, 8);
        EXPECT_EQ(c.Time, wants[i].Time);
        EXPECT_EQ(c.Date, wants[i].Date);
        EXPECT_EQ(c.Attributes, wants[i].Attributes);
        EXPECT_EQ(c.Timestamp, timestampField(entries[i].Info.Modified));
        EXPECT_EQ(c.Crc, crcOf(entries[i].Data));
        EXPECT_EQ(c.Size, entries[i].Data.size());
        EXPECT_TRUE(c.Extra.empty());
        // Entries lie back to back: header with its 9-byte timestamp, data, 16-byte descriptor.
        EXPECT_EQ(c.Offset, expectOffset);
        expectOffset += 30 + c.Name.size() + 9 + c.Compressed + 16;
        checkLocal(a, c);
    }
    EXPECT_EQ(end.CentralOffset, expectOffset);
}

TEST(ZipWriter, DosTimeIsLocalToTwoSecondsAndClampedToItsRange) {
    struct Case {
        const char* Tz;
        std::int64_t T;
        int Year, Month, Day, Hour, Minute, Second; // the fields as written
    } const cases[] = {
        {"UTC0", 1614834367, 2021, 3, 4, 5, 6, 6}, // odd seconds round down
        {"UTC0", 1614834366, 2021, 3, 4, 5, 6, 6},
        {"UTC0", 951868798, 2000, 2, 29, 23, 59, 58}, // leap day
        {"UTC0", 315532800, 1980, 1, 1, 0, 0, 0},     // the first time it holds
        {"UTC0", 315532799, 1980, 1, 1, 0, 0, 0},     // earlier: clamped
        {"UTC0", 0, 1980, 1, 1, 0, 0, 0},
        {"UTC0", -86400 * 365, 1980, 1, 1, 0, 0, 0},
        {"UTC0", 4354819199, 2107, 12, 31, 23, 59, 58}, // the last time it holds
        {"UTC0", 4354819200, 2107, 12, 31, 23, 59, 58}, // later: clamped
        {"UTC0", INT64_MAX, 2107, 12, 31, 23, 59, 58},
        {"<+02>-2", 1614834367, 2021, 3, 4, 7, 6, 6},      // local time, two hours east
        {"<-05>5", 315532800 + 3600, 1980, 1, 1, 0, 0, 0}, // local 1979: clamped
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Tz) + " " + std::to_string(c.T));
        ScopedTimeZone zone(c.Tz);
        auto [time, date] = ZipWriter::dosTimeDate(c.T);
        EXPECT_EQ(date >> 9, c.Year - 1980);
        EXPECT_EQ((date >> 5) & 15, c.Month);
        EXPECT_EQ(date & 31, c.Day);
        EXPECT_EQ(time >> 11, c.Hour);
        EXPECT_EQ((time >> 5) & 63, c.Minute);
        EXPECT_EQ((time & 31) * 2, c.Second);
    }
}

TEST(ZipWriter, ExternalAttributesCarryTypeAndPermissionBits) {
    struct Case {
        std::uint32_t Mode;
        bool Folder;
        std::uint32_t Want;
    } const cases[] = {
        {0100644, false, 0100644u << 16},
        {0100755, false, 0100755u << 16},
        {0100444, false, (0100444u << 16) | 0x01}, // no owner write: MS-DOS read-only
        {0104755, false, 0100755u << 16},          // set-user-ID does not travel
        {0120777, false, 0100777u << 16},          // a link is packed as the file it reads
        {0644, false, 0100644u << 16},             // the type comes from the entry
        {040755, true, (040755u << 16) | 0x10},    // MS-DOS folder bit
        {041777, true, (040777u << 16) | 0x10},    // sticky bit dropped
        {040555, true, (040555u << 16) | 0x11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << c.Mode << (c.Folder ? " folder" : ""));
        EXPECT_EQ(ZipWriter::externalAttributes(c.Mode, c.Folder), c.Want);
    }
}

TEST(ZipWriter, TimestampFieldOnlyForTimesItCanHold) {
    struct Case {
        std::int64_t T;
        bool Present;
    } const cases[] = {{0, true},           {1614834367, true},  {-1, true},
                       {INT32_MAX, true},   {INT32_MIN, true},   {2147483648, false},
                       {4354819199, false}, {-2147483649, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.T);
        std::string a = makeArchive({{"f", "x", {c.T, 0100644}}});
        std::vector<CentralRecord> central = parseCentral(a, parseEnd(a));
        ASSERT_EQ(central.size(), 1u);
        EXPECT_EQ(central[0].Timestamp, c.Present ? timestampField(c.T) : "");
        checkLocal(a, central[0]);
    }
}

TEST(ZipWriter, FolderEntriesAreStoredWithoutData) {
    std::vector<Entry> entries = {{"a.txt", "hello", {1614834367, 0100600}},
                                  {"empty/", "", {951868798, 040700}},
                                  {"caf\xc3\xa9/", "", {951868798, 040755}},
                                  {"b.txt", "bye", {951868798, 0100644}}};
    std::string a = makeArchive(entries);
    std::vector<CentralRecord> central = parseCentral(a, parseEnd(a));
    ASSERT_EQ(central.size(), 4u);
    EXPECT_EQ(central[1].Flags, 0);
    EXPECT_EQ(central[2].Flags, 0x0800);
    for (const CentralRecord& c : central) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(c.Method, c.Name.ends_with('/') ? 0 : 8);
        checkLocal(a, c);
    }
    EXPECT_EQ(central[1].Attributes, (040700u << 16) | 0x10);
    // A folder's header is followed directly by the next entry.
    EXPECT_EQ(central[2].Offset, central[1].Offset + 30 + 6 + 9);
    EXPECT_EQ(central[3].Offset, central[2].Offset + 30 + 6 + 9);
    EXPECT_EQ(readBack(a), readerLine("a.txt", 0x0008, "hello") + readerLine("empty/", 0, "") +
                               readerLine("caf\xc3\xa9/", 0x0800, "") +
                               readerLine("b.txt", 0x0008, "bye"));
}

TEST(ZipWriter, UnzipRestoresNamesTimesModesAndEmptyFolders) {
    std::vector<Entry> entries = {{"caf\xc3\xa9 \xe6\x97\xa5.txt", "hello", {1614834367, 0100750}},
                                  {"sub/ro.txt", "ro", {951868798, 0100444}},
                                  {"sub/empty/", "", {951868798, 040700}}};
    TempDir dir;
    fs::path zip = dir.file("t.zip", makeArchive(entries));
    fs::path out = zip.parent_path() / "out";
    // Info-ZIP's unzip writes a flagged name as it is under a UTF-8 locale (under "C" it
    // would spell each character out as #Uxxxx).
    Outcome uz = run("LC_ALL=C.UTF-8 unzip -q " + zip.string() + " -d " + out.string());
    ASSERT_EQ(uz.Status, 0) << uz.Output;
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.Name);
        fs::path p = out / e.Name;
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, e.Info.Modified);
        EXPECT_EQ(st.st_mode & 0777, e.Info.Mode & 0777);
        EXPECT_EQ(S_ISDIR(st.st_mode), e.Name.ends_with('/'));
        if (!e.Name.ends_with('/')) {
            std::ifstream in(p, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), e.Data);
        }
    }
    fs::permissions(out / "sub" / "empty", fs::perms::owner_all, fs::perm_options::add);
}

TEST(ZipWriter, CompressesAtLevelFiveAsRawDeflate) {
    std::string data = textBytes(100000);
    std::string a = makeArchive({{"t.txt", data}});
    std::vector<CentralRecord> central = parseCentral(a, parseEnd(a));
    ASSERT_EQ(central.size(), 1u);
    // The same bytes through zlib at level 5, raw: identical stream.
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, 5, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string want(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(want.data());
    z.avail_out = static_cast<uInt>(want.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    want.resize(z.total_out);
    deflateEnd(&z);
    EXPECT_EQ(a.substr(30 + 5 + 9, central[0].Compressed), want); // after name and timestamp
}

TEST(ZipWriter, FlagsUtf8NamesByTheirCharacters) {
    struct Case {
        std::string_view Name;
        bool Want;
    } const cases[] = {
        {"plain-ASCII_name.txt", false},
        {"a}b", false},            // 0x7D is the last character that needs no flag
        {"a~b", true},             // 0x7E
        {"a\\b", true},            // backslash
        {"tab\there", true},       // control character
        {"caf\xc3\xa9.txt", true}, // é
        {"\xe6\x97\xa5\xe6\x9c\xac", true},
        {"\xf0\x9f\x93\x81", true},  // a four-byte character
        {"\xff.txt", false},         // not UTF-8 at all
        {"caf\xe9.txt", false},      // Latin-1
        {"\xc0\xaf", false},         // overlong "/"
        {"\xed\xa0\x80", false},     // surrogate
        {"\xf4\x90\x80\x80", false}, // above U+10FFFF
        {"\xc3", false},             // cut short
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.Name)));
        EXPECT_EQ(ZipWriter::needsUtf8Flag(c.Name), c.Want);
    }
}

TEST(ZipWriter, Utf8FlagReachesBothHeadersAndReaders) {
    std::vector<Entry> entries = {{"caf\xc3\xa9.txt", "x"}, {"plain.txt", "y"}};
    std::string a = makeArchive(entries);
    std::vector<CentralRecord> central = parseCentral(a, parseEnd(a));
    ASSERT_EQ(central.size(), 2u);
    EXPECT_EQ(central[0].Flags, 0x0808);
    EXPECT_EQ(central[1].Flags, 0x0008);
    checkLocal(a, central[0]);
    checkLocal(a, central[1]);
    EXPECT_EQ(readBack(a, false),
              readerLine(entries[0].Name, 0x0808, "x") + readerLine("plain.txt", 0x0008, "y"));
}

TEST(ZipWriter, HandsOutputOverInBoundedPieces) {
    // One large write must not come out as one large piece: memory stays bounded.
    std::string data = randomBytes(1 << 20, 3);
    std::size_t largest = 0, total = 0;
    ZipWriter zip([&](std::string_view b) {
        largest = std::max(largest, b.size());
        total += b.size();
    });
    zip.beginEntry("r.bin");
    zip.write(data);
    zip.finish();
    EXPECT_GT(total, data.size());
    EXPECT_LE(largest, 64u * 1024);
}

TEST(ZipWriter, FinishingInStepsGivesTheSameArchiveInBoundedPieces) {
    // Enough entries for a central directory of many pieces, and for the ZIP64 end records.
    std::vector<Entry> entries;
    for (int i = 0; i < 70000; ++i)
        entries.push_back({std::to_string(i) + ".f", i % 1000 == 0 ? textBytes(5000) : ""});
    std::string whole = makeArchive(entries);
    struct Case {
        std::size_t Piece;
        bool Zip64;
    };
    for (const Case& c : {Case{4096, true}, Case{1, false}, Case{65536, true}}) {
        SCOPED_TRACE(c.Piece);
        std::size_t count = c.Zip64 ? entries.size() : 300;
        std::string out;
        std::size_t steps = 0, largest = 0;
        ZipWriter zip([&](std::string_view b) { out.append(b); });
        for (std::size_t i = 0; i < count; ++i) {
            zip.beginEntry(entries[i].Name);
            zip.write(entries[i].Data);
        }
        // The first step also ends the last entry: an empty stream and its descriptor.
        std::size_t before = out.size() + 2 + 16;
        for (bool done = false; !done; ++steps) {
            std::size_t at = steps == 0 ? before : out.size();
            done = zip.finishStep(c.Piece);
            if (!done)
                largest = std::max(largest, out.size() - at);
        }
        EXPECT_THROW(zip.beginEntry("late"), std::logic_error);
        EXPECT_THROW(zip.finishStep(c.Piece), std::logic_error);
        EXPECT_EQ(largest, c.Piece);
        std::size_t central = get32(out, out.size() - 22 + 12);
        if (c.Zip64) {
            EXPECT_EQ(central, 0xffffffffu);
            EXPECT_TRUE(out == whole) << "the archive differs from one finished at once";
            central = get64(out, out.size() - 22 - 20 - 56 + 40);
        }
        EXPECT_EQ(steps, (central + c.Piece - 1) / c.Piece + 1);
        EXPECT_EQ(out.size() - before, central + (c.Zip64 ? 22 + 20 + 56 : 22));
    }
}

TEST(ZipWriter, RefusesMisuse) {
    ZipWriter zip([](std::string_view) {});
    EXPECT_THROW(zip.write("x"), std::logic_error);
    EXPECT_THROW(zip.beginEntry(std::string(70000, 'n')), std::runtime_error);
    zip.addFolder("f/");
    EXPECT_THROW(zip.write("x"), std::logic_error); // a folder holds no bytes
    zip.finish();
    EXPECT_THROW(zip.addFolder("late/"), std::logic_error);
    EXPECT_THROW(zip.beginEntry("late"), std::logic_error);
}

TEST(ZipWriter, EntriesOfBlocksCompressedApartReadBack) {
    // A large file in blocks primed with their history, a small one as one block, and an
    // empty one, between entries written byte by byte: readers see every entry whole.
    std::string big = textBytes(700000);
    std::string out;
    ZipWriter zip([&](std::string_view b) { out.append(b); });
    zip.beginEntry("big.txt");
    for (std::size_t at = 0; at < big.size(); at += 100000)
        zip.writeDeflated(deflateBlock(std::string_view(big).substr(at, 100000),
                                       std::string_view(big).substr(0, at),
                                       at + 100000 >= big.size(), 5));
    zip.beginEntry("bytes.txt");
    zip.write("written as bytes");
    zip.beginEntry("small.txt");
    zip.writeDeflated(deflateBlock("one block", "", true, 5));
    zip.beginEntry("empty.txt");
    zip.writeDeflated(deflateBlock("", "", true, 5));
    zip.finish();
    std::string want =
        readerLine("big.txt", 0x0008, big) + readerLine("bytes.txt", 0x0008, "written as bytes") +
        readerLine("small.txt", 0x0008, "one block") + readerLine("empty.txt", 0x0008, "");
    EXPECT_EQ(readBack(out), want);
}

TEST(ZipWriter, RefusesBlocksMixedWithBytesOrWithoutTheirEnd) {
    ZipWriter zip([](std::string_view) {});
    EXPECT_THROW(zip.writeDeflated(deflateBlock("x", "", true, 5)), std::logic_error);
    zip.beginEntry("a");
    zip.write("x");
    EXPECT_THROW(zip.writeDeflated(deflateBlock("x", "", true, 5)), std::logic_error);
    zip.beginEntry("b");
    zip.writeDeflated(deflateBlock("x", "", false, 5));
    EXPECT_THROW(zip.write("x"), std::logic_error);
    // The entry has not had its last block, so it cannot end.
    EXPECT_THROW(zip.beginEntry("c"), std::logic_error);

    ZipWriter done([](std::string_view) {});
    done.beginEntry("a");
    done.writeDeflated(deflateBlock("x", "", true, 5));
    EXPECT_THROW(done.writeDeflated(deflateBlock("y", "", true, 5)), std::logic_error);
}

// GCC12: string-bugs
TARNU_GCC12_STRING_BUGS_BEGIN
TEST(ZipWriter, Zip64EndRecordsFromEntryCountOn65535) {
    struct Case {
        std::size_t Entries;
        bool IsZip64;
    } const cases[] = {{65534, false}, {65535, true}, {65536, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Entries);
        std::string a;
        ZipWriter zip([&](std::string_view b) { a.append(b); });
        for (std::size_t i = 0; i < c.Entries; ++i)
            zip.beginEntry("f" + std::to_string(i));
        zip.finish();
        EndRecord end = parseEnd(a);
        EXPECT_EQ(end.IsZip64, c.IsZip64);
        EXPECT_EQ(end.Entries, c.Entries);
        std::vector<CentralRecord> central = parseCentral(a, end);
        ASSERT_EQ(central.size(), c.Entries);
        checkLocal(a, central.back());
        EXPECT_EQ(central.back().Name, "f" + std::to_string(c.Entries - 1));
        if (c.Entries == 65536) {
            TempDir dir;
            fs::path zipFile = dir.file("many.zip", a);
            Outcome uz = run("unzip -tq " + zipFile.string());
            EXPECT_EQ(uz.Status, 0) << uz.Output;
            Outcome py = run(python() +
                             " -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                             "print(len(z.namelist()), z.namelist()[-1])' " +
                             zipFile.string());
            EXPECT_EQ(py.Output, "65536 f65535\n");
        }
    }
}
TARNU_GCC12_STRING_BUGS_END

// Opt-in (TARNU_LARGE_TESTS=1): an entry of more than 4 GiB, stored (level 0) so that the
// archive really grows past 4 GiB, followed by an entry whose header lies beyond 4 GiB.
TEST(ZipWriter, Zip64ForAnEntryOf4GiBAndAnOffsetBeyond) {
    if (!std::getenv("TARNU_LARGE_TESTS"))
        GTEST_SKIP() << "set TARNU_LARGE_TESTS=1 to write an archive of more than 4 GiB";
    TempDir dir;
    fs::path zipFile = dir.file("big.zip", "");
    FILE* f = std::fopen(zipFile.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::uint64_t bigSize = (std::uint64_t{1} << 32) + 12345;
    std::uint32_t crc = crcOf("");
    {
        ZipWriter zip([&](std::string_view b) { std::fwrite(b.data(), 1, b.size(), f); }, 0);
        std::string piece = randomBytes(1 << 20, 5);
        zip.beginEntry("big.bin");
        for (std::uint64_t left = bigSize; left > 0;) {
            std::size_t n = std::min<std::uint64_t>(left, piece.size());
            zip.write(std::string_view(piece).substr(0, n));
            crc = static_cast<std::uint32_t>(
                crc32_z(crc, reinterpret_cast<const Bytef*>(piece.data()), n));
            left -= n;
        }
        zip.beginEntry("after.txt");
        zip.write("after");
        zip.finish();
    }
    ASSERT_EQ(std::fclose(f), 0);

    std::size_t length = fs::file_size(zipFile);
    int fd = open(zipFile.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    void* map = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    ASSERT_NE(map, MAP_FAILED);
    std::string_view a(static_cast<const char*>(map), length);
    EndRecord end = parseEnd(a);
    EXPECT_TRUE(end.IsZip64); // the central directory starts beyond 4 GiB
    std::vector<CentralRecord> central = parseCentral(a, end);
    ASSERT_EQ(central.size(), 2u);
    EXPECT_EQ(central[0].Size, bigSize);
    EXPECT_EQ(central[0].Crc, crc);
    EXPECT_EQ(central[0].Needed, 45);
    EXPECT_EQ(central[0].Extra.size(), 4u + 16u); // both sizes; its offset fits
    EXPECT_EQ(central[1].Needed, 45);
    EXPECT_EQ(central[1].Extra.size(), 4u + 8u); // its offset alone
    EXPECT_GT(central[1].Offset, 0xffffffffu);
    for (const CentralRecord& c : central)
        checkLocal(a, c);
    munmap(map, length);

    Outcome uz = run("unzip -tq " + zipFile.string());
    EXPECT_EQ(uz.Status, 0) << uz.Output;
    Outcome py = run(python() + " -m zipfile -t " + zipFile.string());
    EXPECT_EQ(py.Status, 0) << py.Output;
}

} // namespace
} // namespace tarnu
