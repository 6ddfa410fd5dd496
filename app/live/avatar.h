#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ui/graphics.h"
#include "platform/ui/view.h"

namespace ondrel {

struct AccountAvatar {
    // The relay account as the avatar needs it.
    struct Account {
        std::optional<std::string> email, name, image;
    };
    std::optional<Account> account;
    bool signedIn = false;
    double size = 28;
    platform::ui::View body() const;

    // Asks Google-hosted avatar images for `pixels` pixels by rewriting their size suffix.
    static std::string sized(const std::string& url, int pixels);
    // The letter shown without a photo: the email's first user-perceived character, upper-cased.
    static std::string initial(std::string_view email);
};

// The vertical scroll container of pages; lays the content out flat, top-aligned and clipped while
// the environment's flatRender is set.
struct PageScroll {
    platform::ui::View content;
    platform::ui::View body() const;
};

struct AppIcon {
    std::string bundleID;
    double size = 32;
    platform::ui::View body() const;

    // An icon source the application may put first; unset or unanswered, the desktop entry's icon
    // (through the icon theme) is used, and the generic icon when there is none.
    static inline std::function<std::optional<platform::ui::Image>(const std::string& bundleID)> lookup;
    static platform::ui::Image icon(const std::string& bundleID, int pixels = 64);
    static const platform::ui::Image& genericApplicationIcon();
};

}  // namespace ondrel
