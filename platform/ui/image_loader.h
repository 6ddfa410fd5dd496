#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/graphics.h"
#include "platform/ui/view.h"

namespace ondrel::platform::ui {

// Loads images by URL for views. Local files (paths and file: URLs) are read here; every other URL goes
// to the remote loader the application installs, and fails while there is none.
class ImageLoader {
public:
    using Done = std::function<void(std::optional<Image>)>;
    // Fetches the bytes of a remote URL and calls `done` on the main thread (nullopt after a failure).
    using Remote = std::function<void(const std::string& url, std::function<void(std::optional<std::vector<unsigned char>>)> done)>;

    // Calls `done` exactly once, possibly before returning (local files).
    static void load(const std::string& url, Done done);
    static void setRemote(Remote remote);
    // The image of a local file, PNG only; nullopt when it is missing or not a PNG.
    static std::optional<Image> loadFile(const std::string& path);
};

// An image bundled with the application: <resources>/images/<name>.png. An unknown name shows nothing.
View BundledImage(const std::string& name, ImageOptions options = {});

// An image loaded from a URL; `content` gets it once loaded and nullopt while loading or after a failure.
// The load starts when the view first shows that URL and is kept while the view keeps its identity.
View AsyncImage(std::string url, std::function<View(const std::optional<Image>&)> content);

}  // namespace ondrel::platform::ui
