// The ZIP writer, round trip: whatever names and bytes it is given, in whatever pieces, the
// archive reads back with a reader written here from the format's description: every local
// header, raw DEFLATE stream (inflated with zlib), data descriptor, central directory record
// and the end record hold what they should, and each entry inflates to its bytes.
#include "check.hpp"
#include "lib/utf8.hpp"
#include "lib/zip_writer.hpp"

#include <fuzzer/FuzzedDataProvider.h>
#include <zlib.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace tarnu;
using fuzz::shown;

namespace {

struct Entry {
    std::string name, content;
};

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
    std::uint64_t take(int n) {
        FUZZ_CHECK(pos_ + static_cast<std::size_t>(n) <= bytes_.size(), "archive ends inside a record");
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
    FUZZ_CHECK(inflateInit2(&z, -MAX_WBITS) == Z_OK, "inflateInit2");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(archive.data() + at));
    z.avail_in = static_cast<uInt>(archive.size() - at);
    std::string out;
    char buf[16384];
    int rc;
    do {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        FUZZ_CHECK(rc == Z_OK || rc == Z_STREAM_END, "inflate failed: " + std::to_string(rc));
        out.append(buf, sizeof buf - z.avail_out);
    } while (rc != Z_STREAM_END);
    std::size_t used = archive.size() - at - z.avail_in;
    inflateEnd(&z);
    return {std::move(out), used};
}

std::uint32_t expectedFlags(std::string_view name) {
    bool utf8 = false;
    if (tarnu::isValidUtf8(name))
        for (unsigned char c : name)
            utf8 = utf8 || c < 0x20 || c > 0x7D || c == 0x5C;
    return 0x0008u | (utf8 ? 0x0800u : 0u);
}

void checkArchive(std::string_view archive, const std::vector<Entry>& entries) {
    std::string about = std::to_string(entries.size()) + " entries, " +
                        std::to_string(archive.size()) + " bytes";
    if (entries.empty())
        FUZZ_CHECK(archive.size() == 22, about);

    std::vector<std::size_t> offsets;
    std::vector<std::uint32_t> crcs, compressed;
    Cursor c(archive, 0);
    for (const Entry& e : entries) {
        std::string what = about + ", entry " + shown(e.name);
        offsets.push_back(c.pos());
        FUZZ_CHECK(c.u32() == 0x04034b50, what + ": local header signature");
        FUZZ_CHECK(c.u16() == 20, what + ": version needed");
        FUZZ_CHECK(c.u16() == expectedFlags(e.name), what + ": flags");
        FUZZ_CHECK(c.u16() == 8, what + ": method");
        FUZZ_CHECK(c.u16() == 0 && c.u16() == 0, what + ": time and date");
        FUZZ_CHECK(c.u32() == 0 && c.u32() == 0 && c.u32() == 0, what + ": sizes before the data");
        std::uint32_t nameLength = c.u16();
        FUZZ_CHECK(c.u16() == 0, what + ": extra field");
        FUZZ_CHECK(c.text(nameLength) == e.name, what + ": name");
        auto [content, used] = inflateAt(archive, c.pos());
        FUZZ_CHECK(content == e.content, what + ": content " + shown(content.substr(0, 64)));
        c.skip(used);
        std::uint32_t crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(e.content.data()), static_cast<uInt>(e.content.size())));
        FUZZ_CHECK(c.u32() == 0x08074b50, what + ": descriptor signature");
        FUZZ_CHECK(c.u32() == crc, what + ": descriptor CRC");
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
        FUZZ_CHECK(c.u16() == 20, what + ": version made by");
        FUZZ_CHECK(c.u16() == 20, what + ": version needed");
        FUZZ_CHECK(c.u16() == expectedFlags(e.name), what + ": flags");
        FUZZ_CHECK(c.u16() == 8, what + ": method");
        FUZZ_CHECK(c.u16() == 0 && c.u16() == 0, what + ": time and date");
        FUZZ_CHECK(c.u32() == crcs[i], what + ": CRC");
        FUZZ_CHECK(c.u32() == compressed[i], what + ": compressed size");
        FUZZ_CHECK(c.u32() == e.content.size(), what + ": size");
        std::uint32_t nameLength = c.u16();
        FUZZ_CHECK(c.u16() == 0 && c.u16() == 0, what + ": extra and comment");
        FUZZ_CHECK(c.u16() == 0 && c.u16() == 0 && c.u32() == 0, what + ": disk and attributes");
        FUZZ_CHECK(c.u32() == offsets[i], what + ": local header offset");
        FUZZ_CHECK(c.text(nameLength) == e.name, what + ": name");
    }
    std::size_t centralSize = c.pos() - centralStart;
    FUZZ_CHECK(c.u32() == 0x06054b50, about + ": end record signature");
    FUZZ_CHECK(c.u16() == 0 && c.u16() == 0, about + ": disk numbers");
    FUZZ_CHECK(c.u16() == entries.size() && c.u16() == entries.size(), about + ": entry counts");
    FUZZ_CHECK(c.u32() == centralSize, about + ": central directory size");
    FUZZ_CHECK(c.u32() == centralStart, about + ": central directory offset");
    FUZZ_CHECK(c.u16() == 0, about + ": comment length");
    FUZZ_CHECK(c.pos() == archive.size(), about + ": bytes after the end record");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    std::string archive;
    std::size_t sinkCalls = 0;
    ZipWriter zip([&](std::string_view bytes) {
        FUZZ_CHECK(!bytes.empty(), "the sink was handed nothing");
        archive.append(bytes);
        ++sinkCalls;
    }, 5);

    bool refused = false;
    try {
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
        switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0: e.content = in.ConsumeRandomLengthString(4096); break;
        case 1: e.content = std::string(in.ConsumeIntegralInRange<std::size_t>(0, 200000),
                                         static_cast<char>(in.ConsumeIntegral<char>()));
                break;
        case 2: { // incompressible bytes, more than one output buffer's worth
            std::uint32_t x = in.ConsumeIntegral<std::uint32_t>() | 1;
            e.content.resize(in.ConsumeIntegralInRange<std::size_t>(0, 70000));
            for (char& b : e.content) {
                x ^= x << 13, x ^= x >> 17, x ^= x << 5;
                b = static_cast<char>(x);
            }
            break;
        }
        default: break; // empty
        }
        zip.beginEntry(e.name);
        std::string_view rest = e.content;
        while (!rest.empty()) {
            std::size_t n = std::min(rest.size(), in.ConsumeIntegralInRange<std::size_t>(0, 9000));
            zip.write(rest.substr(0, n));
            rest.remove_prefix(n);
            if (n == 0)
                zip.write(""); // an empty write changes nothing
            if (in.remaining_bytes() == 0 && !rest.empty()) {
                zip.write(rest);
                break;
            }
        }
        entries.push_back(std::move(e));
    }
    zip.finish();
    FUZZ_CHECK(zip.written() == archive.size(), "written() disagrees with the sink");
    FUZZ_CHECK(zip.entries() == entries.size(), "entries() disagrees");
    checkArchive(archive, entries);
    return 0;
}
