#include "app/updates/unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "app/updates/updater.h"
#include "platform/storage/files.h"
#include "platform/text/localization.h"

namespace ondrel::updates {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void invalid() { throw UpdateFailure(platform::text::localized("更新包无效")); }

// The entry's name as relative components; refused when it could leave the destination.
std::vector<std::string> components(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        invalid();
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

// Whether a link at `parts` (inside the destination) with `target` stays inside, read lexically.
bool linkStaysInside(const std::vector<std::string>& parts, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    std::vector<std::string> at(parts.begin(), parts.end() - 1);
    std::string_view rest = target;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        auto part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (at.empty()) return false;
            at.pop_back();
        } else {
            at.emplace_back(part);
        }
    }
    return true;
}

using Archive = std::unique_ptr<zip_t, decltype(&zip_discard)>;
using Entry = std::unique_ptr<zip_file_t, decltype(&zip_fclose)>;

}  // namespace

void unpackArchive(const fs::path& archivePath, const fs::path& destination, std::uint64_t maxBytes) {
    int error = 0;
    Archive archive(zip_open(archivePath.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error), zip_discard);
    if (!archive) invalid();
    std::error_code ec;
    if (fs::exists(destination, ec) || !fs::create_directory(destination, ec)) invalid();

    std::set<std::string> seen;
    std::uint64_t total = 0;
    std::vector<char> buffer(1 << 20);
    zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive.get(), i, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME)) invalid();
        std::string name = stat.name;
        bool folder = !name.empty() && name.back() == '/';
        auto parts = components(name);
        std::string key;
        for (const auto& p : parts) key += "/" + p;
        if (!seen.insert(key).second) invalid();

        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive.get(), i, 0, &system, &attributes) != 0) invalid();
        mode_t mode = system == ZIP_OPSYS_UNIX ? static_cast<mode_t>(attributes >> 16) : 0;
        auto type = mode & S_IFMT;
        if (type != 0 && type != S_IFREG && type != S_IFDIR && type != S_IFLNK) invalid();
        if (type == S_IFDIR) folder = true;

        fs::path target = destination;
        for (const auto& p : parts) target /= p;
        if (folder) {
            fs::create_directories(target, ec);
            if (ec) invalid();
            continue;
        }
        fs::create_directories(target.parent_path(), ec);
        if (ec) invalid();

        Entry entry(zip_fopen_index(archive.get(), i, 0), zip_fclose);
        if (!entry) invalid();
        std::string content;
        int fd = -1;
        if (type != S_IFLNK) {
            // Never through an existing link or over an existing file.
            fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, (mode & 0111) ? 0755 : 0644);
            if (fd < 0) invalid();
        }
        std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) {
            if (*f >= 0) ::close(*f);
        });
        while (true) {
            auto n = zip_fread(entry.get(), buffer.data(), buffer.size());
            if (n < 0) invalid();
            if (n == 0) break;
            total += static_cast<std::uint64_t>(n);
            if (total > maxBytes) invalid();
            if (type == S_IFLNK) {
                if (content.size() + n > 4096) invalid();
                content.append(buffer.data(), static_cast<std::size_t>(n));
            } else if (::write(fd, buffer.data(), static_cast<std::size_t>(n)) != n) {
                invalid();
            }
        }
        if (type == S_IFLNK) {
            if (!linkStaysInside(parts, content)) invalid();
            fs::create_symlink(content, target, ec);
            if (ec) invalid();
        } else if (::close(std::exchange(fd, -1)) != 0) {
            invalid();
        }
    }
}

void checkUnpackedIdentity(const fs::path& unpacked, const std::string& identifier, const std::string& version) {
    auto wrong = [] { return UpdateFailure(platform::text::localized("下载的不是预期的版本")); };
    auto text = platform::storage::readFile(unpacked / "share" / "ondrel" / "Info.json");
    if (!text) throw wrong();
    auto info = nlohmann::json::parse(*text, nullptr, false);
    if (!info.is_object()) throw wrong();
    auto id = info.find("CFBundleIdentifier");
    auto short_ = info.find("CFBundleShortVersionString");
    if (id == info.end() || !id->is_string() || *id != identifier || short_ == info.end() || !short_->is_string() ||
        *short_ != version)
        throw wrong();
}

}  // namespace ondrel::updates
