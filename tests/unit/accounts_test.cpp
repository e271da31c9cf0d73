/*
 * Tests the account code from several sides: that passwordMatches checks a password against a
 * crypt(3) hash of each accepted method, that hashProblem refuses what is no usable hash with a
 * message naming the trouble, that parseAccounts and loadAccounts read an accounts file and report
 * a bad line with its file and line number, that parseBasic splits an Authorization header, and
 * that AccountTable::check combines all of these into a verdict. The basic helper builds the Basic
 * headers for the AccountTable test, and only the loadAccounts test touches the file system, in a
 * folder of its own.
 */
#include "accounts.hpp" // Test that the header is self-contained.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnu {
namespace {

// Hashes of the password "pass word:é" (a space, a colon and a non-ASCII letter, each of which
// a careless split or encoding would lose), as mkpasswd writes them.
const std::string kYescrypt =
    "$y$j9T$7TOfXOtPSUs5FtKHi/sYu.$4s6gAvjibbnukhy9DTW9nF.L6Y4TjNkJNE26ffVRO21";
const std::string kSha512 =
    "$6$ttf8BuhUt1/XuRkv$RF/.UsmAM.L3JNnh2rVWYSvM/0c1LxKd.qDqEUxXWgcuHfrNMDf"
    "uPc0FlNXr5xAf6oivx.hQ0/1.XAFiEK.9y0";
// Carries an explicit rounds setting, so a hash with the optional field between method and salt is
// verified too.
const std::string kSha512Rounds =
    "$6$rounds=1000$gkhJvg2Ha7ie4BQv$DUpsXdVxOklwekkh6YWWXEFdlOOio7D0N"
    "gun1jOyaIQfall840DEHl9IM5IthWCY0UT2c2kljSR1beeFu8Z05.";
const std::string kBcrypt = "$2b$05$eYVrf86ztR4kAilN2O75VuF1ziLAnvxlu/MMHL9sXT4RRDMePs7yW";
const std::string kGostYescrypt =
    "$gy$j9T$gKAWdKcW1QS9aIfT8ropG/$t3Jc/Xf7odAwFl6Cz5XKGzNepd.JpP0jhaWLBTv0vmA";
const std::string kScrypt =
    "$7$CU..../....n1h44SyTY8h86etniHdCH/$PAzQZKyGNxAoMp1.Ld9Z6.GygFg4faFOmsBCSJJNsE5";
// The letter is spelled as its two UTF-8 bytes, so the password is 12 bytes long; a check that
// folded or re-encoded it would fail here.
const std::string kPassword = "pass word:\xc3\xa9";

TEST(PasswordMatches, VerifiesEveryAcceptedMethod) {
    // Every hash must pass both checks: hashProblem finds nothing wrong, and passwordMatches
    // accepts this password and no near miss.
    for (const std::string& hash :
         {kYescrypt, kSha512, kSha512Rounds, kBcrypt, kGostYescrypt, kScrypt}) {
        SCOPED_TRACE(hash);
        EXPECT_EQ(hashProblem(hash), std::nullopt);
        EXPECT_TRUE(passwordMatches(kPassword, hash));
        // The plain ASCII "e" in place of the two-byte letter.
        EXPECT_FALSE(passwordMatches("pass word:e", hash));
        EXPECT_FALSE(passwordMatches("pass word:\xc3\xa9 ", hash)); // one byte more
        // An empty password never matches a real hash.
        EXPECT_FALSE(passwordMatches("", hash));
    }
}

TEST(PasswordMatches, NeverMatchesAMalformedHashOrAPasswordHoldingNul) {
    // crypt(3) answers "*0" to a setting it cannot use, and cuts a C string at its NUL.
    EXPECT_FALSE(passwordMatches("*0", "*0"));
    EXPECT_FALSE(passwordMatches("", ""));
    // The literal holds 14 bytes (the password, a NUL and an "x"); taking 13 keeps the password
    // plus one NUL, so a check that stopped at the NUL would see exactly kPassword and wrongly
    // match.
    EXPECT_FALSE(passwordMatches(std::string("pass word:\xc3\xa9\0x", 13), kYescrypt));
}

// Each case pairs a hash with a fragment of the expected message, so the wording may grow as long
// as the fragment stays.
TEST(HashProblem, RefusesWhatIsNoCompleteHashOfARecommendedMethod) {
    struct Case {
        std::string Hash;
        std::string WantPart; // a piece of the message that tells the user what to do
    } const cases[] = {
        {"", "no hash"},
        {"secret", "not a crypt(3) hash"},                             // a plain password
        {"HA.aE1cT/NaiY", "not a crypt(3) hash"},                      // DES
        {"$1$e1RDj544$TOaGWCt0TY2Bm.RmjxVT31", "not a crypt(3) hash"}, // MD5
        {"$apr1$abc$defghijklmnopqrstuvwxy", "not a crypt(3) hash"},   // Apache's MD5
        {"{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g=", "not a crypt(3) hash"},
        {"$5$rlnPbstLLfOvBh8A$CIdjAkcjyeG26j2EIjg1MYuScbIK1uMcDEcJSYN7L/3", "outdated"},
        {kYescrypt.substr(0, kYescrypt.size() - 1), "incomplete"}, // cut by a copy and paste
        {kYescrypt + "A", "incomplete"},
        {kSha512.substr(0, 20), "incomplete"}, // salt only
        {"$y$j9T$7TOfXOtPSUs5FtKHi/sYu.$", "incomplete"},
        {kYescrypt.substr(0, 30) + " " + kYescrypt.substr(31), "character"},
        {"$y$", "incomplete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Hash);
        std::optional<std::string> problem = hashProblem(c.Hash);
        // ASSERT stops this case when no problem is found, before the message is dereferenced.
        ASSERT_TRUE(problem.has_value());
        EXPECT_NE(problem->find(c.WantPart), std::string::npos) << *problem;
    }
}

TEST(ParseAccounts, ReadsNamesHashesAndTheReadOnlyFlag) {
    // A comment, an empty line and a line of spaces must all be skipped: five text lines yield
    // three accounts.
    const std::string text = "# who may use the share\n"
                             "alice:" +
                             kYescrypt +
                             "\n"
                             "\n"
                             "   \n"
                             "bob:" +
                             kSha512 +
                             ":ro\r\n" // a file saved with CRLF
                             "Zoë Ünal:" +
                             kBcrypt; // no final line feed
    // The second argument is the name the error messages give the file.
    std::vector<Account> accounts = parseAccounts(text, "accounts");
    ASSERT_EQ(accounts.size(), 3u);
    EXPECT_EQ(accounts[0].Name, "alice");
    EXPECT_EQ(accounts[0].Hash, kYescrypt);
    EXPECT_FALSE(accounts[0].ReadOnly);
    EXPECT_EQ(accounts[1].Name, "bob");
    EXPECT_EQ(accounts[1].Hash, kSha512);
    EXPECT_TRUE(accounts[1].ReadOnly);
    // Names may hold spaces and non-ASCII letters; only a colon ends them.
    EXPECT_EQ(accounts[2].Name, "Zoë Ünal");
    EXPECT_FALSE(accounts[2].ReadOnly);
}

TEST(ParseAccounts, DropsAByteOrderMarkAtTheStartOnly) {
    const std::string bom = "\xEF\xBB\xBF";
    std::vector<Account> accounts = parseAccounts(bom + "alice:" + kYescrypt + "\n", "accounts");
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0].Name, "alice");
    // Before a comment the mark goes too, so the comment stays one.
    EXPECT_EQ(parseAccounts(bom + "# x\nbob:" + kYescrypt, "accounts")[0].Name, "bob");
    // Elsewhere it is part of a name, as any other character.
    accounts = parseAccounts("alice:" + kYescrypt + "\n" + bom + "bob:" + kSha512, "accounts");
    ASSERT_EQ(accounts.size(), 2u);
    // Past the first line the mark stays in the name.
    EXPECT_EQ(accounts[1].Name, bom + "bob");
}

