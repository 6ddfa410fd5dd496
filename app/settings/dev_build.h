#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ondrel {

// The values of the installed package's information file ("Info.json" beside the resources) that the
// build identity reads. Only text values count; a value of another type is as good as absent.
struct BundleInfo {
    std::optional<std::string> bundleIdentifier;  // "CFBundleIdentifier"
    std::optional<std::string> bundleName;        // "CFBundleName"
    std::optional<std::string> ondrelDev;         // "OndrelDev"
    std::optional<std::string> shortVersion;      // "CFBundleShortVersionString"

    // Reads the file; a missing or unreadable file, or one that is not a JSON object, gives no values.
    static BundleInfo load(const std::filesystem::path& file);
    // <exe>/../share/ondrel/Info.json, the place an installed package writes it.
    static std::filesystem::path defaultPath();
    // The process's bundle information, read once on first use.
    static const BundleInfo& main();
};

// Whether this is a development build, and the names derived from it. The label and the channel are
// worked out once per process (thread-safe) and never change afterwards.
struct DevBuild {
    // Label of a run from the build tree (no bundle identifier).
    static constexpr const char* localBuildLabel = "local build";

    static const std::optional<std::string>& label();
    static const std::optional<std::string>& channel();
    static std::string logPath();
    static std::string debugChannel();
    static bool isDevelopment() { return label().has_value(); }

    // The derivations behind the values above, for any inputs.
    static std::optional<std::string> labelFor(const BundleInfo& info);
    static std::optional<std::string> channelFor(const char* environmentValue);
    static std::string logPathFor(bool development, const std::optional<std::string>& channel);
    static std::string debugChannelFor(const std::optional<std::string>& channel);
};

// The application's own folder under the user's application-support root: "Ondrel", or "Ondrel Dev" in a
// development build.
std::filesystem::path supportFolderIn(const std::filesystem::path& applicationSupport, bool development);
// supportFolderIn(applicationSupport(), DevBuild::isDevelopment()).
std::filesystem::path supportFolder();

// The running version, the one every version text shows: an installed copy's "CFBundleShortVersionString",
// else the project version ("0.1.0").
const char* appVersion();

// The build identity as one JSON object ("development", "label", "version", "supportFolder", "logPath"),
// which `ondrel --build-identity` prints: how an installed package is told from a build-tree run.
std::string buildIdentityReport();

// Makes a development build keep its user defaults in a file of its own ("defaults-dev.json"); call once
// at start, before anything reads the standard defaults.
void useBuildDefaults();

}  // namespace ondrel
