#include <algorithm>
#include <vector>

#include "app/coordinator/app_model.h"
#include "platform/audio/app_identity.h"
#include "platform/system/applications.h"

namespace ondrel {

void AppModel::openApp(const std::string& bundleID) {
    // A desktop names an application by its desktop entry: try the entries the identity table knows for
    // the bundle identifier, then the identifier itself.
    std::vector<std::string> ids;
    const auto& table = platform::audio::appIdentities();
    auto known = std::find_if(table.begin(), table.end(), [&](const auto& entry) { return bundleID == entry.bundleID; });
    if (known != table.end()) ids = known->appIDs;
    ids.push_back(bundleID);
    // Not installed: nothing happens, not even a log line.
    for (const auto& id : ids)
        if (platform::system::launchApplication(id)) return;
}

}  // namespace ondrel