// Messages are compared whole; a file with no account at all names no line, since the fault is in
// no single line.
TEST(ParseAccounts, NamesTheFileAndLineOfAMalformedLine) {
    const std::string good = "alice:" + kYescrypt + "\n";
    struct Case {
        std::string Text;
        std::string Want; // the whole message
    } const cases[] = {
        {good + "bob\n", "accounts file /etc/acc, line 2: expected name:hash or name:hash:ro, "
                         "found no \":\""},
        {good + "bob:" + kYescrypt + ":ro:x\n",
         "accounts file /etc/acc, line 2: expected name:hash or name:hash:ro, found 4 fields"},
        {"# a\n\n:" + kYescrypt + "\n", "accounts file /etc/acc, line 3: the name is empty"},
        {"bob:" + kYescrypt + ":rw\n",
         "accounts file /etc/acc, line 1: unknown flag \"rw\" (the one flag is \"ro\")"},
        {"bob:" + kYescrypt + ":\n",
         "accounts file /etc/acc, line 1: unknown flag \"\" (the one flag is \"ro\")"},
        {"bob :" + kYescrypt + "\n",
         "accounts file /etc/acc, line 1: the name \"bob \" begins or ends with a space"},
        {"b\tob:" + kYescrypt + "\n",
         "accounts file /etc/acc, line 1: the name holds a control character"},
        {"bob:secret\n", "accounts file /etc/acc, line 1: account \"bob\": not a crypt(3) hash of "
                         "yescrypt (\"$y$...\"), SHA-512 (\"$6$...\") or bcrypt; make one with: "
                         "mkpasswd -m yescrypt"},
        {"bob:\n", "accounts file /etc/acc, line 1: account \"bob\": no hash after the name; make "
                   "one with: mkpasswd -m yescrypt"},
        {good + "# c\nalice:" + kSha512 + ":ro\n",
         "accounts file /etc/acc, line 3: account \"alice\" is given twice (first on line 1)"},
        {"", "accounts file /etc/acc: no account in it (one name:hash line at least)"},
        {"# nobody yet\n\n",
         "accounts file /etc/acc: no account in it (one name:hash line at least)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        try {
            parseAccounts(c.Text, "/etc/acc");
            // Reached only when parseAccounts returned instead of throwing.
            ADD_FAILURE() << "no error";
        } catch (const AccountsError& e) {
            EXPECT_EQ(std::string(e.what()), c.Want);
        }
    }
}

