/*
 * Builds a settings row whose button applies the talk key again; the flag is read just to
 * subscribe to its changes.
 */
#include "app/onboarding/guide/talk_key_permission_row.h"

#include "app/coordinator/app_model.h"
#include "app/live/settings_kit.h"
#include "platform/text/localization.h"

namespace ondrel {

using platform::text::localized;

platform::ui::View TalkKeyPermissionRow::body() const {
    // The button's closure keeps this pointer, not the row itself, so the model must outlive the
    // view.
    AppModel* m = &model;
    (void)m->talkNeedsPermission.get();  // redraws with the model
    return platform::ui::View(SettingsRow{localized("还差一步：让 Ondrel 听到右 ⌥ 键"),
                                          localized("“按住右 ⌥ 说话”要在 X11 桌面会话里才能用"),
                                          true,
                                          std::nullopt,
                                          SoftButton{localized("再试一次"), true, false, [m] { m->applyTalkKey(); }}})
        .id("talkKeyRow");
}

}  // namespace ondrel
