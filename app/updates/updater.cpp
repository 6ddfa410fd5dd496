#include "app/updates/updater.h"

#include <unistd.h>

#include <cstdio>
#include <system_error>
#include <tuple>
#include <vector>

#include "app/updates/release_check.h"
#include "app/updates/swap.h"
#include "app/updates/unpack.h"
#include "platform/crypto/crypto.h"
#include "platform/net/file_download.h"
#include "platform/net/http_awaitables.h"
#include "platform/runtime/serial_queue.h"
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

rt::Task<std::string> fetchBytes(net::Url url) {
    net::HttpRequest request;
    request.url = url;
    auto result = co_await net::fetch(std::move(request));
    if (auto* error = std::get_if<net::HttpError>(&result)) throw std::runtime_error(error->description);
    co_return std::move(std::get<net::HttpReply>(result).body);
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
    auto outcome = co_await net::downloadToFile(std::move(request), archive, std::move(progress));
    if (outcome.error) throw std::runtime_error(outcome.error->description);
    if (outcome.status != 200) throw UpdateFailure(localized("下载失败（HTTP %lld）", (long long)outcome.status));
    if (outcome.fileError) throw std::runtime_error(*outcome.fileError);

    auto checksums = co_await fetchBytes(*update.checksums);
    auto signature = co_await fetchBytes(*update.signature);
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
    auto parent = target.installFolder.parent_path();
    if (target.installFolder.empty() || ::access(parent.c_str(), W_OK) != 0)
        throw failure("请先把应用拖进“应用程序”文件夹");
    auto work = newWorkFolder(target.temporary);
    auto archive = co_await fetchVerifiedArchive(update, target.feed, target.publicKey, work, std::move(progress));
    WorkFolderGuard guard{work};
    auto unpacked = work / "unpacked";
    unpackArchive(archive, unpacked);
    checkUnpackedIdentity(unpacked, target.identifier, update.version);
    // No minimum system version is shipped for Linux builds, so there is nothing further to compare.
    auto script = writeSwapScript(work);
    startSwap(script, target.processId, target.installFolder, unpacked, work);
    guard.keep = true;  // the script removes it
    if (target.quit) target.quit();
}

}  // namespace ondrel::updates
