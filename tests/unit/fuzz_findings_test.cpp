// Regression tests for what the fuzzing harnesses in fuzz/ found, one case per finding.
#include "config.hpp"
#include "confine.hpp"
#include "failure.hpp"
#include "options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnu {
namespace {

// fuzz/options: an undefined option whose name holds a line feed or a carriage return made the
// "one-line" parse error span several lines on the terminal.
TEST(FuzzFindings, ParseErrorsStayOnOneLineWhateverTheArgumentHolds) {
    const std::vector<std::vector<std::string>> lines = {
        {"-\f\n"}, {"-pr\refix"}, {"---x\ny"}, {"--a\tb=1"}};
    for (const auto& args : lines) {
        Config config;
        OptionsOutcome outcome = parseOptions(config, args);
        ASSERT_EQ(outcome.Result, OptionsOutcome::Kind::Error) << args[0];
        EXPECT_EQ(outcome.Error.find_first_of("\r\n\f\t"), std::string::npos) << outcome.Error;
    }
    Config config;
    EXPECT_EQ(parseOptions(config, {"-x\ny"}).Error, "flag provided but not defined: -x\\ny");
}

// fuzz/confine: a NUL byte cuts the path short in every system call, so "..\0" confined to
// "<root>/..\0" would reach the root's parent; with hidden-file skipping on too, since the
// text holds no "/.".
TEST(FuzzFindings, ConfinementRefusesATextHoldingNul) {
    Config config;
    config.Root = "/srv/share";
    config.FollowLinks = true;
    for (std::string text :
         {std::string("..\0", 3), std::string("/a\0/../../b", 11), std::string("/..\0x", 5)}) {
        EXPECT_THROW(confinedText(config, text), Failure) << text.size();
    }
}

} // namespace
} // namespace tarnu
