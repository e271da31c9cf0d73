/*
 * Turns the command line into a Config. kOptions binds each option name to a string or bool member
 * of Config through a pointer to member. parseOptions walks the arguments left to right and writes
 * through those pointers. applyCommandLine wraps it, printing the version, the usage or the
 * listing and exiting for anything but a run. optionListing reads each default from a freshly
 * built Config. parseSeconds is a separate helper that turns an option's text into a duration.
 */
#include "options.hpp"

#include "lib/escape.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string_view>

namespace tarnu {

namespace {

// One declared option, bound to its Config field. Exactly one of `text` and `flag` is set.
struct Option {
    // The name as written without its dashes; matched exactly and case-sensitively.
    std::string_view Name;
    std::string Config::*Text;
    bool Config::*Flag;
    // Printed under the name. A leading line feed is handled specially by optionListing.
    std::string_view Help;
};

// Declaration order; the listing sorts by name. Defaults are those of a fresh Config.
const Option kOptions[] = {
    {"h", &Config::Host, nullptr, "host to listen to"},
    {"p", &Config::Port, nullptr, "port to listen to"},
    {"prefix", &Config::Prefix, nullptr,
     "url prefix at which tarnu can be reached, e.g. /tarnu/ (slashes of importance)"},
    {"symlinks", nullptr, &Config::FollowLinks,
     "follow symlinks \33[4mWARNING\33[0m: symlinks will by nature allow to escape the defined "
     "path (default: false)"},
    {"verb", nullptr, &Config::Verbose, "verbosity"},
    {"k", nullptr, &Config::SkipHidden, "\nskip hidden files"},
    {"ro", nullptr, &Config::ReadOnly, "read only mode (no upload, rename, move, etc...)"},
    {"dav", nullptr, &Config::Dav,
     "WebDAV on every address under the prefix, for file managers, davfs2 and rclone"},
    {"hosts", &Config::Hosts, nullptr,
     "more host names to answer to, comma-separated (e.g. a reverse proxy's); * answers any"},
    {"auth", &Config::AuthFile, nullptr,
     "accounts file, one name:hash or name:hash:ro (read-only) per line, hashes as mkpasswd "
     "writes them; every request then needs an account's name and password"},
    {"tls-cert", &Config::TlsCert, nullptr,
     "certificate chain file (PEM) to serve HTTPS with, together with -tls-key; reloaded on "
     "SIGHUP"},
    {"tls-key", &Config::TlsKey, nullptr, "private key file (PEM) of -tls-cert"},
    {"upload-expiry", &Config::UploadExpiry, nullptr,
     "how long an unfinished resumable upload is kept after its last append (e.g. 24h, 90m, "
     "30s)"},
    {"upload-staging", &Config::UploadStaging, nullptr,
     "bound on the bytes held for unfinished resumable uploads (e.g. 64G, 512M); past it "
     "they are refused with 507"},
    {"metrics", &Config::Metrics, nullptr,
     "serve counters for monitoring at http://ADDRESS/metrics (Prometheus text format); "
     "ADDRESS is PORT (on loopback), HOST:PORT or [IPV6]:PORT"},
    {"shutdown-timeout", &Config::Shutdown, nullptr,
     "seconds that SIGTERM lets the requests under way finish before it cuts them (SIGINT cuts "
     "them at once)"},
    {"trust-proxy", &Config::TrustProxy, nullptr,
     "addresses of reverse proxies, comma-separated, whose X-Forwarded-For names the client: "
     "sign-in delays, connection caps and pool shares then count that client, not the proxy "
     "(which is exempt from the connection cap)"},
    {"head-timeout", &Config::HeadTimeout, nullptr,
     "seconds a request head, or a TLS handshake, may take from its first byte before the "
     "connection is closed (bodies, responses and idle connections have no limit)"},
    {"conns-per-address", &Config::ConnsPerAddress, nullptr,
     "connections one client address may hold open at once (default: a quarter of the "
     "connections the descriptor limit allows)"},
};

const Option* findOption(std::string_view name) {
    // This is a linear scan with exact matches only, so an abbreviation such as "ver" is not
    // defined. "help" and "version" are not in the table; parseOptions handles them first.
    for (const Option& option : kOptions)
        if (option.Name == name)
            return &option;
    return nullptr;
}

std::optional<bool> parseBool(std::string_view text) {
    // Only these spellings count. "yes", "on" or "TrUe" give nullopt, which parseOptions reports
    // as an error.
    for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"})
        if (text == yes)
            return true;
    for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"})
        if (text == no)
            return false;
    return std::nullopt;
}

// A value in double quotes, with quotes, backslashes and control bytes escaped, so that an
// error message stays on one line whatever the argument holds.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    appendOneLine(out, text, "\"");
    out.push_back('"');
    return out;
}

// An argument inside a message: escaped as by `quoted`, without the quotes, so that a name
// holding a line feed or another control byte keeps the message on one line.
std::string printable(std::string_view text) {
    std::string out = quoted(text);
    // quoted always returns at least the two quotes, so size() - 2 cannot wrap.
    return out.substr(1, out.size() - 2);
}

// Positional stays empty in an error outcome.
OptionsOutcome failed(std::string message) {
    OptionsOutcome outcome;
    outcome.Result = OptionsOutcome::Kind::Error;
    outcome.Error = std::move(message);
    return outcome;
}

} // namespace

