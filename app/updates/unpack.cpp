/*
 * Turns a downloaded zip into a folder tree and reads the identity and minimum system from its
 * Info.json. unpackArchive opens the archive, creates the destination and hands both to
 * unpackInto, which checks and creates the entries in order through folder descriptors, then
 * judges the links once the whole tree is there. A refusal in there travels as an UpdateFailure
 * back to unpackArchive, which removes the destination and passes it on. checkUnpackedIdentity and
 * minimumSystemOf work on the finished tree and read Info.json anew on their own.
 */
#include "app/updates/unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "app/updates/updater.h"
#include "platform/storage/files.h"
#include "platform/storage/json_coding.h"
#include "platform/storage/zip_library.h"
#include "platform/text/localization.h"

namespace ondrel::updates {

ONDREL_ZIP_FUNCTIONS(ONDREL_ZIP_CALL)

namespace fs = std::filesystem;

namespace {

[[noreturn]] void invalid() { throw UpdateFailure(platform::text::localized("更新包无效")); }

// The entry's name as relative components; refused when it could leave the destination.
std::vector<std::string> components(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        invalid();
    // One trailing slash marks a folder and is dropped: "bin/" gives {"bin"}, while "bin//" still
    // ends in an empty part and is refused.
    if (name.back() == '/') name.remove_suffix(1);
    std::vector<std::string> parts;
    while (true) {
        auto slash = name.find('/');
        auto part = name.substr(0, slash);
        if (part.empty() || part == "." || part == "..") invalid();
        parts.emplace_back(part);
        if (slash == std::string_view::npos) break;
        name.remove_prefix(slash + 1);
    }
    return parts;
}

// A descriptor closed when it goes.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            if (fd >= 0) ::close(fd);
            // Leaves -1 behind, so the moved-from object closes nothing.
            fd = std::exchange(o.fd, -1);
        }
        return *this;
    }
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The folder `name` inside `parent`, made when missing. Never through a link: an existing link there is
// refused, so nothing written later can land outside the destination.
Fd folderIn(int parent, const std::string& name) {
    // An existing name is accepted here because the open below settles whether it is a real
    // folder: a file or a link fails there.
    if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) invalid();
    Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.fd < 0) invalid();
    return fd;
}

