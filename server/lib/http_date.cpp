/*
 * Writes Unix times as IMF-fixdate strings and reads the three HTTP date formats back. Each parse
 * attempt uses a fresh Reader, whose literal, digits and oneOf calls advance only when they match.
 * A matching attempt hands its fields to toTime, which checks the ranges and counts days with
 * daysFromCivil. Weekday names are read but never compared with the date, and month indices are
 * 0-based throughout.
 */
#include "http_date.hpp"

#include "text.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace tarnu {

namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over the text; every reader returns false on a mismatch.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool literal(std::string_view s) {
        if (text_.substr(pos_, s.size()) != s)
            return false;
        pos_ += s.size();
        return true;
    }
    // Exactly `width` digits.
    bool digits(int width, int& value) {
        value = 0;
        for (int i = 0; i < width; ++i) {
            if (pos_ >= text_.size() || !isAsciiDigit(text_[pos_]))
                return false;
            value = value * 10 + (text_[pos_++] - '0');
        }
        return true;
    }
    // Tries the names in order and takes the first that matches; a failed literal leaves the
    // position where it was, so each name is tried from the same place.
    template <std::size_t N>
    bool oneOf(const std::array<std::string_view, N>& names, int& index) {
        for (std::size_t i = 0; i < N; ++i) {
            if (literal(names[i])) {
                index = static_cast<int>(i);
                return true;
            }
        }
        return false;
    }
    bool atEnd() const { return pos_ == text_.size(); }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

bool isLeapYear(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
long long daysFromCivil(long long y, unsigned m, unsigned d) {
    // Counts years from March so the leap day falls at the end, and era is a 400-year cycle of
    // 146097 days, rounded down for negative years. Example: 1970-01-01 gives y=1969, era=4,
    // yoe=369, doy=306 and doe=135080, so 4*146097+135080-719468=0.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

std::optional<std::time_t> toTime(int year, int month, int day, int h, int m, int s) {
    static constexpr int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // month is the 0-based index from kMonths. February gets 29 days only in leap years, so 29
    // February 1900 is rejected and 29 February 2000 is accepted.
    if (month < 0 || month > 11 || day < 1)
        return std::nullopt;
    int monthDays = kMonthDays[month] + (month == 1 && isLeapYear(year) ? 1 : 0);
    // 60 seconds allows a leap second, which counts as the next minute's first second.
    if (day > monthDays || h > 23 || m > 59 || s > 60)
        return std::nullopt;
    long long days =
        daysFromCivil(year, static_cast<unsigned>(month + 1), static_cast<unsigned>(day));
    // Example: 06 Nov 1994 08:49:37 is 9075 days and 31777 seconds, which gives 784111777. A time
    // of 23:59:60 gives the same value as 00:00:00 on the next day.
    return static_cast<std::time_t>(days * 86400 + h * 3600 + m * 60 + s);
}

} // namespace

std::string formatHttpDate(std::time_t t) {
    std::tm tm{};
    // Returns an empty string when gmtime_r cannot represent t.
    if (!gmtime_r(&t, &tm))
        return {};
    int year = tm.tm_year + 1900;
    if (year < 0 || year > 9999) { // no four-digit year: written as it comes
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                      kDays[static_cast<std::size_t>(tm.tm_wday)].data(), tm.tm_mday,
                      kMonths[static_cast<std::size_t>(tm.tm_mon)].data(), year, tm.tm_hour,
                      tm.tm_min, tm.tm_sec);
        return buf;
    }
    // "Sun, 06 Nov 1994 08:49:37 GMT", written digit by digit: this runs for every file sent.
    std::string out(29, ' ');
    auto two = [&out](std::size_t at, int v) {
        out[at] = static_cast<char>('0' + v / 10);
        out[at + 1] = static_cast<char>('0' + v % 10);
    };
    std::string_view day = kDays[static_cast<std::size_t>(tm.tm_wday)];
    std::string_view month = kMonths[static_cast<std::size_t>(tm.tm_mon)];
    std::copy_n(day.data(), 3, out.data());
    out[3] = ',';
    two(5, tm.tm_mday);
    std::copy_n(month.data(), 3, out.data() + 8);
    // The year is written as two pairs, so 1994 becomes 19 and 94; the range check above
    // guarantees four digits.
    two(12, year / 100);
    two(14, year % 100);
    two(17, tm.tm_hour);
    out[19] = ':';
    two(20, tm.tm_min);
    out[22] = ':';
    two(23, tm.tm_sec);
    std::copy_n("GMT", 3, out.data() + 26);
    return out;
}

std::optional<std::time_t> parseHttpDate(std::string_view text) {
    int weekday = 0, day = 0, month = 0, year = 0, h = 0, m = 0, s = 0;
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    {
        Reader r(text);
        if (r.oneOf(kDays, weekday) && r.literal(", ") && r.digits(2, day) && r.literal(" ") &&
            r.oneOf(kMonths, month) && r.literal(" ") && r.digits(4, year) && r.literal(" ") &&
            r.digits(2, h) && r.literal(":") && r.digits(2, m) && r.literal(":") &&
            r.digits(2, s) && r.literal(" GMT") && r.atEnd())
            return toTime(year, month, day, h, m, s);
    }
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    {
        Reader r(text);
        if (r.oneOf(kLongDays, weekday) && r.literal(", ") && r.digits(2, day) && r.literal("-") &&
            r.oneOf(kMonths, month) && r.literal("-") && r.digits(2, year) && r.literal(" ") &&
            r.digits(2, h) && r.literal(":") && r.digits(2, m) && r.literal(":") &&
            r.digits(2, s) && r.literal(" GMT") && r.atEnd())
            return toTime(year + (year < 70 ? 2000 : 1900), month, day, h, m, s);
    }
    // asctime: "Sun Nov  6 08:49:37 1994" (a one-digit day is padded with a space)
    {
        Reader r(text);
        if (r.oneOf(kDays, weekday) && r.literal(" ") && r.oneOf(kMonths, month) &&
            r.literal(" ") && (r.literal(" ") ? r.digits(1, day) : r.digits(2, day)) &&
            r.literal(" ") && r.digits(2, h) && r.literal(":") && r.digits(2, m) &&
            r.literal(":") && r.digits(2, s) && r.literal(" ") && r.digits(4, year) && r.atEnd())
            return toTime(year, month, day, h, m, s);
    }
    // Reached only when no format matches, including text with trailing characters. A format that
    // matches but fails toTime has already returned nullopt without trying the others.
    return std::nullopt;
}

} // namespace tarnu