OptionsOutcome parseOptions(Config& config, const std::vector<std::string>& args) {
    std::size_t i = 0;
    while (i < args.size()) {
        std::string_view arg = args[i];
        // "" and a lone "-" are not options: they start the positional arguments.
        if (arg.size() < 2 || arg[0] != '-')
            break;
        // i moves past the option now, so a text option's separate value is args[i].
        ++i;
        std::size_t dashes = 1;
        // "--p" and "-p" are the same option.
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) // "--" ends the options and is dropped
                break;
        }
        std::string_view written = arg.substr(dashes);
        // Rejects forms such as "---p", "-=8080" and "--=x".
        if (written.empty() || written[0] == '-' || written[0] == '=')
            return failed("bad flag syntax: " + printable(arg));

        std::string_view name = written;
        std::optional<std::string_view> value;
        // The split is at the first '=', so the value may hold more: "-h=a=b" sets Host to "a=b".
        // "-p=" sets an empty Port.
        if (std::size_t eq = written.find('='); eq != std::string_view::npos) {
            name = written.substr(0, eq);
            value = written.substr(eq + 1);
        }

        // Checked before the table and whatever the value, so "-help=x" still asks for help.
        // Arguments after it are not parsed.
        if (name == "help")
            return {OptionsOutcome::Kind::Help, {}, {}};
        if (name == "version")
            return {OptionsOutcome::Kind::Version, {}, {}};
        const Option* option = findOption(name);
        if (option == nullptr)
            return failed("flag provided but not defined: -" + printable(name));

        if (option->Flag != nullptr) {
            // A separate word after a boolean option is never its value.
            if (!value) {
                // The next argument is not consumed: in "-ro false dir", ReadOnly turns on and
                // "false" becomes the first positional argument.
                config.*(option->Flag) = true;
                continue;
            }
            std::optional<bool> on = parseBool(*value);
            if (!on)
                return failed("invalid boolean value " + quoted(*value) + " for -" +
                              std::string(name) + ": parse error");
            config.*(option->Flag) = *on;
            continue;
        }

        // The next word is taken whatever it looks like: "-h -p" sets Host to "-p".
        if (!value) {
            if (i == args.size())
                return failed("flag needs an argument: -" + std::string(name));
            value = args[i++];
        }
        // A later occurrence overrides an earlier one.
        config.*(option->Text) = std::string(*value);
    }

    OptionsOutcome outcome;
    // i points at the first unparsed argument, already past a "--". For example, {"-p", "8080",
    // "dir"} gives Port "8080" and positional {"dir"}.
    outcome.Positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return outcome;
}

