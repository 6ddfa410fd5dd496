#include "app/updates/updater.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <tuple>
#include <vector>

#include "app/settings/dev_build.h"
#include "app/updates/capped_read.h"
#include "app/updates/release_check.h"
#include "app/updates/swap.h"
#include "app/updates/unpack.h"
#include "platform/crypto/crypto.h"
#include "platform/net/file_download.h"
#include "platform/net/http_client.h"
#include "platform/runtime/serial_queue.h"
#include "platform/storage/files.h"
#include "platform/storage/paths.h"
#include "platform/text/localization.h"

namespace ondrel::updates {

namespace net = platform::net;
namespace rt = platform::runtime;
namespace fs = std::filesystem;
using platform::text::localized;

namespace {

UpdateFailure failure(std::string_view text) { return UpdateFailure(localized(text)); }

// The last path component of the archive's address, when it is a plain file name.
std::optional<std::string> archiveName(const net::Url& zip) {
    auto path = zip.path();
    auto name = path.substr(path.find_last_of('/') + 1);
    if (name.empty() || name == "." || name == ".." || name.find('%') != std::string::npos) return std::nullopt;
    return name;
}

// A small file of the release, capped as the feed is; a transport error is thrown as it is.
rt::Task<std::string> fetchBytes(net::Url url, std::size_t maxBytes) {
    net::HttpRequest request;
    request.url = url;
    auto read = co_await readCapped(std::move(request), net::HttpClient::shared(), maxBytes);
    if (read.error) throw std::runtime_error(*read.error);
    if (!read.body) throw failure("更新包无效");
    co_return std::move(*read.body);
}

// What a release's own folder may hold at its top, and in bin/ and share/; a folder holding anything
// else (a prefix shared with other programs, a build tree) is never swapped as a whole.
bool onlyReleaseEntries(const fs::path& folder, std::initializer_list<std::string_view> allowed) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (std::find(allowed.begin(), allowed.end(), it->path().filename().string()) == allowed.end()) return false;
    return !ec;
}

rt::SerialQueue& hashQueue() {
    static rt::SerialQueue* queue = new rt::SerialQueue("update-hash");
    return *queue;
}

// Removes the work folder when dropped without being released.
struct WorkFolderGuard {
    fs::path folder;
    bool keep = false;
    ~WorkFolderGuard() {
        std::error_code ignored;
        if (!keep) fs::remove_all(folder, ignored);
    }
};

}  // namespace

std::optional<std::string> installFolderProblem(const fs::path& folder) {
    if (folder.empty() || !fs::is_regular_file(folder / "share" / "ondrel" / "Info.json"))
        return localized("这份应用不是安装好的发布版本，不能自动更新");
    // A package's system folder (/usr): only the package manager may replace what is there, and a copy
    // that another user owns is not this user's to swap, even where its folder may be written.
    struct stat own {}, program {};
    if (::access(folder.c_str(), W_OK) != 0 || ::access(folder.parent_path().c_str(), W_OK) != 0 ||
        ::stat(folder.c_str(), &own) != 0 || ::stat((folder / "bin" / "ondrel").c_str(), &program) != 0 ||
        own.st_uid != ::geteuid() || program.st_uid != ::geteuid())
        return localized("应用装在系统文件夹里，请用系统的软件包管理器更新");
    if (!onlyReleaseEntries(folder, {"bin", "share"}) ||
        !onlyReleaseEntries(folder / "bin", {"ondrel", "verify-ondrel-audio-driver"}) ||
        !onlyReleaseEntries(folder / "share", {"ondrel", "applications", "icons"}))
        return localized("应用所在的文件夹里还有别的程序，不能整体替换，请手动安装新版本");
    return std::nullopt;
}

InstallTarget runningCopy() {
    InstallTarget target;
    auto exe = platform::storage::executablePath();
    if (!exe.empty()) target.installFolder = exe.parent_path().parent_path();
    target.identifier = BundleInfo::main().bundleIdentifier.value_or("");
    if (auto key = platform::storage::readFile(target.installFolder / releaseKeyFile)) {
        auto first = key->find_first_not_of(" \t\r\n"), last = key->find_last_not_of(" \t\r\n");
        if (first != std::string::npos) target.publicKey = key->substr(first, last - first + 1);
    }
    target.processId = int(::getpid());
    std::error_code ec;
    target.temporary = fs::temp_directory_path(ec);
    target.system = runningSystem();
    return target;
}

SystemVersion runningSystem() {
    struct utsname name {};
    if (::uname(&name) != 0) return {};
    // "6.1.0-18-amd64": the numbers before the first piece that is not one.
    std::string_view release = name.release;
    release = release.substr(0, release.find_first_not_of("0123456789."));
    auto parts = versionParts(release);
    parts.resize(3, 0);
    return {parts[0], parts[1], parts[2]};
}

