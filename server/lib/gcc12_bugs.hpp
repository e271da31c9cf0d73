// Work-arounds for faults of g++ 12, gathered in one place. Each site that works around one
// carries a comment "GCC12: <tag>" naming it, so that `grep -rn "GCC12:" .` finds them all and
// they can go together once the compiler is newer.
//
// string-bugs
//     At -O3, g++ 12 reports overlaps and copy sizes that cannot happen inside the std::string
//     code it inlines (-Wrestrict, -Wstringop-overflow): for `"literal" + std::string`, GCC bug
//     105651; for assigning a one-character literal (`s = "/"`), GCC bug 105329. Both are fixed in
//     later releases. TARNU_GCC12_STRING_BUGS_BEGIN/END wrap only the one function that trips
//     them.
// co_await-temporary
//     A temporary with a non-trivial destructor made inside a co_await expression (a lambda
//     converted to the std::function argument of offload, say) can be destroyed twice. Such
//     values are named in a variable before the co_await.
// lambda-coroutine
//     A capturing lambda coroutine handed to co_spawn can be destroyed twice (a double free
//     under a few thousand requests). Spawned coroutines are plain functions, or capture-less
//     lambdas that get their state by pointer.
// coroutine-this
//     A lambda made inside a member coroutine that captures `this` implicitly (by [&]) can
//     read it as null. `this` is named in a variable and captured by that name.
// co_await-condition
//     A co_await inside an if condition can be miscompiled. The result is awaited into a
//     variable first.
// coroutine-array-init
//     Braced lists and local arrays inside a coroutine are rejected with "array used as
//     initializer". Buffers are gathered in named vectors instead.
// build-warnings (in CMakeLists.txt)
//     Under the sanitizers g++ 12 reports false "maybe uninitialized" inside Beast's parser, and
//     under ThreadSanitizer it warns about Asio's atomic_thread_fence; both are silenced there.
#pragma once

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#define TARNU_GCC12_STRING_BUGS_BEGIN                                                              \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wrestrict\"")                \
        _Pragma("GCC diagnostic ignored \"-Wstringop-overflow\"")
#define TARNU_GCC12_STRING_BUGS_END _Pragma("GCC diagnostic pop")
#else
#define TARNU_GCC12_STRING_BUGS_BEGIN
#define TARNU_GCC12_STRING_BUGS_END
#endif
