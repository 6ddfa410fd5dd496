#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/run_loop.h"
#include "platform/runtime/task.h"

namespace ondrel {

class AppModel;
namespace platform::system {
class DebugChannel;
}
namespace platform::ui {
class Window;
}

// The debug command channel on the coordinator: each line from this user's processes is logged, split
// into a command word and an argument, and run by the first word of the table that equals it. Results go
// to the diagnostic log. Main thread only.
class DebugControl {
public:
    // The command word and the argument of a line.
    struct Parsed {
        std::string word;
        std::string argument;
        bool operator==(const Parsed&) const = default;
    };
    static Parsed parse(std::string_view line);

    using Run = std::function<void(DebugControl& control, AppModel& model, const std::string& argument)>;
    struct Word {
        std::string word;
        Run run;
    };
    // Every command word, in dispatch order.
    static const std::vector<Word>& words();

    // Whether the channel runs: a development build, or "debug" true in the settings' defaults.
    static bool active(AppModel& model, bool development);
    // Starts the channel when active; logs "debug control ready", or "debug control failed: <reason>"
    // when the socket cannot be made. Nothing, and no log line, when inactive.
    static std::unique_ptr<DebugControl> install(const std::shared_ptr<AppModel>& model, bool development,
                                                 const std::filesystem::path& folder, const std::string& socketName,
                                                 platform::runtime::RunLoop& loop = platform::runtime::RunLoop::main());
    // This process's channel: the build kind, the runtime folder and the channel's name.
    static std::unique_ptr<DebugControl> install(const std::shared_ptr<AppModel>& model);

    // A control without a socket (tests drive `command` directly).
    explicit DebugControl(const std::shared_ptr<AppModel>& model);
    ~DebugControl();
    DebugControl(const DebugControl&) = delete;
    DebugControl& operator=(const DebugControl&) = delete;

    // One command line: logged, parsed, dispatched; nothing once the coordinator is gone.
    void command(const std::string& line);

    // Starts `work` on the main loop; it reports when it ends.
    void run(std::function<platform::runtime::Task<void>()> work);

    // The shell's windows, when it has them open.
    struct Windows {
        std::function<platform::ui::Window*()> main;
        std::function<platform::ui::Window*()> onboarding;
    };
    Windows windows;

private:
    std::weak_ptr<AppModel> model_;
    std::unique_ptr<platform::system::DebugChannel> channel_;
};

// The tables of words, in dispatch order.
namespace debugcmd {
std::vector<DebugControl::Word> meetingWords();
std::vector<DebugControl::Word> panelWords();
std::vector<DebugControl::Word> windowWords();
std::vector<DebugControl::Word> serviceWords();
}  // namespace debugcmd

}  // namespace ondrel
