/*
 * Takes URLs apart, passes them to the desktop or to a handler in this process, and registers the
 * executable for the app's scheme through a desktop entry. The parsing functions are pure and
 * share percentDecoded. The two handlers, one for delivered URLs and one for failed openings, are
 * process-wide slots with a mutex each; they are copied under the lock and called outside it.
 * External programs are spawned with an argument array, so no shell reads a URL or path.
 */
#include "platform/system/url_scheme.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/storage/files.h"
#include "platform/storage/paths.h"
#include "platform/runtime/run_loop.h"

// POSIX leaves this declaration to the program. Both spawns pass it on, so the children get this
// process's environment.
extern char** environ;

namespace ondrel::platform::system {

namespace storage = platform::storage;

// Decodes in a single pass, so "%2541" gives "%41" and not "A". A '%' without two hex digits after
// it stays as it is: "100%" and "%zz" come out unchanged.
std::string percentDecoded(std::string_view s, bool plusIsSpace) {
    std::string out;
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) && hex(s[i + 2])) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else if (s[i] == '+' && plusIsSpace) {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

namespace {
std::string decode(const std::string& s) { return percentDecoded(s, true); }

// The mutexes and slots are function-local statics, built on first use, so they are ready even for
// a call made while other globals are being initialised.
std::mutex& handlerMutex() {
    static std::mutex m;
    return m;
}
std::function<bool(const std::string&)>& handlerSlot() {
    static std::function<bool(const std::string&)> h;
    return h;
}
}  // namespace

namespace {
// Only `text` is lowered, so `lower` must already be in lower case. The cast matters because
// tolower is undefined for negative char values.
bool equalsIgnoringCase(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != lower[i]) return false;
    return true;
}
}  // namespace

std::optional<std::string> localFilePath(std::string_view url) {
    // The scheme and the host in any letter case; "file:/p", "file:///p" and "file://localhost/p" all name /p.
    if (url.size() < 5 || !equalsIgnoringCase(url.substr(0, 5), "file:")) return std::nullopt;
    std::string_view rest = url.substr(5);
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const std::size_t slash = rest.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        const std::string_view host = rest.substr(0, slash);
        if (!host.empty() && !equalsIgnoringCase(host, "localhost")) return std::nullopt;
        rest.remove_prefix(slash);
    }
    if (rest.empty() || rest.front() != '/') return std::nullopt;
    // The query and fragment are cut off before decoding, so a "%3F" in a file name becomes '?'
    // without ending the path. '+' stays a plus sign here.
    return percentDecoded(rest.substr(0, rest.find_first_of("?#")));
}

bool isFileURL(std::string_view text) {
    // The size check comes first because substr throws when its start lies past the end.
    return text.size() >= 7 && equalsIgnoringCase(text.substr(0, 5), "file:") && text.substr(5, 2) == "//";
}

