// HTTP dates and conditional requests: a date that parses formats back to the same instant;
// every instant from 1970 to 9999 written in any of the three accepted forms parses back to
// itself; preconditions follow the order of the date comparisons, and only GET and HEAD are
// ever answered "not modified".
#include "lib/http_date.hpp"
#include "check.hpp"
#include "fields.hpp"
#include "lib/conditional.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <ctime>
#include <string>

using namespace tarnu;
using fuzz::shown;

namespace {

// The exclusive upper end for instants: every range below stops at kYear10000 - 1 or lower, so
// each formatted year keeps four digits.
constexpr std::time_t kYear10000 = 253402300800; // 10000-01-01T00:00:00Z

// The three forms of one instant, written here with the C library.
std::string imf(std::time_t t) {
    // Builds the IMF-fixdate form from the broken-down UTC time. The day and month names come from
    // strftime in the C locale the program starts in.
    std::tm tm{};
    gmtime_r(&t, &tm);
    char day[8], month[8], buf[64];
    std::strftime(day, sizeof day, "%a", &tm);
    std::strftime(month, sizeof month, "%b", &tm);
    // The year always in four digits: strftime's %Y writes the year 40 as "40".
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", day, tm.tm_mday, month,
                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// The two-digit year (%y) loses the century, so checkInstant only expects this form to parse back
// for years 1970 to 2069.
std::string rfc850(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%A, %d-%b-%y %H:%M:%S GMT", &tm);
    return buf;
}

// %e pads a single-digit day with a space, as the asctime form requires, for example "Sun Nov  6
// 08:49:37 1994".
std::string asctimeForm(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tm);
    return buf;
}

// Any parsed text must format to the one canonical form, which must match the C library's
// rendering and parse back to the same second. This turns every accepted spelling into a round
// trip.
void checkAnyText(std::string_view text) {
    auto t = parseHttpDate(text);
    if (!t)
        return;
    std::string formatted = formatHttpDate(*t);
    std::string about =
        shown(text) + " parsed as " + std::to_string(*t) + ", formatted " + shown(formatted);
    // 29 is the length of "Sun, 06 Nov 1994 08:49:37 GMT": 4 + 1 + 2 + 1 + 3 + 1 + 4 + 1 + 8 + 1 +
    // 3.
    FUZZ_CHECK(formatted.size() == 29, about);
    FUZZ_CHECK(formatted == imf(*t), about);
    FUZZ_CHECK(parseHttpDate(formatted) == t, about);
}

void checkInstant(std::time_t t) {
    // The RFC 850 form is placed last so the loop can leave it out by stopping at 3 when its
    // two-digit year cannot name the instant.
    std::string forms[] = {formatHttpDate(t), imf(t), asctimeForm(t), rfc850(t)};
    FUZZ_CHECK(forms[0] == forms[1], std::to_string(t) + " formatted " + shown(forms[0]));
    std::tm tm{};
    gmtime_r(&t, &tm);
    bool twoDigitYearFits = tm.tm_year + 1900 >= 1970 && tm.tm_year + 1900 < 2070;
    for (int i = 0; i < (twoDigitYearFits ? 4 : 3); ++i)
        FUZZ_CHECK(parseHttpDate(forms[i]) == t,
                   shown(forms[i]) + " does not give " + std::to_string(t));
}

void checkPreconditions(FuzzedDataProvider& in) {
    std::time_t modified = in.ConsumeIntegralInRange<std::time_t>(0, kYear10000 - 2);
    std::time_t date = in.ConsumeIntegralInRange<std::time_t>(0, kYear10000 - 1);
    std::string dateText = formatHttpDate(date);
    std::string about = "modified " + std::to_string(modified) + " date " + shown(dateText);

    // With no conditional headers at all, a GET always proceeds.
    FUZZ_CHECK(evaluatePreconditions({}, "GET", modified) == Precondition::Proceed, about);

    ConditionalHeaders ims;
    ims.IfModifiedSince = dateText;
    // The resource counts as unchanged when its time is not after the date. For example, modified
    // 100 and date 100 give NotModified. POST never gets NotModified.
    Precondition want = modified <= date ? Precondition::NotModified : Precondition::Proceed;
    FUZZ_CHECK(evaluatePreconditions(ims, "GET", modified) == want, about + " If-Modified-Since");
    FUZZ_CHECK(evaluatePreconditions(ims, "HEAD", modified) == want, about + " If-Modified-Since");
    FUZZ_CHECK(evaluatePreconditions(ims, "POST", modified) == Precondition::Proceed, about);

    ConditionalHeaders ius;
    ius.IfUnmodifiedSince = dateText;
    want = modified > date ? Precondition::Failed : Precondition::Proceed;
    FUZZ_CHECK(evaluatePreconditions(ius, "GET", modified) == want, about + " If-Unmodified-Since");
    // Both headers are now present. When modified is after the date, If-Modified-Since alone would
    // say Proceed, so Failed shows that If-Unmodified-Since was evaluated first.
    ius.IfModifiedSince = dateText;
    if (modified > date)
        FUZZ_CHECK(evaluatePreconditions(ius, "GET", modified) == Precondition::Failed,
                   about + " If-Unmodified-Since comes first");

    // A date in If-Range holds only on exact equality with the modification time. An absent
    // If-Range always holds.
    FUZZ_CHECK(ifRangeHolds(dateText, modified) == (date == modified), about + " If-Range");
    FUZZ_CHECK(ifRangeHolds(std::nullopt, modified), about);
}

void checkAnyHeaders(const std::vector<std::string_view>& f, std::time_t modified) {
    ConditionalHeaders h;
    // An empty field means the header is absent. Otherwise the first byte is dropped, so a
    // one-byte field yields a present but empty header value.
    auto present = [](std::string_view v) -> std::optional<std::string_view> {
        if (v.empty())
            return std::nullopt;
        return v.substr(1);
    };
    h.IfMatch = present(f[0]);
    h.IfUnmodifiedSince = present(f[1]);
    h.IfNoneMatch = present(f[2]);
    h.IfModifiedSince = present(f[3]);
    h.IfRange = present(f[4]);
    for (std::string_view method : {"GET", "PUT", "DELETE"}) {
        Precondition p = evaluatePreconditions(h, method, modified);
        if (method != "GET")
            FUZZ_CHECK(p != Precondition::NotModified, std::string(method));
        // Without a known modification time, NotModified can come only through If-None-Match.
        FUZZ_CHECK(evaluatePreconditions(h, method, std::nullopt) != Precondition::NotModified ||
                       h.IfNoneMatch,
                   "an unknown time cannot be compared");
    }
    (void)ifRangeHolds(h.IfRange, modified);
}

} // namespace

// The same bytes serve three ways: as one date text, as five header fields split at line feeds,
// and as a stream of choices for the instant and the precondition checks.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    checkAnyText(text);
    auto f = fuzz::fields(data, size, 5);
    checkAnyHeaders(f, 784111777);

    FuzzedDataProvider in(data, size);
    checkInstant(in.ConsumeIntegralInRange<std::time_t>(0, kYear10000 - 1));
    checkPreconditions(in);
    return 0;
}
