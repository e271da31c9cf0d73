// The ZIP writer, round trip: whatever names, bytes, times and modes it is given, in whatever
// pieces, files and folders mixed, the archive reads back with a reader written here from the
// format's description: every local header, raw DEFLATE stream (inflated with zlib), data
// descriptor, central directory record and the end record hold what they should, each entry
// inflates to its bytes, its MS-DOS time (UTC here) is its time to two seconds within the
// format's range, its extended timestamp is its time, and its attributes carry its mode.
#include "lib/zip_writer.hpp"
#include "check.hpp"
#include "lib/utf8.hpp"

#include <fuzzer/FuzzedDataProvider.h>
#include <zlib.h>

#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tarnu;
using fuzz::shown;

namespace {

// One entry as given to the writer and as the reader expects it back; a folder's name already ends
// in "/" and its content stays empty.
struct Entry {
    std::string name, content;
    ZipEntryInfo info;
    bool folder = false;
};

// The first and last times MS-DOS fields hold (UTC): 1980-01-01 00:00:00, 2107-12-31 23:59:58.
constexpr std::int64_t kDosFirst = 315532800;
// Both limits are even, so clamping in expectedDos and rounding down to two seconds agree at the
// edges.
constexpr std::int64_t kDosLast = 4354819198;

// The Unix time the MS-DOS time and date fields stand for, read as UTC; -1 when a field is
// out of its range.
std::int64_t dosToUnix(std::uint32_t time, std::uint32_t date) {
    // The DOS layout packs the date as years since 1980 in bits 9-15, month 5-8, day 0-4, and the
    // time as hour 11-15, minute 5-10, seconds/2 0-4; date 0x0021 gives 1980, month 1 (tm_mon 0),
    // day 1.
    std::tm t{};
    t.tm_year = static_cast<int>(date >> 9) + 80;
    t.tm_mon = static_cast<int>((date >> 5) & 15) - 1;
    t.tm_mday = static_cast<int>(date & 31);
    t.tm_hour = static_cast<int>(time >> 11);
    t.tm_min = static_cast<int>((time >> 5) & 63);
    t.tm_sec = static_cast<int>(time & 31) * 2;
    // The 5-bit seconds field can read up to 62, hence the bound of 58; a day is only checked to
    // lie within 1..31.
    if (t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 || t.tm_hour > 23 || t.tm_min > 59 ||
        t.tm_sec > 58)
        return -1;
    // timegm reads the fields as UTC, whatever TZ says.
    return static_cast<std::int64_t>(timegm(&t));
}

// What the fields must say for time `t`: t to the even second below, clamped to the range.
std::int64_t expectedDos(std::int64_t t) {
    // Negative and small times are clamped before the modulo, so t % 2 only ever sees positive t;
    // 1000000001 becomes 1000000000.
    if (t <= kDosFirst)
        return kDosFirst;
    if (t >= kDosLast)
        return kDosLast;
    return t - t % 2;
}

// The extra field expected for time t: header, 5-byte body, one flag byte, then t as four
// little-endian bytes. Outside 32-bit signed range nothing is expected, so the extra length must
// be zero; t = -1 gives ff ff ff ff.
std::string expectedTimestamp(std::int64_t t) {
    if (t < INT32_MIN || t > INT32_MAX)
        return {};
    std::string f("UT\x05\x00\x01", 5);
    for (int i = 0; i < 4; ++i)
        f.push_back(static_cast<char>((static_cast<std::uint32_t>(t) >> (8 * i)) & 0xff));
    return f;
}

// High 16 bits hold the Unix type (directory or regular file) and the permission bits, with every
// bit above 0777 dropped; the low byte holds the MS-DOS directory bit and read-only when the owner
// may not write. File mode 0644 gives 0x81A40000; folder mode 0555 gives 0x416D0011.
std::uint32_t expectedAttributes(const Entry& e) {
    std::uint32_t mode = (e.folder ? 0040000u : 0100000u) | (e.info.Mode & 0777);
    return mode << 16 | (e.folder ? 0x10u : 0u) | ((e.info.Mode & 0200) ? 0u : 1u);
}

// Reads little-endian integers and byte runs forward from a position; any read past the end fails
// the run rather than reading out of bounds.
class Cursor {
public:
    Cursor(std::string_view bytes, std::size_t pos) : bytes_(bytes), pos_(pos) {}
    std::uint32_t u16() { return static_cast<std::uint32_t>(take(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(take(4)); }
    std::string_view text(std::size_t n) {
        FUZZ_CHECK(pos_ + n <= bytes_.size(), "archive ends inside a record");
        std::string_view out = bytes_.substr(pos_, n);
        pos_ += n;
        return out;
    }
    std::size_t pos() const { return pos_; }
    void skip(std::size_t n) { text(n); }

private:
    // Builds the value from the highest byte down, so bytes 50 4b 03 04 give 0x04034b50.
    std::uint64_t take(int n) {
        FUZZ_CHECK(pos_ + static_cast<std::size_t>(n) <= bytes_.size(),
                   "archive ends inside a record");
        std::uint64_t v = 0;
        for (int i = n - 1; i >= 0; --i)
            v = (v << 8) | static_cast<unsigned char>(bytes_[pos_ + static_cast<std::size_t>(i)]);
        pos_ += static_cast<std::size_t>(n);
        return v;
    }
    std::string_view bytes_;
    std::size_t pos_;
};

// Inflates the raw DEFLATE stream that starts at `at`; returns the bytes and the length of the
// compressed stream.
std::pair<std::string, std::size_t> inflateAt(std::string_view archive, std::size_t at) {
    z_stream z{};
    // Negative window bits mean a raw stream with no zlib header or trailer, as ZIP stores it.
    FUZZ_CHECK(inflateInit2(&z, -MAX_WBITS) == Z_OK, "inflateInit2");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(archive.data() + at));
    // All of the rest of the archive is offered; inflate stops at the stream's own end, and what
    // follows is left unread.
    z.avail_in = static_cast<uInt>(archive.size() - at);
    std::string out;
    char buf[16384];
    int rc;
    do {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        // A truncated stream makes inflate return Z_BUF_ERROR, which fails here instead of looping
        // forever.
        FUZZ_CHECK(rc == Z_OK || rc == Z_STREAM_END, "inflate failed: " + std::to_string(rc));
        out.append(buf, sizeof buf - z.avail_out);
    } while (rc != Z_STREAM_END);
    // Bytes consumed by the stream; the caller skips exactly these to reach the data descriptor.
    std::size_t used = archive.size() - at - z.avail_in;
    inflateEnd(&z);
    return {std::move(out), used};
}

// Bit 3 says that CRC and sizes follow the data in a descriptor, expected for files only. Bit 11
// (UTF-8) is expected only for a valid UTF-8 name holding a byte below 0x20, above 0x7D or a
// backslash: "a.txt" gets none, "é" gets it, invalid UTF-8 gets none.
std::uint32_t expectedFlags(const Entry& e) {
    bool utf8 = false;
    if (tarnu::isValidUtf8(e.name))
        for (unsigned char c : e.name)
            utf8 = utf8 || c < 0x20 || c > 0x7D || c == 0x5C;
    return (e.folder ? 0u : 0x0008u) | (utf8 ? 0x0800u : 0u);
}

// Walks the archive once in order: local records, then the central directory, then the end record.
// Offsets, CRCs, compressed sizes and DOS fields are kept from the first pass to compare with the
// central records.
void checkArchive(std::string_view archive, const std::vector<Entry>& entries) {
    std::string about =
        std::to_string(entries.size()) + " entries, " + std::to_string(archive.size()) + " bytes";
    // With no entries the archive is the bare 22-byte end record.
    if (entries.empty())
        FUZZ_CHECK(archive.size() == 22, about);

    std::vector<std::size_t> offsets;
    std::vector<std::uint32_t> crcs, compressed, times, dates;
    Cursor c(archive, 0);
    for (const Entry& e : entries) {
        std::string what =
            about + ", entry " + shown(e.name) + " of time " + std::to_string(e.info.Modified);
        offsets.push_back(c.pos());
        FUZZ_CHECK(c.u32() == 0x04034b50, what + ": local header signature");
        FUZZ_CHECK(c.u16() == 20, what + ": version needed");
        FUZZ_CHECK(c.u16() == expectedFlags(e), what + ": flags");
        FUZZ_CHECK(c.u16() == (e.folder ? 0u : 8u), what + ": method");
        std::uint32_t time = c.u16(), date = c.u16();
        FUZZ_CHECK(dosToUnix(time, date) == expectedDos(e.info.Modified),
                   what + ": MS-DOS time " + std::to_string(dosToUnix(time, date)));
        times.push_back(time);
        dates.push_back(date);
        // CRC, compressed size and size are all zero in the local header, because the descriptor
        // carries them.
        FUZZ_CHECK(c.u32() == 0 && c.u32() == 0 && c.u32() == 0, what + ": sizes before the data");
        std::uint32_t nameLength = c.u16();
        std::uint32_t extraLength = c.u16();
        FUZZ_CHECK(c.text(nameLength) == e.name, what + ": name");
        // Compared byte for byte, so for a time outside 32-bit range the writer must leave out the
        // extra field.
        FUZZ_CHECK(c.text(extraLength) == expectedTimestamp(e.info.Modified), what + ": timestamp");
        // Folders carry no data and no descriptor; zeros are kept for their central records.
        if (e.folder) {
            crcs.push_back(0);
            compressed.push_back(0);
            continue;
        }
        auto [content, used] = inflateAt(archive, c.pos());
        FUZZ_CHECK(content == e.content, what + ": content " + shown(content.substr(0, 64)));
        // Moves the cursor past the stream, onto where the descriptor must start with no padding
        // between them.
        c.skip(used);
        std::uint32_t crc =
            static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.content.data()),
                                             static_cast<uInt>(e.content.size())));
        FUZZ_CHECK(c.u32() == 0x08074b50, what + ": descriptor signature");
        FUZZ_CHECK(c.u32() == crc, what + ": descriptor CRC");
        // The compressed size must equal what inflate consumed, which is what makes skipping by
        // `used` land on the next record.
        FUZZ_CHECK(c.u32() == used, what + ": descriptor compressed size");
        FUZZ_CHECK(c.u32() == e.content.size(), what + ": descriptor size");
        crcs.push_back(crc);
        compressed.push_back(static_cast<std::uint32_t>(used));
    }
    std::size_t centralStart = c.pos();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        std::string what = about + ", central record of " + shown(e.name);
        FUZZ_CHECK(c.u32() == 0x02014b50, what + ": signature");
        FUZZ_CHECK(c.u16() == 0x0314, what + ": version made by (2.0 on Unix)");
        FUZZ_CHECK(c.u16() == 20, what + ": version needed");
        FUZZ_CHECK(c.u16() == expectedFlags(e), what + ": flags");
        FUZZ_CHECK(c.u16() == (e.folder ? 0u : 8u), what + ": method");
        // The central fields must repeat the local ones bit for bit, not only describe the same
        // time.
        FUZZ_CHECK(c.u16() == times[i] && c.u16() == dates[i], what + ": time and date");
        FUZZ_CHECK(c.u32() == crcs[i], what + ": CRC");
        FUZZ_CHECK(c.u32() == compressed[i], what + ": compressed size");
        FUZZ_CHECK(c.u32() == e.content.size(), what + ": size");
        std::uint32_t nameLength = c.u16();
        std::uint32_t extraLength = c.u16();
        FUZZ_CHECK(c.u16() == 0, what + ": comment");
        FUZZ_CHECK(c.u16() == 0 && c.u16() == 0, what + ": disk and internal attributes");
        FUZZ_CHECK(c.u32() == expectedAttributes(e), what + ": external attributes");
        FUZZ_CHECK(c.u32() == offsets[i], what + ": local header offset");
        FUZZ_CHECK(c.text(nameLength) == e.name, what + ": name");
        FUZZ_CHECK(c.text(extraLength) == expectedTimestamp(e.info.Modified), what + ": timestamp");
    }
    std::size_t centralSize = c.pos() - centralStart;
    FUZZ_CHECK(c.u32() == 0x06054b50, about + ": end record signature");
    FUZZ_CHECK(c.u16() == 0 && c.u16() == 0, about + ": disk numbers");
    // Both 16-bit counts must equal the entry count, which is at most 6 here.
    FUZZ_CHECK(c.u16() == entries.size() && c.u16() == entries.size(), about + ": entry counts");
    FUZZ_CHECK(c.u32() == centralSize, about + ": central directory size");
    FUZZ_CHECK(c.u32() == centralStart, about + ": central directory offset");
    FUZZ_CHECK(c.u16() == 0, about + ": comment length");
    // Any byte after the 22-byte end record fails the run.
    FUZZ_CHECK(c.pos() == archive.size(), about + ": bytes after the end record");
}

} // namespace

