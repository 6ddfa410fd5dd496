/*
 * Starts the debug channel when it is allowed and turns each line it delivers into a call. A line
 * goes from the channel to command(), which logs it, splits it with parse() and runs the first
 * matching entry of words(). The coordinator is held weakly, so a line that comes after its end
 * does nothing.
 */
#include "app/debug/debug_control.h"

#include "app/coordinator/app_model.h"
#include "app/settings/app_settings.h"
#include "app/settings/debug_log.h"
#include "app/settings/dev_build.h"
#include "platform/storage/defaults.h"
#include "platform/system/debug_channel.h"
#include "platform/system/instance_channel.h"

namespace ondrel {

DebugControl::Parsed DebugControl::parse(std::string_view line) {
    // The cut is at the first colon after a non-empty word; the argument keeps every later colon.
    auto start = line.find_first_not_of(':');
    if (start == std::string_view::npos) return {};
    line.remove_prefix(start);
    auto cut = line.find(':');
    if (cut == std::string_view::npos) return {std::string(line), {}};
    // For "stop:" the cut is 4, and substr(5) begins exactly at the end, which is allowed and
    // gives an empty argument.
    return {std::string(line.substr(0, cut)), std::string(line.substr(cut + 1))};
}

const std::vector<DebugControl::Word>& DebugControl::words() {
    static const std::vector<Word> all = [] {
        std::vector<Word> table;
        // A word present in two tables would run only from the earlier one, as command() stops at
        // its first match.
        for (auto part : {debugcmd::meetingWords, debugcmd::panelWords, debugcmd::windowWords, debugcmd::serviceWords})
            for (auto& word : part()) table.push_back(std::move(word));
        return table;
    }();
    return all;
}

bool DebugControl::active(AppModel& model, bool development) {
    return development || model.settings().defaults().boolean("debug").value_or(false);
}

std::unique_ptr<DebugControl> DebugControl::install(const std::shared_ptr<AppModel>& model, bool development,
                                                    const std::filesystem::path& folder, const std::string& socketName,
                                                    platform::runtime::RunLoop& loop) {
    if (!active(*model, development)) return nullptr;
    // The object is on the heap before the channel starts because the line callback keeps its raw
    // address, which does not change when the unique_ptr is returned.
    auto control = std::make_unique<DebugControl>(model);
    std::string error;
    control->channel_ = platform::system::DebugChannel::start(
        folder, socketName, loop,
        {[raw = control.get()](const std::string& line) { raw->command(line); },
         [](const std::string& message) { debugLog(message); }},
        &error);
    if (!control->channel_) {
        debugLog("debug control failed: " + error);
        return nullptr;
    }
    debugLog("debug control ready");
    return control;
}

std::unique_ptr<DebugControl> DebugControl::install(const std::shared_ptr<AppModel>& model) {
    return install(model, DevBuild::isDevelopment(), platform::system::instanceFolder(),
                   platform::system::debugSocketName(DevBuild::debugChannel()));
}

DebugControl::DebugControl(const std::shared_ptr<AppModel>& model) : model_(model) {}

DebugControl::~DebugControl() {
    // The channel's thread stops before the words it calls go.
    channel_.reset();
}

void DebugControl::command(const std::string& line) {
    // This strong reference is held while the word runs, so the word cannot destroy the
    // coordinator under itself.
    auto model = model_.lock();
    if (!model) return;
    // Logged before the lookup, so an unknown word still leaves its line.
    debugLog("debug command: " + line);
    auto parsed = parse(line);
    for (const auto& word : words()) {
        if (word.word == parsed.word) {
            word.run(*this, *model, parsed.argument);
            return;
        }
    }
}

void DebugControl::run(std::function<platform::runtime::Task<void>()> work) { platform::runtime::spawn(std::move(work)); }

}  // namespace ondrel
