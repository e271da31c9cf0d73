/*
 * Exercises the command-line layer: parseOptions fills a Config in place from the argument list
 * and returns an outcome kind, the positional arguments and a one-line error, while usageText,
 * optionListing and versionLine give the fixed texts that are printed. Each table case starts from
 * a default Config, so a case names only the fields it expects changed. parseSeconds is checked on
 * its own. applyCommandLine is run both for the positional arguments it returns and, in death
 * tests, for its exit codes and what it writes to standard error.
 */
#include "options.hpp" // Test that the header is self-contained.

#include "lib/gcc12_bugs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu {
namespace {

using Kind = OptionsOutcome::Kind;
using Args = std::vector<std::string>;

// Builds a default Config and applies one change to it, so a case's expected value states only
// what differs from the defaults.
Config configWith(const std::function<void(Config&)>& change) {
    Config config;
    change(config);
    return config;
}

// Compares field by field, so a failure names the field that differs; a field added to Config is
// not checked here until it is listed.
void expectSameConfig(const Config& got, const Config& want) {
    EXPECT_EQ(got.Host, want.Host);
    EXPECT_EQ(got.Port, want.Port);
    EXPECT_EQ(got.Prefix, want.Prefix);
    EXPECT_EQ(got.FollowLinks, want.FollowLinks);
    EXPECT_EQ(got.Verbose, want.Verbose);
    EXPECT_EQ(got.SkipHidden, want.SkipHidden);
    EXPECT_EQ(got.ReadOnly, want.ReadOnly);
    EXPECT_EQ(got.Hosts, want.Hosts);
    EXPECT_EQ(got.AuthFile, want.AuthFile);
    EXPECT_EQ(got.TlsCert, want.TlsCert);
    EXPECT_EQ(got.TlsKey, want.TlsKey);
    EXPECT_EQ(got.Shutdown, want.Shutdown);
    EXPECT_EQ(got.Metrics, want.Metrics);
    EXPECT_EQ(got.Root, want.Root);
}

// Wraps each argument in angle brackets for the trace, so empty and spaced arguments stay visible:
// {"-h", ""} reads "<-h> <> ".
std::string joinedArgs(const Args& args) {
    std::string out;
    for (const std::string& arg : args)
        out += "<" + arg + "> ";
    return out;
}

// GCC12: string-bugs
TARNU_GCC12_STRING_BUGS_BEGIN
TEST(ParseOptions, AppliesOptionsAndKeepsPositionals) {
    // The expected Config for cases where no option takes effect, such as when every option
    // follows the folder.
    const Config defaults;
    struct Case {
        Args Given;
        Config Want;
        Args Positional;
    } const cases[] = {
        {{}, defaults, {}},
        {{"dir"}, defaults, {"dir"}},
        {{"-p", "9000"}, configWith([](Config& c) { c.Port = "9000"; }), {}},
        {{"-p=9000"}, configWith([](Config& c) { c.Port = "9000"; }), {}},
        {{"--p", "9000", "dir"}, configWith([](Config& c) { c.Port = "9000"; }), {"dir"}},
        {{"--p=9000"}, configWith([](Config& c) { c.Port = "9000"; }), {}},
        {{"-p", "1", "-p", "2"}, configWith([](Config& c) { c.Port = "2"; }), {}}, // last wins
        {{"-h="}, configWith([](Config& c) { c.Host = ""; }), {}},                 // every address
        {{"-h", ""}, configWith([](Config& c) { c.Host = ""; }), {}},
        // A text option takes the next argument whatever it looks like.
        {{"-h", "-p"}, configWith([](Config& c) { c.Host = "-p"; }), {}},
        // Only the first "=" separates the name from the value.
        {{"-prefix=/a=b/"}, configWith([](Config& c) { c.Prefix = "/a=b/"; }), {}},
        {{"-prefix", "/x/", "share"}, configWith([](Config& c) { c.Prefix = "/x/"; }), {"share"}},
        {{"-hosts", "a.example,b.example"},
         configWith([](Config& c) { c.Hosts = "a.example,b.example"; }),
         {}},
        {{"-auth", "/etc/tarnu/accounts"},
         configWith([](Config& c) { c.AuthFile = "/etc/tarnu/accounts"; }),
         {}},
        {{"-tls-cert", "c.pem", "--tls-key=k.pem"},
         configWith([](Config& c) {
             c.TlsCert = "c.pem";
             c.TlsKey = "k.pem";
         }),
         {}},
        {{"-shutdown-timeout", "2.5"}, configWith([](Config& c) { c.Shutdown = "2.5"; }), {}},
        {{"-ro"}, configWith([](Config& c) { c.ReadOnly = true; }), {}},
        {{"--ro", "dir"}, configWith([](Config& c) { c.ReadOnly = true; }), {"dir"}},
        {{"-verb", "-symlinks"},
         configWith([](Config& c) {
             c.Verbose = true;
             c.FollowLinks = true;
         }),
         {}},
        {{"-k=false"}, configWith([](Config& c) { c.SkipHidden = false; }), {}},
        {{"--k=0", "-k"}, defaults, {}},
        // A separate word after a boolean option is not its value but the first positional.
        {{"-k", "false", "dir"}, defaults, {"false", "dir"}},
        {{"-ro", "false"}, configWith([](Config& c) { c.ReadOnly = true; }), {"false"}},
        // Options after the folder are positional and have no effect.
        {{"dir", "-ro"}, defaults, {"dir", "-ro"}},
        {{"dir", "-help"}, defaults, {"dir", "-help"}},
        {{"dir", "other"}, defaults, {"dir", "other"}},
        // "--" ends the options and is dropped; a lone "-" and "" are positional.
        {{"-ro", "--", "-verb", "dir"},
         configWith([](Config& c) { c.ReadOnly = true; }),
         {"-verb", "dir"}},
        {{"--"}, defaults, {}},
        {{"--", "--"}, defaults, {"--"}},
        {{"-", "-ro"}, defaults, {"-", "-ro"}},
        {{"", "-ro"}, defaults, {"", "-ro"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joinedArgs(c.Given));
        // A fresh default Config for each case, since parseOptions writes into the one it is given
        // and a value left over from one case would leak into the next.
        Config config;
        OptionsOutcome outcome = parseOptions(config, c.Given);
        EXPECT_EQ(outcome.Result, Kind::Run);
        EXPECT_EQ(outcome.Positional, c.Positional);
        EXPECT_EQ(outcome.Error, "");
        expectSameConfig(config, c.Want);
    }
}
TARNU_GCC12_STRING_BUGS_END

TEST(ParseOptions, AcceptsEveryBooleanWordAfterAnEqualsSign) {
    // Pointers to the four boolean members, in the same order as names below, so flags[i] is the
    // field that option names[i] sets; the two arrays must stay in step.
    bool Config::*const flags[] = {&Config::FollowLinks, &Config::Verbose, &Config::SkipHidden,
                                   &Config::ReadOnly};
    const std::string names[] = {"symlinks", "verb", "k", "ro"};
    struct Word {
        std::string Text;
        bool Value;
    } const words[] = {
        {"1", true},    {"t", true},      {"T", true},      {"true", true},
        {"TRUE", true}, {"True", true},   {"0", false},     {"f", false},
        {"F", false},   {"false", false}, {"FALSE", false}, {"False", false},
    };
    for (std::size_t i = 0; i < std::size(names); ++i) {
        for (const Word& word : words) {
            SCOPED_TRACE(names[i] + "=" + word.Text);
            Config config;
            // Starting from the opposite of the expected value proves the parse wrote the field;
            // if the default were left in place, a word matching it would pass even if it were
            // never read.
            config.*flags[i] = !word.Value;
            OptionsOutcome outcome = parseOptions(config, {"-" + names[i] + "=" + word.Text});
            EXPECT_EQ(outcome.Result, Kind::Run);
            EXPECT_EQ(config.*flags[i], word.Value);
        }
    }
}

// A quoted value in an error is escaped: the argument -k=a"b ending in a line feed is reported
// with its value as "a\"b\n", with a backslash before the quote and the letter n for the line
// feed, so no argument can split the message.
TEST(ParseOptions, ReportsEachParseErrorOnOneLine) {
    struct Case {
        Args Given;
        std::string Error;
    } const cases[] = {
        {{"-x"}, "flag provided but not defined: -x"},
        {{"--x=1", "dir"}, "flag provided but not defined: -x"},
        {{"-H", "host"}, "flag provided but not defined: -H"}, // names are case-sensitive
        {{"-ro", "-verbose"}, "flag provided but not defined: -verbose"},
        // -h is the listen host, never a help request.
        {{"-h"}, "flag needs an argument: -h"},
        {{"-p=1", "--prefix"}, "flag needs an argument: -prefix"},
        {{"-k=yes"}, "invalid boolean value \"yes\" for -k: parse error"},
        {{"-ro="}, "invalid boolean value \"\" for -ro: parse error"},
        {{"--verb=on"}, "invalid boolean value \"on\" for -verb: parse error"},
        {{"-k=a\"b\n"}, "invalid boolean value \"a\\\"b\\n\" for -k: parse error"},
        {{"---x"}, "bad flag syntax: ---x"},
        {{"-=x"}, "bad flag syntax: -=x"},
        {{"--=x"}, "bad flag syntax: --=x"},
        {{"-="}, "bad flag syntax: -="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joinedArgs(c.Given));
        Config config;
        OptionsOutcome outcome = parseOptions(config, c.Given);
        EXPECT_EQ(outcome.Result, Kind::Error);
        EXPECT_EQ(outcome.Error, c.Error);
        // No line feed anywhere in the message, checked apart from the exact text, so the rule
        // still holds if an expected string is edited.
        EXPECT_EQ(outcome.Error.find('\n'), std::string::npos);
    }
}

// Help is seen only before the folder; "-help=1" still asks for it, and a folder named after it is
// not returned as a positional.
TEST(ParseOptions, OnlyHelpWithOneOrTwoDashesAsksForTheUsage) {
    const Args requests[] = {
        {"-help", "dir"}, {"--help", "dir"}, {"-ro", "-help"}, {"-help=1", "dir"}};
    for (const Args& args : requests) {
        SCOPED_TRACE(joinedArgs(args));
        Config config;
        OptionsOutcome outcome = parseOptions(config, args);
        EXPECT_EQ(outcome.Result, Kind::Help);
        EXPECT_TRUE(outcome.Positional.empty());
    }
}

TEST(ParseOptions, VersionWithOneOrTwoDashesAsksForTheVersionLine) {
    const Args requests[] = {{"-version"}, {"--version", "dir"}, {"-ro", "-version"}};
    for (const Args& args : requests) {
        SCOPED_TRACE(joinedArgs(args));
        Config config;
        OptionsOutcome outcome = parseOptions(config, args);
        EXPECT_EQ(outcome.Result, Kind::Version);
        EXPECT_TRUE(outcome.Positional.empty());
    }
    // After the folder it is a positional argument like any other.
    Config config;
    // Here the folder comes first, so --version is just a second positional and the outcome is a
    // run.
    EXPECT_EQ(parseOptions(config, {"dir", "--version"}).Result, Kind::Run);
}

// usageText takes no arguments, so the program name in it is the fixed ./tarnu whatever argv[0]
// holds.
TEST(Usage, IsTheOneLineBetweenEmptyLines) {
    EXPECT_EQ(usageText(), "\nusage: ./tarnu ~/directory-to-share\n\n");
}

// Each option takes two lines: two spaces, a dash, its name and "string" for a text option, then
// four spaces, a tab and its help, with a default in parentheses where one is shown. Boolean
// options carry no type word, and the entries are sorted by name.
TEST(OptionListing, ListsEveryOptionAlphabeticallyWithItsDefault) {
    // The -symlinks help carries raw terminal underline sequences around WARNING.
    const std::string want =
        "  -auth string\n"
        "    \taccounts file, one name:hash or name:hash:ro (read-only) per line, hashes as "
        "mkpasswd writes them; every request then needs an account's name and password\n"
        "  -conns-per-address string\n"
        "    \tconnections one client address may hold open at once (default: a quarter of the "
        "connections the descriptor limit allows)\n"
        "  -dav\n"
        "    \tWebDAV on every address under the prefix, for file managers, davfs2 and rclone "
        "(default true)\n"
        "  -h string\n"
        "    \thost to listen to (default \"127.0.0.1\")\n"
        "  -head-timeout string\n"
        "    \tseconds a request head, or a TLS handshake, may take from its first byte before "
        "the connection is closed (bodies, responses and idle connections have no limit) "
        "(default \"30\")\n"
        "  -hosts string\n"
        "    \tmore host names to answer to, comma-separated (e.g. a reverse proxy's); * answers "
        "any\n"
        "  -k\n"
        "    \tskip hidden files (default true)\n"
        "  -metrics string\n"
        "    \tserve counters for monitoring at http://ADDRESS/metrics (Prometheus text format); "
        "ADDRESS is PORT (on loopback), HOST:PORT or [IPV6]:PORT\n"
        "  -p string\n"
        "    \tport to listen to (default \"8001\")\n"
        "  -prefix string\n"
        "    \turl prefix at which tarnu can be reached, e.g. /tarnu/ (slashes of importance)"
        " (default \"/\")\n"
        "  -ro\n"
        "    \tread only mode (no upload, rename, move, etc...)\n"
        "  -shutdown-timeout string\n"
        "    \tseconds that SIGTERM lets the requests under way finish before it cuts them "
        "(SIGINT cuts them at once) (default \"30\")\n"
        "  -symlinks\n"
        "    \tfollow symlinks \x1b[4mWARNING\x1b[0m: symlinks will by nature allow to escape the "
        "defined path (default: false)\n"
        "  -tls-cert string\n"
        "    \tcertificate chain file (PEM) to serve HTTPS with, together with -tls-key; reloaded "
        "on SIGHUP\n"
        "  -tls-key string\n"
        "    \tprivate key file (PEM) of -tls-cert\n"
        "  -trust-proxy string\n"
        "    \taddresses of reverse proxies, comma-separated, whose X-Forwarded-For names the "
        "client: sign-in delays, connection caps and pool shares then count that client, not "
        "the proxy (which is exempt from the connection cap)\n"
        "  -upload-expiry string\n"
        "    \thow long an unfinished resumable upload is kept after its last append (e.g. 24h, "
        "90m, 30s) (default \"24h\")\n"
        "  -upload-staging string\n"
        "    \tbound on the bytes held for unfinished resumable uploads (e.g. 64G, 512M); past "
        "it they are refused with 507 (default \"64G\")\n"
        "  -verb\n"
        "    \tverbosity\n";
    // Any new option, or a changed help text or default, has to be added to the expected text in
    // its sorted place.
    EXPECT_EQ(optionListing(), want);
}

// Values come back in milliseconds from digits with at most three after the point, so 1.005 gives
// 1005 and 1.2345 fails. The largest accepted is 10000000 seconds, which is 10,000,000,000
// milliseconds; one more second fails, and twenty digits fail rather than wrap.
TEST(ParseSeconds, TakesWholeAndDecimalSecondsAndNothingElse) {
    using std::chrono::milliseconds;
    struct Case {
        std::string_view Text;
        std::optional<milliseconds> Want;
    } const cases[] = {
        {"30", milliseconds(30000)},
        {"0", milliseconds(0)},
        {"0.2", milliseconds(200)},
        {"2.5", milliseconds(2500)},
        {"1.005", milliseconds(1005)},
        {"007", milliseconds(7000)},
        {"10000000", milliseconds(10'000'000'000)},
        {"10000001", std::nullopt}, // too long
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {"1.2345", std::nullopt}, // finer than a millisecond
        {"2.", std::nullopt},
        {".5", std::nullopt},
        {"1e3", std::nullopt},
        {"30s", std::nullopt},
        {" 30", std::nullopt},
        {"1.2.3", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(parseSeconds(c.Text), c.Want);
    }
}

// argv[0] is the program name and is skipped; -ro and -p=9 apply, and -verb after dir is returned
// as a positional, so Verbose stays false.
TEST(ApplyCommandLine, ReturnsThePositionalArgumentsOfARun) {
    Config config;
    char program[] = "tarnu", ro[] = "-ro", port[] = "-p=9", dir[] = "dir", extra[] = "-verb";
    char* argv[] = {program, ro, port, dir, extra};
    EXPECT_EQ(applyCommandLine(config, 5, argv), (Args{"dir", "-verb"}));
    EXPECT_TRUE(config.ReadOnly);
    EXPECT_EQ(config.Port, "9");
    EXPECT_FALSE(config.Verbose);
}

TEST(ApplyCommandLineDeathTest, ExitsZeroAfterHelpAndTwoAfterAnError) {
    // The threadsafe style re-executes the test binary for each death test, so the child starts
    // with no other threads running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char program[] = "tarnu", help[] = "--help", bad[] = "-x";
    char* helpArgv[] = {program, help};
    char* badArgv[] = {program, bad};
    Config config;
    // Help exits with code 0 and writes the option listing to standard error, whose first line is
    // the -auth entry.
    EXPECT_EXIT(applyCommandLine(config, 2, helpArgv), testing::ExitedWithCode(0),
                "^  -auth string\n");
    // An unknown option exits with code 2 after writing the error line and then the same listing
    // to standard error.
    EXPECT_EXIT(applyCommandLine(config, 2, badArgv), testing::ExitedWithCode(2),
                "^flag provided but not defined: -x\n  -auth string\n");
}

TEST(ApplyCommandLineDeathTest, ExitsZeroAfterTheVersionLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char program[] = "tarnu", version[] = "--version";
    char* argv[] = {program, version};
    Config config;
    // The line goes to standard output; standard error stays empty.
    EXPECT_EXIT(applyCommandLine(config, 2, argv), testing::ExitedWithCode(0), "^$");
    // "tarnu", a space, a dotted version, a line feed.
    std::string line = versionLine();
    // rfind from position 0 can only match at the very start, so this checks that the line begins
    // with "tarnu ".
    ASSERT_EQ(line.rfind("tarnu ", 0), 0u) << line;
    ASSERT_EQ(line.back(), '\n');
    // Drops the six-character prefix and the final line feed: for a line such as "tarnu 1.2\n" of
    // size 10, this is substr(6, 3), giving "1.2".
    std::string number = line.substr(6, line.size() - 7);
    EXPECT_FALSE(number.empty());
    EXPECT_EQ(number.find_first_not_of("0123456789."), std::string::npos) << line;
}

} // namespace
} // namespace tarnu