TEST(LoadAccounts, NamesAFileThatCannotBeRead) {
    // The process id keeps concurrent test runs out of each other's folder.
    auto dir =
        std::filesystem::temp_directory_path() / ("tarnu-accounts-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string missing = (dir / "missing").string();
    try {
        loadAccounts(missing);
        ADD_FAILURE() << "no error";
    } catch (const AccountsError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "accounts file " + missing + ": no such file or directory");
    }
    // A FIFO with no writer is refused at once, instead of holding the reader.
    std::string fifo = (dir / "fifo").string();
    // A FIFO nobody writes to: opening it for reading would wait, so loadAccounts must turn it
    // away without blocking.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    try {
        loadAccounts(fifo);
        ADD_FAILURE() << "no error";
    } catch (const AccountsError& e) {
        EXPECT_EQ(std::string(e.what()), "accounts file " + fifo + ": not a regular file");
    }
    std::string file = (dir / "accounts").string();
    // The temporary stream is flushed and closed at the end of this statement, before loadAccounts
    // opens the file.
    std::ofstream(file) << "carol:" << kSha512 << ":ro\n";
    std::vector<Account> accounts = loadAccounts(file);
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0].Name, "carol");
    EXPECT_TRUE(accounts[0].ReadOnly);
    std::filesystem::remove_all(dir);
}

