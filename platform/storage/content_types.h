#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::platform::storage {

// Content types of files by their name, from the shared-mime-info database ("mime/globs2" and
// "mime/subclasses" in the XDG data folders). Immutable once read; any thread.
class ContentTypes {
public:
    // Reads the database of each folder, the most important first (a folder's globs for a type replace
    // those of the folders after it). Missing or unreadable files add nothing.
    explicit ContentTypes(const std::vector<std::filesystem::path>& dataFolders);

    // The folders of the XDG base directory rules: $XDG_DATA_HOME, then $XDG_DATA_DIRS
    // (/usr/local/share:/usr/share when unset).
    static std::vector<std::filesystem::path> standardDataFolders();
    // The database of the standard folders, read on first use.
    static const ContentTypes& system();

    // The type of a file name extension ("mp3", "M4A"; without the dot), compared without regard to
    // case unless the database says otherwise: the heaviest glob's type. None when no glob names it.
    std::optional<std::string> typeForExtension(std::string_view extension) const;
    // Whether `type` is `ancestor` or descends from it through the database's subclass relation.
    bool conforms(std::string_view type, std::string_view ancestor) const;
    // Sound or moving pictures: the type or one of its ancestors is an "audio/" or "video/" type, and it is
    // not text (playlists such as "audio/x-mpegurl" descend from "text/plain").
    bool isAudiovisual(std::string_view type) const;
    // Every extension a glob names, in sorted order (as written for case-sensitive globs, else lower case).
    std::vector<std::string> extensions() const;

private:
    struct Glob {
        int weight = 50;
        std::string type;
        bool caseSensitive = false;
    };
    void read(const std::filesystem::path& folder, std::set<std::string>& typesSeen);
    std::set<std::string> lineage(std::string_view type) const;

    // By extension as written in the glob (lower-cased unless case-sensitive); heaviest first.
    std::map<std::string, std::vector<Glob>, std::less<>> globs_;
    std::map<std::string, std::vector<std::string>, std::less<>> parents_;
};

}  // namespace ondrel::platform::storage
