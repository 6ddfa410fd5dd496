#pragma once

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "app/updates/update_checker.h"
#include "platform/runtime/task.h"

namespace ondrel::updates {

// A failure the installer raises itself; what() is the localised text the user sees.
class UpdateFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The first steps of an installation: the release's files fetched into `workFolder` (created here) and
// checked. The checksum list must carry a valid Ed25519 signature under `publicKey` before any digest in
// it is trusted, and the archive must match its digest. Returns the archive's path. From the download on,
// a failure removes the work folder before it is thrown.
platform::runtime::Task<std::filesystem::path> fetchVerifiedArchive(Update update,
                                                                    platform::net::Url feed,
                                                                    std::string publicKey,
                                                                    std::filesystem::path workFolder,
                                                                    std::function<void(double)> progress);

// "OndrelUpdate-" and a new UUID, inside `temporary`.
std::filesystem::path newWorkFolder(const std::filesystem::path& temporary);

// SHA-256 of a file as 64 lower-case hex digits, read in 1 MiB pieces; throws std::system_error.
std::string sha256OfFile(const std::filesystem::path& file);

}  // namespace ondrel::updates