std::optional<std::chrono::milliseconds> parseSeconds(std::string_view text) {
    // Digits, then at most three after a point: whole milliseconds, no sign, no exponent.
    std::size_t point = text.find('.');
    // Without a point, substr(0, npos) keeps the whole text as the whole-seconds part.
    std::string_view whole = text.substr(0, point);
    std::string_view fraction = point == std::string_view::npos ? "" : text.substr(point + 1);
    auto digits = [](std::string_view s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // This refuses "", ".5", "5.", "1.2345", "1.2.3", "-1" and "1e3".
    if (whole.empty() || !digits(whole) || !digits(fraction) || fraction.size() > 3 ||
        (point != std::string_view::npos && fraction.empty()))
        return std::nullopt;
    constexpr std::uint64_t kMostSeconds = 10'000'000; // some four months
    std::uint64_t secs = 0;
    auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), secs);
    // A digit string too long for 64 bits gives result_out_of_range and is refused, so it does not
    // wrap.
    if (ec != std::errc() || secs > kMostSeconds)
        return std::nullopt;
    std::uint64_t millis = 0;
    // The fraction is padded to three digits. "2.5" gives 5, 50, then 500, for 2500 ms; "0.05"
    // gives 0, 5, then 50, for 50 ms.
    for (std::size_t i = 0; i < 3; ++i)
        millis =
            millis * 10 + (i < fraction.size() ? static_cast<std::uint64_t>(fraction[i] - '0') : 0);
    // The largest result, 10,000,000 s plus 999 ms, fits easily.
    return std::chrono::milliseconds(secs * 1000 + millis);
}

std::string usageText() {
    return "\nusage: ./tarnu ~/directory-to-share\n\n";
}

std::string versionLine() {
    return "tarnu " TARNU_VERSION "\n";
}

std::string optionListing() {
    std::vector<const Option*> sorted;
    for (const Option& option : kOptions)
        sorted.push_back(&option);
    // Names compare bytewise, so "h" lists before "head-timeout", which lists before "hosts",
    // whatever the table order.
    std::sort(sorted.begin(), sorted.end(),
              [](const Option* a, const Option* b) { return a->Name < b->Name; });

    // Defaults come from a fresh Config, so the listing follows its constructor. Empty strings and
    // false get no default note.
    const Config defaults;
    std::string out;
    for (const Option* option : sorted) {
        out += "  -";
        out += option->Name;
        // " string" marks an option that takes a value.
        if (option->Text != nullptr)
            out += " string";

        std::string help(option->Help);
        if (option->Text != nullptr && !(defaults.*(option->Text)).empty())
            help += " (default " + quoted(defaults.*(option->Text)) + ")";
        if (option->Flag != nullptr && defaults.*(option->Flag))
            help += " (default true)";

        // The help text goes below the option's name, every line of it indented. A help text
        // that begins with a line feed (as -k's does) already starts on a line of its own, so
        // that line feed ends the name's line rather than adding an empty one.
        if (help.empty() || help.front() != '\n')
            help.insert(help.begin(), '\n');
        // Every line feed is followed by four spaces and a tab. A help text "x" becomes "  -name\n
        // \tx\n".
        for (char c : help) {
            out.push_back(c);
            if (c == '\n')
                out += "    \t";
        }
        out.push_back('\n');
    }
    return out;
}

std::vector<std::string> applyCommandLine(Config& config, int argc, char** argv) {
    std::vector<std::string> args;
    // argv[0], the program name, is skipped.
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    OptionsOutcome outcome = parseOptions(config, args);
    if (outcome.Result == OptionsOutcome::Kind::Run)
        return std::move(outcome.Positional);
    if (outcome.Result == OptionsOutcome::Kind::Version) {
        // Only the version line is printed, with no usage or listing.
        std::cout << versionLine() << std::flush;
        std::exit(0);
    }

    if (outcome.Result == OptionsOutcome::Kind::Error)
        std::cerr << outcome.Error << '\n' << std::flush;
    // Help and errors both print the usage on standard output and the listing on standard error.
    // Only the exit status differs: 0 for help, 2 for an error.
    std::cout << usageText() << std::flush;
    std::cerr << optionListing() << std::flush;
    std::exit(outcome.Result == OptionsOutcome::Kind::Help ? 0 : 2);
}

} // namespace tarnu