// Where a link's target leads, read against the tree on disk (links already there are followed, up to 40
// of them): whether it stays inside the destination.
bool staysInside(const fs::path& destination, std::vector<std::string> at, std::string_view target) {
    std::vector<std::string> pending;  // the components still to walk, the next one last
    auto push = [&](std::string_view text) {
        if (text.empty() || text.front() == '/') return false;
        std::vector<std::string> parts;
        std::size_t start = 0;
        while (start <= text.size()) {
            auto slash = std::min(text.find('/', start), text.size());
            parts.emplace_back(text.substr(start, slash - start));
            start = slash + 1;
        }
        // Stored backwards so the next component is at the back: "K/.." is added as "..", "K".
        pending.insert(pending.end(), parts.rbegin(), parts.rend());
        return true;
    };
    if (!push(target)) return false;
    int hops = 0;
    while (!pending.empty()) {
        auto part = std::move(pending.back());
        pending.pop_back();
        if (part.empty() || part == ".") continue;
        // Example: a link in a/b leads to "K/..", and K there is a link to "../..". K is replaced
        // by its target, so three ".." remain; the first two take `at` from {a, b} to {a} to {},
        // and the third finds it empty and is refused.
        if (part == "..") {
            if (at.empty()) return false;
            at.pop_back();
            continue;
        }
        // `at` names real folders only, so this looks at one entry of the tree and follows nothing.
        fs::path here = destination;
        for (const auto& p : at) here /= p;
        here /= part;
        struct stat st {};
        // A missing component counts as a plain name, so a dangling link is accepted while its
        // path stays inside.
        if (::lstat(here.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            // A loop keeps refilling `pending`, so the count is what ends the walk.
            if (++hops > 40) return false;
            std::error_code ec;
            auto next = fs::read_symlink(here, ec);
            // `at` lacks the link's own name, so the target is read from the folder that holds the
            // link; push refuses an absolute one.
            if (ec || !push(next.string())) return false;
            continue;
        }
        at.push_back(std::move(part));
    }
    return true;
}

struct DiscardArchive {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct CloseEntry {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using Archive = std::unique_ptr<zip_t, DiscardArchive>;
using Entry = std::unique_ptr<zip_file_t, CloseEntry>;

// The entries, into the destination that was just made.
void unpackInto(zip_t* archive, const fs::path& destination, std::uint64_t maxBytes) {
    Fd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.fd < 0) invalid();

    std::set<std::string> seen;
    std::vector<std::vector<std::string>> links;
    // Counts bytes as they are read out, across the whole archive, so sizes claimed by the headers
    // play no part in the limit.
    std::uint64_t total = 0;
    std::vector<char> buffer(1 << 20);
    zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive, i, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME)) invalid();
        std::string name = stat.name;
        bool folder = !name.empty() && name.back() == '/';
        auto parts = components(name);
        // Built from the components, so "bin/ondrel" and "bin/ondrel/" share the key "/bin/ondrel"
        // and the second is a duplicate.
        std::string key;
        for (const auto& p : parts) key += "/" + p;
        if (!seen.insert(key).second) invalid();

        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive, i, 0, &system, &attributes) != 0) invalid();
        // Unix archives keep the file mode in the upper 16 bits: 0100755 there means a regular
        // file with execute bits. From other systems the mode is 0, which makes a plain file with
        // 0644 unless the name ends in a slash.
        mode_t mode = system == ZIP_OPSYS_UNIX ? static_cast<mode_t>(attributes >> 16) : 0;
        auto type = mode & S_IFMT;
        if (type != 0 && type != S_IFREG && type != S_IFDIR && type != S_IFLNK) invalid();
        if (type == S_IFDIR) folder = true;

        // The entry's folder, one real folder at a time from the destination down.
        Fd parent;
        int at = root.fd;
        for (std::size_t p = 0; p + 1 < parts.size(); ++p) {
            // folderIn runs while the previous `parent` is still open; the assignment then closes
            // that one, so `at` has to move to the new descriptor at once.
            parent = folderIn(at, parts[p]);
            at = parent.fd;
        }
        const std::string& last = parts.back();
        if (folder) {
            // The returned descriptor closes at once; a folder already made for an earlier entry's
            // path is fine.
            folderIn(at, last);
            continue;
        }

        Entry entry(zip_fopen_index(archive, i, 0));
        if (!entry) invalid();
        std::string content;
        Fd out;
        if (type != S_IFLNK) {
            // Never through an existing link or over an existing file.
            out = Fd(::openat(at, last.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              (mode & 0111) ? 0755 : 0644));
            if (out.fd < 0) invalid();
        }
        while (true) {
            auto n = zip_fread(entry.get(), buffer.data(), buffer.size());
            if (n < 0) invalid();
            if (n == 0) break;
            total += static_cast<std::uint64_t>(n);
            if (total > maxBytes) invalid();
            if (type == S_IFLNK) {
                if (content.size() + n > 4096) invalid();
                content.append(buffer.data(), static_cast<std::size_t>(n));
            } else if (::write(out.fd, buffer.data(), static_cast<std::size_t>(n)) != n) {
                invalid();
            }
        }
        if (type == S_IFLNK) {
            // A zero byte would cut the target short in the C string given to symlinkat.
            if (content.empty() || content.front() == '/' || content.find('\0') != std::string::npos) invalid();
            if (::symlinkat(content.c_str(), at, last.c_str()) != 0) invalid();
            links.push_back(std::move(parts));
        } else if (::close(std::exchange(out.fd, -1)) != 0) {
            // close can report a write that failed late. The descriptor was taken out of `out`
            // first, so the destructor does not close it again.
            invalid();
        }
    }
    // Links are judged on the finished tree: one made later can change where an earlier one leads.
    for (const auto& link : links) {
        fs::path path = destination;
        for (const auto& p : link) path /= p;
        std::error_code ec;
        auto target = fs::read_symlink(path, ec);
        // Resolution starts in the folder holding the link, hence the path without its last
        // component.
        if (ec || !staysInside(destination, {link.begin(), link.end() - 1}, target.string())) invalid();
    }
}

}  // namespace

void unpackArchive(const fs::path& archivePath, const fs::path& destination, std::uint64_t maxBytes) {
    int error = 0;
    Archive archive(zip_open(archivePath.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error));
    if (!archive) invalid();
    // mkdir fails on an existing path, so the folder is known to be new; as this stands outside
    // the `try`, that failure does not remove what was there.
    if (::mkdir(destination.c_str(), 0755) != 0) invalid();
    try {
        unpackInto(archive.get(), destination, maxBytes);
    } catch (...) {
        // Nothing of a refused archive stays, least of all a link that leads out.
        std::error_code ignored;
        fs::remove_all(destination, ignored);
        throw;
    }
}

namespace {
nlohmann::json infoOf(const fs::path& unpacked) {
    auto text = platform::storage::readFile(unpacked / "share" / "ondrel" / "Info.json");
    return text ? platform::storage::decodeJsonOrDiscarded(*text) : nlohmann::json();
}
}  // namespace

void checkUnpackedIdentity(const fs::path& unpacked, const std::string& identifier, const std::string& version) {
    auto wrong = [] { return UpdateFailure(platform::text::localized("下载的不是预期的版本")); };
    auto info = infoOf(unpacked);
    // Covers a missing file, which gives null, as well as text that is not a JSON object.
    if (!info.is_object()) throw wrong();
    auto id = info.find("CFBundleIdentifier");
    auto short_ = info.find("CFBundleShortVersionString");
    if (id == info.end() || !id->is_string() || *id != identifier || short_ == info.end() || !short_->is_string() ||
        *short_ != version)
        throw wrong();
}

std::optional<std::string> minimumSystemOf(const fs::path& unpacked) {
    auto info = infoOf(unpacked);
    // Without an object the iterator is set to end(), so the test below handles both cases.
    auto minimum = info.is_object() ? info.find("LSMinimumSystemVersion") : info.end();
    if (minimum == info.end() || !minimum->is_string()) return std::nullopt;
    return minimum->get<std::string>();
}

}  // namespace ondrel::updates