bool runs(std::string_view minimum, SystemVersion version) {
    auto parts = versionParts(minimum);
    parts.resize(3, 0);
    return std::tuple(version.major, version.minor, version.patch) >= std::tuple(parts[0], parts[1], parts[2]);
}

fs::path newWorkFolder(const fs::path& temporary) {
    auto b = platform::crypto::randomBytes(16);
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    auto hex = platform::crypto::toHex(b);
    for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return temporary / ("OndrelUpdate-" + hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
                        hex.substr(16, 4) + "-" + hex.substr(20));
}

std::string sha256OfFile(const fs::path& file) {
    std::unique_ptr<std::FILE, decltype(&std::fclose)> in(std::fopen(file.c_str(), "rb"), std::fclose);
    if (!in) throw std::system_error(errno, std::generic_category(), file.string());
    platform::crypto::Sha256 hash;
    std::vector<std::uint8_t> buffer(1 << 20);
    while (auto n = std::fread(buffer.data(), 1, buffer.size(), in.get())) hash.update({buffer.data(), n});
    if (std::ferror(in.get())) throw std::system_error(EIO, std::generic_category(), file.string());
    auto digest = hash.finish();
    return platform::crypto::toHex(digest);
}

rt::Task<fs::path> fetchVerifiedArchive(Update update, net::Url feed, std::string publicKey,
                                        fs::path workFolder, std::function<void(double)> progress) {
    const char* noFiles = "这个版本没有可安装的文件";
    if (!update.zip || !update.checksums) throw failure(noFiles);
    for (const auto& url : {update.zip, update.checksums, update.signature})
        if (url && !allowedDownload(*url, feed)) throw failure(noFiles);
    if (!update.signature || publicKey.empty()) throw failure("更新包无效");
    auto name = archiveName(*update.zip);
    if (!name) throw failure(noFiles);

    fs::create_directories(workFolder);
    WorkFolderGuard guard{workFolder};
    auto archive = workFolder / *name;

    net::HttpRequest request;
    request.url = *update.zip;
    // The feed is not signed: the size it states may lower the ceiling, never raise it.
    const std::uint64_t bound =
        update.size > 0 ? std::min(std::uint64_t(update.size), maxArchiveBytes) : maxArchiveBytes;
    auto outcome = co_await net::downloadToFile(std::move(request), archive, std::move(progress), bound);
    if (outcome.tooLarge) throw failure("下载的文件校验不通过");
    if (outcome.error) throw std::runtime_error(outcome.error->description);
    if (outcome.status != 200) throw UpdateFailure(localized("下载失败（HTTP %lld）", (long long)outcome.status));
    if (outcome.fileError) throw std::runtime_error(*outcome.fileError);

    auto checksums = co_await fetchBytes(*update.checksums, maxChecksumBytes);
    auto signature = co_await fetchBytes(*update.signature, maxSignatureBytes);
    if (!verifyEd25519(checksums, signature, publicKey)) throw failure("更新包无效");

    auto expected = expectedHash(*name, checksums);
    if (!expected) throw failure("下载的文件校验不通过");
    // Hashed off the main thread; the callable is named so no temporary lives across the suspension.
    std::function<std::string()> hashArchive = [archive] { return sha256OfFile(archive); };
    std::string digest = co_await rt::onQueue(hashQueue(), hashArchive);
    if (digest != *expected) throw failure("下载的文件校验不通过");
    guard.keep = true;
    co_return archive;
}

rt::Task<void> install(Update update, InstallTarget target, std::function<void(double)> progress) {
    if (!update.zip || !update.checksums) throw failure("这个版本没有可安装的文件");
    if (auto problem = installFolderProblem(target.installFolder)) throw UpdateFailure(*problem);
    // Without the key its releases are signed with, this copy can trust no download: it is not the
    // package that is at fault.
    if (target.publicKey.empty()) throw failure("这份应用无法核对更新包的签名，请从发布页下载新版本");
    auto work = newWorkFolder(target.temporary);
    auto archive = co_await fetchVerifiedArchive(update, target.feed, target.publicKey, work, std::move(progress));
    WorkFolderGuard guard{work};
    auto unpacked = work / "unpacked";
    unpackArchive(archive, unpacked);
    checkUnpackedIdentity(unpacked, target.identifier, update.version);
    if (auto minimum = minimumSystemOf(unpacked); minimum && !runs(*minimum, target.system))
        throw UpdateFailure(localized("新版本需要 Linux %@ 或更新版本", *minimum));
    auto script = writeSwapScript(work);
    startSwap(script, target.processId, target.installFolder, unpacked, work);
    guard.keep = true;  // the script removes it
    if (target.quit) target.quit();
}

}  // namespace ondrel::updates