// MS-DOS times are local times: the properties are stated in UTC.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Makes local time equal UTC in this process, so that a writer filling the DOS fields from
    // local time writes the UTC values that the checks expect.
    setenv("TZ", "UTC0", 1);
    tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    std::string archive;
    std::size_t sinkCalls = 0;
    // The sink appends every chunk to `archive`, which checkArchive then reads; an empty chunk
    // fails the run.
    ZipWriter zip(
        [&](std::string_view bytes) {
            FUZZ_CHECK(!bytes.empty(), "the sink was handed nothing");
            archive.append(bytes);
            ++sinkCalls;
        },
        5);

    bool refused = false;
    try {
        // Writing before any entry has begun must throw std::logic_error.
        zip.write("x");
    } catch (const std::logic_error&) {
        refused = true;
    }
    FUZZ_CHECK(refused, "a write before any entry was accepted");

    std::vector<Entry> entries;
    int count = in.ConsumeIntegralInRange(0, 6);
    for (int i = 0; i < count; ++i) {
        Entry e;
        e.name = in.ConsumeRandomLengthString(48);
        // Times across and beyond both ranges (MS-DOS and the 4-byte timestamp), any mode.
        switch (in.ConsumeIntegralInRange(0, 2)) {
        case 0:
            // Times a few seconds either side of both DOS limits.
            e.info.Modified = in.ConsumeIntegralInRange<std::int64_t>(kDosFirst - 4, kDosLast + 4);
            break;
        case 1:
            // Times a few seconds either side of the 32-bit timestamp limits.
            e.info.Modified =
                in.ConsumeIntegralInRange<std::int64_t>(INT32_MIN - 4LL, INT32_MAX + 4LL);
            break;
        default:
            e.info.Modified = in.ConsumeIntegral<std::int64_t>();
            break;
        }
        // Any 32-bit mode, so bits beyond 0777 must be masked off in the attributes.
        e.info.Mode = in.ConsumeIntegral<std::uint32_t>();
        // One draw in five (0 of 0..4) makes a folder; an empty name becomes "/".
        if (in.ConsumeIntegralInRange(0, 4) == 0) {
            e.folder = true;
            e.name += "/";
            zip.addFolder(e.name, e.info);
            entries.push_back(std::move(e));
            continue;
        }
        switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0:
            e.content = in.ConsumeRandomLengthString(4096);
            break;
        case 1:
            // A run of one byte repeated, up to 200000 long, which deflates to very little.
            e.content = std::string(in.ConsumeIntegralInRange<std::size_t>(0, 200000),
                                    static_cast<char>(in.ConsumeIntegral<char>()));
            break;
        case 2: { // incompressible bytes, more than one output buffer's worth
            // Xorshift32 never leaves a nonzero state, and `| 1` makes the seed nonzero; up to
            // 70000 bytes, more than one 16384-byte inflate buffer.
            std::uint32_t x = in.ConsumeIntegral<std::uint32_t>() | 1;
            e.content.resize(in.ConsumeIntegralInRange<std::size_t>(0, 70000));
            for (char& b : e.content) {
                x ^= x << 13, x ^= x >> 17, x ^= x << 5;
                b = static_cast<char>(x);
            }
            break;
        }
        default:
            break; // empty
        }
        zip.beginEntry(e.name, e.info);
        std::string_view rest = e.content;
        while (!rest.empty()) {
            // Pieces of 0 to 9000 bytes; a zero-length piece also sends an explicit empty write,
            // which must not reach the sink.
            std::size_t n = std::min(rest.size(), in.ConsumeIntegralInRange<std::size_t>(0, 9000));
            zip.write(rest.substr(0, n));
            rest.remove_prefix(n);
            if (n == 0)
                zip.write(""); // an empty write changes nothing
            // Once the fuzz input runs out every draw returns 0, so the loop would never progress;
            // the rest goes in one write.
            if (in.remaining_bytes() == 0 && !rest.empty()) {
                zip.write(rest);
                break;
            }
        }
        entries.push_back(std::move(e));
    }
    zip.finish();
    // The writer's byte count must match what the sink received, and its entry count what was
    // added.
    FUZZ_CHECK(zip.written() == archive.size(), "written() disagrees with the sink");
    FUZZ_CHECK(zip.entries() == entries.size(), "entries() disagrees");
    checkArchive(archive, entries);
    return 0;
}
