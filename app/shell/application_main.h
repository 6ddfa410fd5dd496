#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/system/instance_channel.h"

namespace ondrel::platform::runtime {
class RunLoop;
}
namespace ondrel::platform::ui::gtk {
class GtkBackend;
}

namespace ondrel {

// The menu-bar application on the desktop: the X display (else "ondrel: cannot open display" and 1),
// the sound server, the instance channel and the termination signals, the coordinator and the shell's
// delegate; `first` (what this start was given) is opened once the launch sequence ran. Returns only
// by ending the process, or with 1 when the desktop does not answer.
// `debugControl` installs the developer debug channel at its step of the launch sequence.
class AppModel;
class AppDelegate;
using DebugControlInstaller = std::function<void(const std::shared_ptr<AppModel>&, AppDelegate&)>;
int runApplication(const std::vector<std::string>& args, const platform::system::InstanceMessage& first,
                   const DebugControlInstaller& debugControl = {});

// The GTK backend on the desktop's display (null when it cannot be opened), without GDK's probe of OpenGL:
// the views draw with cairo alone, and the probe (libGL, the Mesa driver and LLVM loaded and set up) is
// most of GTK's start. A GDK_GL the user set is kept; the environment is as it was once this returns, so
// that the programs the application starts get GTK's defaults.
std::shared_ptr<platform::ui::gtk::GtkBackend> openDesktop(platform::runtime::RunLoop& loop);

// The instance channel's socket of this build kind and debug channel.
std::filesystem::path instanceSocket();

}  // namespace ondrel