// Each case is the header and the name and password it should give, or nullopt where parseBasic
// must refuse it.
TEST(ParseBasic, SplitsTheDecodedCredentialsAtTheFirstColon) {
    struct Case {
        std::string_view Header;
        std::optional<std::pair<std::string, std::string>> Want;
    } const cases[] = {
        {"Basic YWxpY2U6c2VjcmV0", {{"alice", "secret"}}},
        {"basic YWxpY2U6c2VjcmV0", {{"alice", "secret"}}},   // the scheme in any case
        {"BASIC   YWxpY2U6c2VjcmV0", {{"alice", "secret"}}}, // more spaces
        {"Basic YTpiOmM=", {{"a", "b:c"}}},                  // a colon inside the password
        {"Basic Og==", {{"", ""}}},                          // ":" alone: empty name and password
        {"Basic YWxpY2U=", std::nullopt},                    // "alice": no colon
        {"Basic YWxp\nY2U6c2VjcmV0", std::nullopt},
        {"Basic YQBiOmM=", std::nullopt}, // "a\0b:c": a NUL would cut the password short
        {"Basic", std::nullopt},
        {"Basic ", std::nullopt},
        {"Bearer YWxpY2U6c2VjcmV0", std::nullopt},
        {"BasicYWxpY2U6c2VjcmV0", std::nullopt},
        {"Basic !!!!", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Header);
        std::optional<Credentials> got = parseBasic(c.Header);
        // Checked before the fields so a missing result stops the case instead of reading Want on
        // nullopt.
        ASSERT_EQ(got.has_value(), c.Want.has_value());
        if (got) {
            EXPECT_EQ(got->Name, c.Want->first);
            EXPECT_EQ(got->Password, c.Want->second);
        }
    }
}

// "Basic " + base64 of name ":" password.
std::string basic(const std::string& nameAndPassword) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = "Basic ";
    // Three input bytes form one 24-bit group, which becomes four characters of six bits each.
    for (std::size_t i = 0; i < nameAndPassword.size(); i += 3) {
        unsigned n = static_cast<unsigned char>(nameAndPassword[i]) << 16;
        if (i + 1 < nameAndPassword.size())
            n |= static_cast<unsigned char>(nameAndPassword[i + 1]) << 8;
        if (i + 2 < nameAndPassword.size())
            n |= static_cast<unsigned char>(nameAndPassword[i + 2]);
        // Worked example: ":" alone is one byte, 0x3A, so n is 0x3A0000; bits 18 up give 14, "O",
        // bits 12 to 17 give 32, "g", and both later characters are "=", making "Og==" as in the
        // ParseBasic cases.
        out += kAlphabet[n >> 18 & 63];
        out += kAlphabet[n >> 12 & 63];
        // A group with fewer than three real bytes ends in "=" for each missing one.
        out += i + 1 < nameAndPassword.size() ? kAlphabet[n >> 6 & 63] : '=';
        out += i + 2 < nameAndPassword.size() ? kAlphabet[n & 63] : '=';
    }
    return out;
}

TEST(AccountTable, ChecksNameAndPassword) {
    // alice may write and bob is read-only; both verify against kPassword.
    const AccountTable table({{"alice", kYescrypt, false}, {"bob", kSha512, true}});
    using Verdict = AccountTable::Verdict;
    struct Case {
        std::string Header;
        Verdict Want;
        const char* Who;
    } const cases[] = {
        {basic("alice:" + kPassword), Verdict::Granted, "alice"},
        {basic("bob:" + kPassword), Verdict::Granted, "bob"},
        {basic("alice:pass word"), Verdict::WrongPassword, "alice"},
        {basic("Alice:" + kPassword), Verdict::UnknownName, nullptr}, // names are exact
        {basic("carol:" + kPassword), Verdict::UnknownName, nullptr},
        {basic(":" + kPassword), Verdict::UnknownName, nullptr},
        {"Basic not-base64", Verdict::Malformed, nullptr},
        {"Digest username=\"alice\"", Verdict::Malformed, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Header);
        // A check yields the verdict and a pointer to the account, which is null unless a name was
        // found.
        AccountTable::Check got = table.check(c.Header);
        EXPECT_EQ(got.Result, c.Want);
        if (c.Who == nullptr) {
            EXPECT_EQ(got.Who, nullptr);
            continue;
        }
        ASSERT_NE(got.Who, nullptr);
        EXPECT_EQ(got.Who->Name, c.Who);
    }
    // find looks up a name exactly and gives nullptr when it is absent.
    EXPECT_TRUE(table.find("bob")->ReadOnly);
    EXPECT_EQ(table.find("nobody"), nullptr);
}

} // namespace
} // namespace tarnu
