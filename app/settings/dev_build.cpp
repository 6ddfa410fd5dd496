/*
 * Works out whether the process is a development build and derives from that its label, log path,
 * notification name, support folder and version. The facts come from the package's information
 * file, found relative to the executable, and from one environment variable. Pure functions ending
 * in "For" or "In" hold the rules, while the parameterless ones feed them the process's own
 * values. Label, channel, bundle information and version are kept in function statics, so the
 * first call fixes them for the rest of the run.
 */
#include "app/settings/dev_build.h"

#include <cstdlib>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/settings/debug_log.h"
#include "platform/storage/defaults.h"
#include "platform/storage/paths.h"

namespace ondrel {

namespace {

// The type check comes before get(), which would throw on a number or boolean.
std::optional<std::string> textValue(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

BundleInfo BundleInfo::load(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    // With exceptions off, malformed text gives a discarded value, which is not an object and so
    // falls into the check below.
    nlohmann::json object = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (!object.is_object()) return {};
    BundleInfo info;
    info.bundleIdentifier = textValue(object, "CFBundleIdentifier");
    info.bundleName = textValue(object, "CFBundleName");
    info.ondrelDev = textValue(object, "OndrelDev");
    info.shortVersion = textValue(object, "CFBundleShortVersionString");
    return info;
}

// Goes up two levels from the executable: /usr/bin/ondrel leads to /usr/share/ondrel/Info.json. If
// the link cannot be read the path is empty, load() finds no file, and the run counts as a local
// build.
std::filesystem::path BundleInfo::defaultPath() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return exe.parent_path().parent_path() / "share" / "ondrel" / "Info.json";
}

const BundleInfo& BundleInfo::main() {
    static const BundleInfo info = load(defaultPath());
    return info;
}

// The marker is tested first, so it wins even when a bundle identifier is present. Only its
// presence matters: an empty marker still makes a development build.
std::optional<std::string> DevBuild::labelFor(const BundleInfo& info) {
    if (info.ondrelDev) return info.ondrelDev;
    if (!info.bundleIdentifier) return std::string(localBuildLabel);
    return std::nullopt;
}

std::optional<std::string> DevBuild::channelFor(const char* environmentValue) {
    if (environmentValue == nullptr || *environmentValue == '\0') return std::nullopt;
    return std::string(environmentValue);
}

std::string DevBuild::logPathFor(bool development, const std::optional<std::string>& channel) {
    std::string path = development ? "/tmp/ondrel-dev-debug" : "/tmp/ondrel-debug";
    if (channel) path += "-" + *channel;
    return path + ".log";
}

// Takes no development flag, so a release and a development build on the same channel share this
// name, although their log paths differ.
std::string DevBuild::debugChannelFor(const std::optional<std::string>& channel) {
    std::string name = "app.ondrel.desktop.debug";
    if (channel) name += "." + *channel;
    return name;
}

const std::optional<std::string>& DevBuild::label() {
    static const std::optional<std::string> value = labelFor(BundleInfo::main());
    return value;
}

const std::optional<std::string>& DevBuild::channel() {
    static const std::optional<std::string> value = channelFor(std::getenv("ONDREL_DEBUG_CHANNEL"));
    return value;
}

// debugLog() calls this while holding its mutex, and the first call may load the bundle
// information. Nothing on that path may log, or it would lock the same mutex again.
std::string DevBuild::logPath() { return logPathFor(label().has_value(), channel()); }

std::string DevBuild::debugChannel() { return debugChannelFor(channel()); }

std::filesystem::path supportFolderIn(const std::filesystem::path& applicationSupport, bool development) {
    return applicationSupport / (development ? "Ondrel Dev" : "Ondrel");
}

std::filesystem::path supportFolder() {
    return supportFolderIn(platform::storage::applicationSupport(), DevBuild::isDevelopment());
}

// An installed copy's version is its bundle information's, as a release states it; the build tree has none.
const char* appVersion() {
    // The static string keeps the returned pointer valid after the call.
    static const std::string version = BundleInfo::main().shortVersion.value_or(ONDREL_VERSION);
    return version.c_str();
}

std::string buildIdentityReport() {
    // A release has no label and reports JSON null, which stays distinct from an empty label.
    nlohmann::json report = {{"development", DevBuild::isDevelopment()},
                             {"label", DevBuild::label() ? nlohmann::json(*DevBuild::label()) : nlohmann::json()},
                             {"version", appVersion()},
                             {"supportFolder", supportFolder().string()},
                             {"logPath", DevBuild::logPath()}};
    return report.dump();
}

void useBuildDefaults() {
    // The log hook is set in all builds; only a development build also changes the defaults file.
    platform::storage::Defaults::setLog([](const std::string& line) { debugLog(line); });
    if (DevBuild::isDevelopment()) platform::storage::Defaults::useStandardFile("defaults-dev.json");
}

}  // namespace ondrel
