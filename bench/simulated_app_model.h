// The coordinator of the benchmarks that drive it: a real AppModel on simulated desktop services (keys,
// network path, notifications, microphone access, keychain), its defaults in memory and the headless view
// backend, all put back as it goes.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "app/ai/ai_key.h"
#include "app/coordinator/app_model.h"
#include "platform/audio/audio_system.h"
#include "platform/net/path_monitor.h"
#include "platform/storage/defaults.h"
#include "platform/system/global_keys.h"
#include "platform/system/keychain.h"
#include "platform/system/notifications.h"
#include "platform/ui/window.h"

namespace ondrel::bench {

// A private temporary folder, removed with everything in it when this goes.
struct TempFolder {
    explicit TempFolder(const std::string& prefix) {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (!mkdtemp(pattern.data())) std::abort();
        path = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::filesystem::path path;
};

struct SimulatedAppModel {
    // `audio`, when given, is the shared audio system while the model lives; else the caller's stays.
    // `defaults` may hold the settings the benchmark starts from.
    explicit SimulatedAppModel(const std::filesystem::path& folder,
                               std::shared_ptr<platform::audio::AudioSystem> audio = nullptr,
                               std::shared_ptr<platform::storage::MemoryDefaults> defaults_ =
                                   std::make_shared<platform::storage::MemoryDefaults>())
        : audio(std::move(audio)), defaults(std::move(defaults_)) {
        if (this->audio) platform::audio::AudioSystem::setShared(this->audio);
        platform::storage::Defaults::setStandard(defaults);
        AIKey::setKeychain(std::make_shared<platform::system::SimulatedKeychain>());
        previousUI = platform::ui::Backend::install(std::make_shared<platform::ui::HeadlessBackend>());
        AppModel::Platform p;
        p.keys = std::make_shared<platform::system::SimulatedGlobalKeys>();
        p.path = std::make_shared<platform::net::SimulatedPath>();
        p.notifications = std::make_shared<platform::system::SimulatedNotificationCenter>();
        p.microphone = std::make_shared<platform::system::SimulatedMicrophoneAccess>();
        p.installerPaths.root = folder / "system";
        p.installerPaths.resources = folder / "resources";
        model = AppModel::create(p);
    }
    ~SimulatedAppModel() {
        model->stop();
        model.reset();
        platform::ui::Backend::install(previousUI);
        AIKey::setKeychain(nullptr);
        platform::storage::Defaults::setStandard(nullptr);
        if (audio) platform::audio::AudioSystem::setShared(nullptr);
    }
    SimulatedAppModel(const SimulatedAppModel&) = delete;
    SimulatedAppModel& operator=(const SimulatedAppModel&) = delete;

    std::shared_ptr<platform::audio::AudioSystem> audio;
    std::shared_ptr<platform::storage::MemoryDefaults> defaults;
    std::shared_ptr<platform::ui::Backend> previousUI;
    std::shared_ptr<AppModel> model;
};

}  // namespace ondrel::bench
