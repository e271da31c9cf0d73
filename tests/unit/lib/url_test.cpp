#include "lib/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnu {
namespace {

// The suggested name of a download: no byte of it can end the quoted string, forge a header
// or pick another extension, and the whole name still reaches browsers through filename*.
TEST(AttachmentDisposition, QuotesASafeNameAndEncodesTheWholeOne) {
    struct Case {
        std::string Name, Want;
    } const cases[] = {
        {"docs.zip", R"(attachment; filename="docs.zip"; filename*=UTF-8''docs.zip)"},
        {".zip", R"(attachment; filename=".zip"; filename*=UTF-8''.zip)"},
        {"my folder.zip",
         R"(attachment; filename="my folder.zip"; filename*=UTF-8''my%20folder.zip)"},
        {"a\".exe\".zip", R"(attachment; filename="a.exe.zip"; filename*=UTF-8''a%22.exe%22.zip)"},
        {"a\\b.zip", R"(attachment; filename="ab.zip"; filename*=UTF-8''a%5Cb.zip)"},
        {std::string("nul\0.exe.zip", 12),
         R"(attachment; filename="nul.exe.zip"; filename*=UTF-8''nul.exe.zip)"},
        {"cr\r\nX-Injected: 1.zip",
         R"(attachment; filename="crX-Injected: 1.zip"; filename*=UTF-8''crX-Injected%3A%201.zip)"},
        {"caf\xc3\xa9.zip",
         "attachment; filename=\"caf\xc3\xa9.zip\"; filename*=UTF-8''caf%C3%A9.zip"},
        {"50%;x=y,'z'.zip",
         R"(attachment; filename="50%;x=y,'z'.zip"; filename*=UTF-8''50%25%3Bx%3Dy%2C%27z%27.zip)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(attachmentDisposition(c.Name), c.Want) << c.Name;
}

} // namespace
} // namespace tarnu
