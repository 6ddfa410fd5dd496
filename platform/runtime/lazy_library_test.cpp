#include "platform/runtime/lazy_library.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace ondrel::platform::runtime {
namespace {

// Two functions of the C library, one of a fixed and one of a variable argument list, through a table.
#define LAZY_TEST_FUNCTIONS(X) X(strlen) X(snprintf)

// Typed by hand: the C library's own declarations carry attributes a template argument drops.
struct LibcTable {
    size_t (*strlen)(const char*) noexcept = nullptr;
    int (*snprintf)(char*, size_t, const char*, ...) = nullptr;
    template <class R>
    static R failure() {
        return R(-7);
    }
};

const LibcTable* loaded = nullptr;
const LibcTable* libcTable() { return loaded; }

// Loads the table as a folder's loader does, from `soname`, also asking for `extra` when given.
void load(const char* soname, const char* extra) {
    static LibcTable table;
    table = {};
    SharedLibraries libraries({soname});
    bool ok = libraries.opened();
    LAZY_TEST_FUNCTIONS(ONDREL_LAZY_RESOLVE)
    void (*missing)() = nullptr;
    if (extra) ok = ok && libraries.resolve(missing, extra);
    if (!ok) libraries.drop();
    loaded = ok ? &table : nullptr;
}

#define LAZY_TEST_CALL(name) ONDREL_LAZY_CALL(LibcTable, libcTable, name)
LAZY_TEST_FUNCTIONS(LAZY_TEST_CALL)

struct Case {
    const char* soname;
    const char* extra;
    bool available;
};

TEST(LazyLibrary, CallsReachTheLibraryOrFailWithoutCallingIt) {
    const Case cases[] = {
        {"libc.so.6", nullptr, true},
        {"libondrel-no-such-library.so.0", nullptr, false},
        // A library that lacks one function of the table counts as missing: no call reaches the others.
        {"libc.so.6", "ondrel_no_such_function", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.soname) + (c.extra ? std::string(" + ") + c.extra : ""));
        load(c.soname, c.extra);
        EXPECT_EQ(libcTable() != nullptr, c.available);
        // Unqualified, these are the table's entries, not the global declarations.
        EXPECT_EQ(strlen("four"), c.available ? 4u : size_t(-7));
        char text[16] = "untouched";
        // A double passes in its own registers; printed without a decimal point, whatever the locale.
        EXPECT_EQ(snprintf(text, sizeof text, "%d-%s-%.0f", 12, "ab", 7.0), c.available ? 7 : -7);
        EXPECT_STREQ(text, c.available ? "12-ab-7" : "untouched");
    }
}

}  // namespace
}  // namespace ondrel::platform::runtime
