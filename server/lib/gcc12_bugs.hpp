#pragma once

// g++ 12 at -O3 reports overlaps and copy sizes that cannot happen inside the std::string code it
// inlines (-Wrestrict, -Wstringop-overflow): for `"literal" + std::string`, GCC bug 105651; for
// assigning a one-character literal (`s = "/"`), GCC bug 105329. Both are fixed in later
// releases. The pair wraps only the one function that trips them:
//     TARNU_GCC12_STRING_BUGS_BEGIN
//     std::string f(...) { ... }
//     TARNU_GCC12_STRING_BUGS_END
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#define TARNU_GCC12_STRING_BUGS_BEGIN                                                              \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wrestrict\"")                \
        _Pragma("GCC diagnostic ignored \"-Wstringop-overflow\"")
#define TARNU_GCC12_STRING_BUGS_END _Pragma("GCC diagnostic pop")
#else
#define TARNU_GCC12_STRING_BUGS_BEGIN
#define TARNU_GCC12_STRING_BUGS_END
#endif
