/*
 * Builds the account avatar, the page scroll container and the app icon as view trees. The avatar
 * stacks a disc, an optional photo and a ring, so the initial or the person symbol shows through
 * until the photo has loaded. App icons come from a chain of sources that ends in a drawn generic
 * icon, so there is an image for every bundle ID.
 */
#include "app/live/avatar.h"

#include <cctype>
#include <cmath>
#include <string_view>

#include "app/live/palette.h"
#include "app/live/od.h"
#include "platform/ui/app_icons.h"
#include "platform/ui/image_loader.h"
#include "platform/ui/names.h"
#include "platform/text/unicode.h"

namespace ondrel {

using namespace platform::ui::names;

namespace {
constexpr const char* kGoogleHost = "googleusercontent.com";

}  // namespace

std::string AccountAvatar::initial(std::string_view email) {
    return platform::text::uppercased(platform::text::graphemeSlice(email, 0, 1));
}

// Rewrites only the end of the URL: with 84 pixels, "…=s96-c" becomes "…=s84-c". The result ends
// in "-c" even if the input did not. A URL without the expected suffix comes back unchanged.
std::string AccountAvatar::sized(const std::string& url, int pixels) {
    if (url.find(kGoogleHost) == std::string::npos) return url;
    // A trailing "=s<digits>" with an optional "-c", read from the end (no regular expression: the URL is
    // outside input of any length).
    std::string_view rest = url;
    // Only the view is shortened, so the early returns below still give back the full URL, "-c"
    // included.
    if (rest.ends_with("-c")) rest.remove_suffix(2);
    size_t digits = 0;
    while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[rest.size() - 1 - digits]))) ++digits;
    if (digits == 0) return url;
    rest.remove_suffix(digits);
    // The digits must follow "=s" directly; an ending such as "=w96" is left as it is.
    if (!rest.ends_with("=s")) return url;
    rest.remove_suffix(2);
    return std::string(rest) + "=s" + std::to_string(pixels) + "-c";
}

View AccountAvatar::body() const {
    bool hasEmail = account && account->email && !account->email->empty();
    bool hasImage = account && account->image;
    double glyphSize = 0.43 * size;
    View base;
    if (hasEmail) {
        ui::LinearGradient g{{{OD::accent, 0}, {OD::accent.opacity(0.75), 1}}, ui::UnitPoint::top(), ui::UnitPoint::bottom()};
        base = ui::ZStack({View(ui::Circle().fill(g)).id("disc"),
                           ui::Text(initial(*account->email))
                               .font(Font::system(glyphSize, ui::FontWeight::bold))
                               .foregroundColor(Color::whiteColor())});
    } else {
        base = ui::ZStack({View(ui::Circle().fill(Palette::fill)).id("disc"),
                           ui::SystemImage("person.fill").font(Font::system(glyphSize)).foregroundColor(Palette::secondary)});
    }
    View photo;
    if (hasImage) {
        // Three pixels per point: the default size of 28 asks for 84.
        std::string url = sized(*account->image, int(size * 3));
        // Until there is an image the photo is clear, which leaves the base visible beneath it.
        photo = ui::AsyncImage(url, [](const std::optional<ui::Image>& img) {
                    return img ? ui::ImageView(*img, {.resizable = true, .fill = true, .highQuality = true}) : View(Color::clear());
                })
                    .clipShape(ui::Circle())
                    .accessibilityIdentifier(url)
                    .id("photo");
    }
    // Without an image URL the photo is an empty view and the ring has zero width.
    return ui::ZStack({base, photo, View(ui::Circle().strokeBorder(Palette::line, hasImage ? 0.5 : 0)).id("ring")})
        .frame(size, size)
        .accessibilityHidden();
}

View PageScroll::body() const {
    if (ui::environment().flatRender)
        return ui::VStack(ui::HorizontalAlignment::center, 0.0, {content, ui::Spacer(0.0)})
            .frame(View::FlexFrame{.minWidth = 0, .maxWidth = ui::kInfinity, .minHeight = 0, .maxHeight = ui::kInfinity,
                                   .alignment = ui::Alignment::top()})
            .clipped();
    return ui::ScrollView(ui::Axis::vertical, true, content);
}

const ui::Image& AppIcon::genericApplicationIcon() {
    // Drawn on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const ui::Image icon = ui::Image::drawn({64, 64}, [](ui::GraphicsContext& ctx, ui::Rect r) {
        ctx.fill(ui::Path::roundedRect(r.insetBy(r.width * 0.08, r.height * 0.08), r.width * 0.2), Color::white(0.82));
        ctx.fill(ui::Path::roundedRect(r.insetBy(r.width * 0.3, r.height * 0.3), r.width * 0.06), Color::white(0.6));
        return true;
    }).described("application");
    return icon;
}

ui::Image AppIcon::icon(const std::string& bundleID, int pixels) {
    // The lookup isn't told the pixel size; an empty answer falls through to the desktop's icons.
    if (lookup)
        if (auto img = lookup(bundleID)) return *img;
    if (auto img = ui::ApplicationIcons::icon(bundleID, pixels)) return *img;
    return genericApplicationIcon();
}

// Two pixels per point, rounded up: size 32 asks for 64, size 32.5 for 65.
View AppIcon::body() const { return ui::ImageView(icon(bundleID, int(std::ceil(size * 2))), {.resizable = true}).frame(size, size); }

}  // namespace ondrel
