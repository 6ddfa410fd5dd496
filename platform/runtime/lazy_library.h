#pragma once
// Shared libraries opened at their first use instead of at the start of the process. A program linked with
// FFmpeg, curl and espeak-ng loads two hundred libraries before main(), most of the CPU time of its start,
// for features a run may never use.
//
// A folder lists the functions it calls in an X-macro, declares a table of pointers to them
// (ONDREL_LAZY_MEMBER), a loader that fills it on first use (SharedLibraries, ONDREL_LAZY_RESOLVE) and, in its
// own namespace, one object per function under the function's own name (ONDREL_LAZY_CALL): unqualified calls
// in that namespace find the object before the global declaration, and since the object is not a function,
// argument-dependent lookup does not bring the global one back. The call sites read as plain library calls.
//
// A library that cannot be opened, or lacks one of the functions, leaves the table empty: every call then
// returns the table's failure value for its result type (a null pointer, or an error code of the library)
// without calling anything, so each feature takes its own error path at its first call.
#include <dlfcn.h>

#include <initializer_list>
#include <string>
#include <type_traits>

namespace ondrel::platform::runtime {

// A set of libraries opened together (RTLD_LOCAL: their symbols stay out of the global scope); opening one
// the program already loaded (a test that links it) returns that copy. They stay open for the process
// unless dropped.
class SharedLibraries {
public:
    explicit SharedLibraries(std::initializer_list<const char*> sonames) {
        for (const char* soname : sonames) {
            if (count_ == kMost || !(handles_[count_] = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL))) {
                const char* why = count_ == kMost ? nullptr : ::dlerror();
                problem_ = why ? why : soname;
                opened_ = false;
                break;
            }
            ++count_;
        }
    }
    bool opened() const { return opened_; }
    // Why the libraries did not open, as the loader tells it ("libcurl.so.4: cannot open shared object file:
    // ..."); empty when they did.
    const std::string& problem() const { return problem_; }
    // Sets `slot` to the function `name` of one of the libraries; false when none has it.
    template <class F>
    bool resolve(F& slot, const char* name) const {
        void* found = nullptr;
        for (int i = 0; i < count_ && !found; ++i) found = ::dlsym(handles_[i], name);
        slot = reinterpret_cast<F>(found);
        return found != nullptr;
    }
    void drop() {
        while (count_ > 0) ::dlclose(handles_[--count_]);
        opened_ = false;
    }

private:
    static constexpr int kMost = 8;
    void* handles_[kMost] = {};
    int count_ = 0;
    bool opened_ = true;
    std::string problem_;
};

// The entries of a table, by the type of the function pointer: Call<Member, table> stands for the function
// whose pointer is the table's member `Member`; `table` returns the loaded table (null when the library is
// missing) and `Table::failure<R>()` is what a call returns then.
template <class Function>
struct LazyCallOf;

template <class R, bool never, class... A>
struct LazyCallOf<R (*)(A...) noexcept(never)> {
    template <auto Member, auto table>
    struct Call {
        R operator()(A... args) const {
            if (const auto* t = table()) return (t->*Member)(args...);
            return std::remove_cvref_t<decltype(*table())>::template failure<R>();
        }
    };
};

// A C function with a variable argument list (curl_easy_setopt): the extra arguments pass on as given.
template <class R, bool never, class... A>
struct LazyCallOf<R (*)(A..., ...) noexcept(never)> {
    template <auto Member, auto table>
    struct Call {
        template <class... V>
        R operator()(A... args, V... more) const {
            if (const auto* t = table()) return (t->*Member)(args..., more...);
            return std::remove_cvref_t<decltype(*table())>::template failure<R>();
        }
    };
};

}  // namespace ondrel::platform::runtime

// Within a table struct: the member for the function `name`, typed by the library's own declaration.
#define ONDREL_LAZY_MEMBER(name) decltype(&::name) name = nullptr;
// Within a loader: `ok` stays true while `libraries` has each function, set into `table`.
#define ONDREL_LAZY_RESOLVE(name) ok = ok && libraries.resolve(table.name, #name);
// The loader of a folder's table: the table of `FUNCTIONS` (an X-macro list) from the libraries named,
// opened once for the process; null, with the libraries let go, when one of them or a function is missing.
#define ONDREL_LAZY_TABLE(Table, FUNCTIONS, ...)                                                               \
    static const Table* loaded = []() -> const Table* {                                                          \
        static Table table;                                                                                   \
        ::ondrel::platform::runtime::SharedLibraries libraries({__VA_ARGS__});                                \
        bool ok = libraries.opened();                                                                         \
        FUNCTIONS(ONDREL_LAZY_RESOLVE)                                                                        \
        if (ok) return &table;                                                                                \
        libraries.drop();                                                                                     \
        return nullptr;                                                                                       \
    }();                                                                                                      \
    return loaded
// Within the calling folder's namespace: the object standing for the function. (A declaration's attributes,
// such as warn_unused_result, do not pass into a template argument, which GCC would note at every entry.)
#define ONDREL_LAZY_CALL(Table, table, name)                                                                   \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wignored-attributes\"")                  \
    inline constexpr ::ondrel::platform::runtime::LazyCallOf<decltype(Table::name)>::Call<&Table::name, &table> \
        name{};                                                                                                \
    _Pragma("GCC diagnostic pop")
