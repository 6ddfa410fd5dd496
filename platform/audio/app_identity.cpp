/*
 * Turns what Linux reports about a process into a bundle identifier by searching a fixed table,
 * ignoring ASCII case. The lookup walks the table twice: first for a binary or an application id,
 * then, if no row matched, for an announced name. The first matching row wins in each walk, so the
 * order of rows is part of the behaviour.
 */
#include "platform/audio/app_identity.h"

#include <algorithm>

namespace ondrel::platform::audio {

namespace {

// Changes ASCII letters only, whatever the locale; other bytes, such as those of UTF-8 text, stay
// as they are.
std::string lower(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  // A process may lack any of the three properties; an empty one matches no row.
  if (value.empty()) return false;
  const auto wanted = lower(value);
  return std::any_of(list.begin(), list.end(), [&](const std::string& item) { return lower(item) == wanted; });
}

}  // namespace

const std::vector<AppIdentity>& appIdentities() {
  static const std::vector<AppIdentity> table = {
      {"app.ondrel.desktop", {"ondrel"}, {"app.ondrel.desktop"}, {}},
      {"us.zoom.xos", {"zoom", "zoom.real", "ZoomLauncher", "ZoomWebviewHost"}, {"us.zoom.Zoom", "Zoom"}, {"ZOOM VoiceEngine", "Zoom"}},
      {"com.microsoft.teams2", {"teams-for-linux"}, {"com.github.IsmaelMartinez.teams_for_linux", "teams-for-linux"}, {"teams-for-linux"}},
      {"com.microsoft.teams", {"teams", "teams-insiders"}, {"teams", "com.microsoft.Teams"}, {"Microsoft Teams"}},
      {"com.tinyspeck.slackmacgap", {"slack"}, {"com.slack.Slack", "slack"}, {"Slack"}},
      {"com.tencent.meeting", {"wemeetapp", "wemeet"}, {"com.tencent.wemeet", "wemeetapp"}, {"TencentMeeting", "wemeet"}},
      {"com.bytedance.lark", {"feishu", "bytedance-feishu"}, {"bytedance-feishu", "com.bytedance.feishu"}, {"Feishu"}},
      {"com.larksuite.larkApp", {"lark", "bytedance-lark"}, {"bytedance-lark", "com.larksuite.lark"}, {"Lark"}},
      {"com.alibaba.DingTalkMac", {"dingtalk", "com.alibabainc.dingtalk"}, {"com.alibabainc.dingtalk", "dingtalk"}, {"DingTalk"}},
      {"Cisco-Systems.Spark", {"webex", "CiscoCollabHost"}, {"com.cisco.webex", "webex"}, {"Webex"}},
      {"com.hnc.Discord", {"discord", "Discord"}, {"com.discordapp.Discord", "discord"}, {"Discord"}},
      {"com.skype.skype", {"skypeforlinux"}, {"com.skype.Client", "skypeforlinux"}, {"Skype"}},
      {"com.google.Chrome", {"chrome", "google-chrome", "google-chrome-stable"}, {"com.google.Chrome", "google-chrome"}, {"Google Chrome"}},
      {"org.chromium.Chromium", {"chromium", "chromium-browser"}, {"org.chromium.Chromium", "chromium"}, {"Chromium"}},
      {"com.microsoft.edgemac", {"msedge", "microsoft-edge", "microsoft-edge-stable"}, {"com.microsoft.Edge", "microsoft-edge"}, {"Microsoft Edge"}},
      {"com.brave.Browser", {"brave", "brave-browser"}, {"com.brave.Browser", "brave-browser"}, {"Brave"}},
      {"org.mozilla.firefox", {"firefox", "firefox-esr", "firefox-bin"}, {"org.mozilla.firefox", "firefox"}, {"Firefox"}},
  };
  return table;
}

std::string bundleIDForLinuxProcess(const std::string& binary, const std::string& appName, const std::string& appID) {
  // Binary and id are tested together row by row, so neither outranks the other: binary "chrome"
  // with id "com.slack.Slack" gives "com.tinyspeck.slackmacgap", because the Slack row comes
  // before the Chrome one.
  for (const auto& entry : appIdentities())
    if (contains(entry.binaries, binary) || contains(entry.appIDs, appID)) return entry.bundleID;
  // Names are the weakest evidence: only when neither the binary nor the id matched anywhere.
  for (const auto& entry : appIdentities())
    if (contains(entry.names, appName)) return entry.bundleID;
  return "";
}

}  // namespace ondrel::platform::audio
