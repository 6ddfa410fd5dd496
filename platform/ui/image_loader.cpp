/*
 * Turns a path, URL or bundled name into an Image and wraps the result in views. ImageLoader::load
 * reads absolute paths and file: URLs through loadFile and passes everything else to one
 * process-wide remote loader, decoding its bytes before answering the caller. BundledImage reads
 * its file while the view is made. AsyncImage starts its load during build and keeps the state in
 * a slot of the build context, so later builds reuse it until the URL changes.
 */
#include "platform/ui/image_loader.h"

#include <filesystem>

#include "platform/ui/host.h"
#include "platform/ui/node.h"
#include "platform/ui/symbols.h"

namespace ondrel::platform::ui {

namespace {
ImageLoader::Remote& remote() {
    static ImageLoader::Remote r;
    return r;
}

// "file:///a/b%20c.png" → "/a/b c.png"; nullopt for a file URL naming another host.
std::optional<std::string> filePath(const std::string& url) {
    if (url.rfind("file://", 0) != 0) return std::nullopt;
    std::string rest = url.substr(7);
    // Dropping nine characters, not ten, keeps the slash: "localhost/a.png" becomes "/a.png".
    if (rest.rfind("localhost/", 0) == 0) rest = rest.substr(9);
    if (rest.empty() || rest[0] != '/') return std::nullopt;
    std::string out;
    for (size_t i = 0; i < rest.size(); ++i) {
        // The digit checks keep std::stoi from throwing; an incomplete or malformed escape such as
        // "%2" is copied as it stands.
        if (rest[i] == '%' && i + 2 < rest.size() && std::isxdigit(static_cast<unsigned char>(rest[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(rest[i + 2]))) {
            out += char(std::stoi(rest.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += rest[i];
        }
    }
    return out;
}
}  // namespace

std::optional<Image> ImageLoader::loadFile(const std::string& path) {
    std::error_code ec;
    // With an error_code, a path that can't be examined counts as no file instead of throwing.
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    Image i = Image::fromFile(path);
    if (!i.valid()) return std::nullopt;
    return i;
}

void ImageLoader::setRemote(Remote r) { remote() = std::move(r); }

void ImageLoader::load(const std::string& url, Done done) {
    // A plain path is used literally: "%20" in it is not decoded, unlike in a file: URL.
    if (!url.empty() && url[0] == '/') return done(loadFile(url));
    if (url.rfind("file:", 0) == 0) {
        auto path = filePath(url);
        return done(path ? loadFile(*path) : std::nullopt);
    }
    if (!remote()) return done(std::nullopt);
    remote()(url, [done](std::optional<std::vector<unsigned char>> bytes) {
        if (!bytes) return done(std::nullopt);
        Image i = Image::fromData(*bytes);
        done(i.valid() ? std::optional<Image>(i) : std::nullopt);
    });
}

View BundledImage(const std::string& name, ImageOptions options) {
    // The name picks a file inside the bundle's image folder, never one elsewhere.
    if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos) return View();
    auto img = ImageLoader::loadFile(symbols::resourcesFolder() + "/images/" + name + ".png");
    if (!img) return View();
    return ImageView(img->described(name), options);
}

View AsyncImage(std::string url, std::function<View(const std::optional<Image>&)> content) {
    struct Load {
        std::string url;
        bool done = false;
        std::optional<Image> image;
    };
    struct Impl final : View::Impl {
        std::string url;
        std::function<View(const std::optional<Image>&)> content;
        NodePtr build(BuildContext& c) const override {
            auto& s = c.slot("asyncImage", typeid(Load));
            auto load = std::static_pointer_cast<Load>(s);
            // Replacing the Load on a new URL releases the old one, so a late answer for the
            // former URL finds its weak pointer expired.
            if (!load || load->url != url) {
                load = std::make_shared<Load>();
                load->url = url;
                // `s` refers to the slot itself, so this is what the next build finds.
                s = load;
                std::weak_ptr<Load> weak = load;
                std::weak_ptr<Invalidator> owner = c.host ? c.host->invalidator() : std::weak_ptr<Invalidator>{};
                // A local file answers at once, inside this build: nothing to redraw then.
                auto building = std::make_shared<bool>(true);
                ImageLoader::load(url, [weak, owner, building](std::optional<Image> img) {
                    auto l = weak.lock();
                    if (!l) return;  // the view went away before the image came
                    l->done = true;
                    l->image = std::move(img);
                    if (*building) return;
                    if (auto o = owner.lock()) o->invalidate();
                });
                *building = false;
            }
            // A failed load leaves `image` empty, so content sees the same nullopt as while
            // loading, and the matching URL prevents a retry.
            return content(load->image).build(c);
        }
    };
    auto impl = std::make_shared<Impl>();
    impl->url = std::move(url);
    impl->content = std::move(content);
    return View(impl, "AsyncImage");
}

}  // namespace ondrel::platform::ui
