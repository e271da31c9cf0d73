// The command-line options: the option table bound to Config, the parser, the usage text and
// the option listing.
#pragma once

#include "config.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu {

/// What the command line asked for.
struct OptionsOutcome {
    enum class Kind { Run, Help, Version, Error } Result = Kind::Run;
    std::vector<std::string> Positional; ///< everything after the options (Run only)
    std::string Error;                   ///< one-line message naming the problem (Error only)
};

/// Parses `args` (the arguments after the program name) into `config`. An option has one or
/// two leading dashes; a text option takes the next argument or the text after "="; a boolean
/// option alone turns on, and takes an explicit value only after "=". Parsing stops at the
/// first argument that is not an option ("-" included), or after "--". "-help" and "--help" ask
/// for the usage, "-version" and "--version" for the version line; an undefined option, a text
/// option without value, a bad boolean value or malformed syntax is an error. Options seen before
/// an error stay applied.
OptionsOutcome parseOptions(Config& config, const std::vector<std::string>& args);

/// A span of seconds as an option gives it: digits, optionally a point and up to three more
/// ("30", "0", "2.5"); nullopt for anything else, or for more than 10,000,000 s.
std::optional<std::chrono::milliseconds> parseSeconds(std::string_view text);

/// The usage line written on standard output: "\nusage: ./tarnu ~/directory-to-share\n\n".
std::string usageText();

/// Every option in alphabetical order, with its help text and its default unless that is empty
/// or false; written on standard error after the usage.
std::string optionListing();

/// The version line: "tarnu " and the version the program was built as.
std::string versionLine();

/// Parses the process's command line into `config` and returns the positional arguments.
/// On a help request writes the usage and listing and exits with status 0; on a version request
/// writes the version line on standard output and exits with status 0; on a parse error
/// writes the message, the usage and the listing and exits with status 2.
std::vector<std::string> applyCommandLine(Config& config, int argc, char** argv);

} // namespace tarnu