SchemeURL splitURL(const std::string& url) {
    SchemeURL out;
    std::string rest = url;
    // The fragment goes first, so a ':' or '?' inside it cannot be taken for a separator.
    if (auto hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
    if (auto colon = rest.find(':'); colon != std::string::npos) {
        out.scheme = rest.substr(0, colon);
        for (auto& c : out.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        rest = rest.substr(colon + 1);
    }
    std::string query;
    if (auto q = rest.find('?'); q != std::string::npos) {
        query = rest.substr(q + 1);
        rest.resize(q);
    }
    if (rest.starts_with("//")) {
        rest = rest.substr(2);
        auto slash = rest.find('/');
        out.host = rest.substr(0, slash);
        out.path = slash == std::string::npos ? "" : rest.substr(slash);
    } else {
        out.path = rest;
    }
    std::size_t pos = 0;
    // Items are split before they are decoded, so "%26" and "%3D" stay inside their name or value.
    // "a=b=c&&d" gives {a, "b=c"} and {d, ""}: the first '=' splits and empty items are skipped.
    // After a trailing '&' `pos` equals the size, which substr still accepts.
    while (!query.empty() && pos <= query.size()) {
        auto amp = query.find('&', pos);
        std::string item = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        if (!item.empty()) {
            auto eq = item.find('=');
            if (eq == std::string::npos) out.query.emplace_back(decode(item), "");
            else out.query.emplace_back(decode(item.substr(0, eq)), decode(item.substr(eq + 1)));
        }
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
    return out;
}

namespace {
std::mutex& openFailureMutex() {
    static std::mutex m;
    return m;
}
std::function<void(const std::string&)>& openFailureSlot() {
    static std::function<void(const std::string&)> handler;
    return handler;
}
// Callable from any thread. The handler is looked up when the posted task runs, so one replaced or
// cleared in the meantime is not called. It runs with the mutex released and may therefore install
// another handler itself.
void tellOpenFailure(const std::weak_ptr<runtime::detail::LoopCore>& core, std::string target) {
    runtime::detail::postToCore(core, [target = std::move(target)] {
        std::function<void(const std::string&)> handler;
        {
            std::lock_guard lock(openFailureMutex());
            handler = openFailureSlot();
        }
        if (handler) handler(target);
    });
}
}  // namespace

void setOpenFailureHandler(std::function<void(const std::string& target)> handler) {
    std::lock_guard lock(openFailureMutex());
    openFailureSlot() = std::move(handler);
}

void openURL(const std::string& url) {
    const auto core = runtime::RunLoop::main().core();
    std::string program = "xdg-open";
    char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid;
    // A non-zero result means that no child was started, so there is nothing to wait for and the
    // failure is told at once.
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) return tellOpenFailure(core, url);
    // xdg-open may wait for the program it starts: its answer is awaited off the main thread, and it is
    // reaped so no zombie stays.
    std::thread([pid, url, core] {
        int status = 0;
        // A signal can interrupt the wait before the child has ended, so it is repeated.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // A program ended by a signal has no exit code and counts as a failure too.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) tellOpenFailure(core, url);
    }).detach();
}

void setURLHandler(std::function<bool(const std::string&)> handler) {
    std::lock_guard lock(handlerMutex());
    handlerSlot() = std::move(handler);
}

// The handler runs on the caller's thread, after the lock is released, so it may call
// setURLHandler. Without a handler the URL counts as not taken.
bool deliverURL(const std::string& url) {
    std::function<bool(const std::string&)> handler;
    {
        std::lock_guard lock(handlerMutex());
        handler = handlerSlot();
    }
    return handler && handler(url);
}

std::optional<std::string> desktopExecArgument(const std::string& argument) {
    // Quoting first ("`$\ escaped inside double quotes), then the string escape of the value (each backslash
    // doubled); '%' is the field-code escape.
    std::string quoted = "\"";
    for (char c : argument) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
        // The entry is unescaped twice. '$' is written as \\$, which the string escape turns into
        // \$ and the quoting into $. A backslash gets three more in front, four in all.
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += "\\\\";
        if (c == '\\') quoted += "\\";
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::optional<std::string> desktopEntry(const std::string& executable) {
    auto quoted = desktopExecArgument(executable);
    if (!quoted) return std::nullopt;
    // %u stands outside the quotes because field codes are not allowed inside a quoted argument.
    // The desktop puts the opened URL in its place.
    return "[Desktop Entry]\nType=Application\nName=Ondrel\nExec=" + *quoted +
           " %u\nNoDisplay=true\nMimeType=x-scheme-handler/ondrel;\n";
}

std::optional<std::string> registerURLScheme(const std::filesystem::path& executable,
                                             const std::filesystem::path& dataHome, bool setDefault) {
    // Built before anything touches the disk, so a path that cannot be quoted leaves no folder
    // behind.
    auto entry = desktopEntry(executable.string());
    if (!entry) return "the executable's path cannot be written into a desktop entry";
    auto folder = dataHome / "applications";
    if (auto error = storage::createFolder(folder)) return error->message();
    // The entry must be in place before xdg-mime is given its name. If xdg-mime then fails, the
    // entry stays written.
    if (auto error = storage::writeAtomically(folder / kDesktopEntryName, *entry)) return error->message();
    if (!setDefault) return std::nullopt;
    std::vector<std::string> args = {"xdg-mime", "default", kDesktopEntryName, "x-scheme-handler/ondrel"};
    std::vector<char*> argv;
    // argv points into the strings of `args`, which must stay unchanged until the spawn. The
    // closing null ends the list.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, "xdg-mime", nullptr, nullptr, argv.data(), environ) != 0) return "xdg-mime could not start";
    int status = 0;
    // Unlike openURL, this blocks the caller until the program ends, because its result is part of
    // the return value.
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "xdg-mime failed";
    return std::nullopt;
}

std::optional<std::string> registerURLScheme(bool setDefault) {
    return registerURLScheme(storage::executablePath(), storage::applicationSupport(), setDefault);
}

}  // namespace ondrel::platform::system
