#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/import/file_importer.h"
#include "app/records/session.h"
#include "app/settings/language.h"
#include "platform/runtime/task.h"
#include "platform/ui/view.h"

namespace ondrel {

class AppModel;

// Where the shown record's import stands, above its transcript; nothing when it is not importing.
struct ImportStatusStrip {
    FileImporter& importer;
    Session session;
    // The title line for a status (reads the importer's running state and whether the source file exists).
    std::string title(const FileImporter::Status& status) const;
    // For a record left importing: why its last job stopped, in one line (none after a cancellation).
    std::optional<std::string> reason() const;
    // Its last job stopped because no audio could be read from the file.
    bool unreadable() const;
    platform::ui::View body() const;
};

// The veil over the main window while files are dragged over it; the drop passes through to the window.
struct ImportDropOverlay {
    platform::ui::View body() const;
};

// For a record that kept only its recording: pick the spoken language and transcribe it, or learn that
// the recording is silent throughout.
struct RecordingLanguageStrip {
    FileImporter& importer;
    Session session;

    // The user's own languages first, then the other recognisable ones.
    static std::vector<Lang> likely(const std::vector<std::string>& systemLanguages);
    // True when the recording (or the same name as .m4a, then .aac) holds samples and none louder than
    // 0.001; every failure answers false. Reads on a thread of its own.
    static platform::runtime::Task<bool> isSilent(std::filesystem::path recording);
    static bool isSilentNow(const std::filesystem::path& recording);
    platform::ui::View body() const;
};

}  // namespace ondrel
