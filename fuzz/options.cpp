// The option parser: on any command line it stops where the options end, keeps every later
// word as positional, reports errors on one line and is deterministic; a command line written
// from chosen option values, in any of the accepted spellings, parses back to those values.
#include "options.hpp"
#include "check.hpp"
#include "config.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>

#include <string>
#include <vector>

using namespace tarnu;
using fuzz::shown;

namespace {

std::string shownArgs(const std::vector<std::string>& args) {
    std::string out = "[";
    for (const auto& a : args)
        out += (out.size() > 1 ? " " : "") + shown(a);
    return out + "]";
}

// Also compares Root and Hosts, which the round trip never sets, so those must come back at their
// default values there.
bool sameConfig(const Config& a, const Config& b) {
    return a.Host == b.Host && a.Port == b.Port && a.Prefix == b.Prefix &&
           a.FollowLinks == b.FollowLinks && a.Verbose == b.Verbose &&
           a.SkipHidden == b.SkipHidden && a.ReadOnly == b.ReadOnly && a.Root == b.Root &&
           a.Hosts == b.Hosts;
}

bool looksLikeOption(std::string_view arg) {
    return arg.size() >= 2 && arg[0] == '-';
}

// Properties that must hold for any word list: an error is one nonempty line, help leaves no
// positional words, a run's positional words are exactly the tail of the input, and a second parse
// into a fresh Config gives the same outcome and the same fields.
void checkAnyCommandLine(const std::vector<std::string>& args) {
    Config config;
    OptionsOutcome outcome = parseOptions(config, args);
    std::string about = shownArgs(args);
    switch (outcome.Result) {
    case OptionsOutcome::Kind::Error:
        FUZZ_CHECK(!outcome.Error.empty(), about);
        FUZZ_CHECK(outcome.Error.find('\n') == std::string::npos &&
                       outcome.Error.find('\r') == std::string::npos,
                   about + " error " + shown(outcome.Error));
        break;
    case OptionsOutcome::Kind::Help:
        FUZZ_CHECK(outcome.Positional.empty(), about);
        break;
    case OptionsOutcome::Kind::Run: {
        const auto& pos = outcome.Positional;
        FUZZ_CHECK(pos.size() <= args.size(), about);
        // k is the index of the first positional word; the size check just above keeps this
        // subtraction from wrapping.
        std::size_t k = args.size() - pos.size();
        for (std::size_t i = 0; i < pos.size(); ++i)
            FUZZ_CHECK(pos[i] == args[k + i], about + " positional is not the tail");
        // If parsing stopped after some words, the stop must be just past a "--" or at a word that
        // is not option-shaped; otherwise an option was left unread.
        if (!pos.empty() && k > 0)
            FUZZ_CHECK(args[k - 1] == "--" || !looksLikeOption(args[k]),
                       about + " stopped before an option");
        break;
    }
    }
    Config again;
    OptionsOutcome second = parseOptions(again, args);
    FUZZ_CHECK(second.Result == outcome.Result && second.Positional == outcome.Positional &&
                   second.Error == outcome.Error && sameConfig(config, again),
               about + " parses differently twice");
}

constexpr const char* kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
constexpr const char* kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};

// Builds a command line from up to eight options, each with one or two dashes, and records the
// value each must produce; the expected Config takes the assignments in order, so a repeated
// option must leave its last value.
void checkRoundTrip(FuzzedDataProvider& in) {
    Config expected;
    std::vector<std::string> args;
    int count = in.ConsumeIntegralInRange(0, 8);
    for (int i = 0; i < count; ++i) {
        std::string dashes = in.ConsumeBool() ? "--" : "-";
        int which = in.ConsumeIntegralInRange(0, 6);
        if (which < 3) {
            static constexpr const char* kNames[] = {"h", "p", "prefix"};
            std::string Config::*field[] = {&Config::Host, &Config::Port, &Config::Prefix};
            std::string value = in.ConsumeRandomLengthString(24);
            // Cut at the first NUL byte, so the value holds none.
            value.erase(std::find(value.begin(), value.end(), '\0'), value.end());
            if (in.ConsumeBool()) {
                args.push_back(dashes + kNames[which] + "=" + value);
            } else {
                args.push_back(dashes + kNames[which]);
                args.push_back(value); // a separate word is taken whatever it looks like
            }
            expected.*(field[which]) = value;
        } else {
            static constexpr const char* kNames[] = {"symlinks", "verb", "k", "ro"};
            bool Config::*field[] = {&Config::FollowLinks, &Config::Verbose, &Config::SkipHidden,
                                     &Config::ReadOnly};
            // 0 to 5 pick a true spelling, 6 to 11 a false one, and 12 leaves the bare flag, which
            // must mean true; for example 8 gives "=" + kFalse[2], that is "=F".
            int spelling = in.ConsumeIntegralInRange(0, 12);
            bool value = true;
            std::string arg = dashes + kNames[which - 3];
            if (spelling < 6) {
                arg += std::string("=") + kTrue[spelling];
            } else if (spelling < 12) {
                arg += std::string("=") + kFalse[spelling - 6];
                value = false;
            }
            args.push_back(arg);
            expected.*(field[which - 3]) = value;
        }
    }
    std::vector<std::string> positional;
    if (in.ConsumeBool()) {
        std::string first = in.ConsumeRandomLengthString(16);
        first.erase(std::find(first.begin(), first.end(), '\0'), first.end());
        // A "--" is required when the first positional word would read as an option or as the end
        // marker itself, and is added at random otherwise, so both forms are tried.
        if (looksLikeOption(first) || first == "--" || in.ConsumeBool())
            args.push_back("--");
        positional.push_back(first);
        while (in.remaining_bytes() > 0 && positional.size() < 4)
            positional.push_back(in.ConsumeRandomLengthString(8)); // options here are ignored
        args.insert(args.end(), positional.begin(), positional.end());
    }

    Config config;
    OptionsOutcome outcome = parseOptions(config, args);
    std::string about = shownArgs(args);
    FUZZ_CHECK(outcome.Result == OptionsOutcome::Kind::Run,
               about + " error " + shown(outcome.Error));
    FUZZ_CHECK(sameConfig(config, expected), about + " host " + shown(config.Host) + " port " +
                                                 shown(config.Port) + " prefix " +
                                                 shown(config.Prefix));
    FUZZ_CHECK(outcome.Positional == positional, about);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Words separated by NUL bytes, as the kernel hands them to a program.
    std::vector<std::string> args;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    // The loop condition lets an empty input still yield one empty word, while a trailing NUL adds
    // none: "a\0" gives [a], and "a\0\0b" gives [a, "", b].
    while (!rest.empty() || args.empty()) {
        std::size_t nul = rest.find('\0');
        args.emplace_back(rest.substr(0, nul));
        if (nul == std::string_view::npos)
            break;
        rest.remove_prefix(nul + 1);
    }
    checkAnyCommandLine(args);

    // The same bytes are read again, this time as choices for the round trip.
    FuzzedDataProvider in(data, size);
    checkRoundTrip(in);
    return 0;
}
