/*
 * Loads glob and subclass tables from a list of data folders into two maps, then answers questions
 * about content types from them. The constructor reads the folders in order and sorts each
 * extension's globs by weight, and ties between types are settled by both steps. typeForExtension
 * works on the globs alone, while conforms and isAudiovisual follow the parent links through
 * lineage. The queries leave both maps unchanged.
 */
#include "platform/storage/content_types.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "platform/storage/files.h"
#include "platform/storage/paths.h"

namespace ondrel::platform::storage {

namespace fs = std::filesystem;

namespace {

std::string lowerASCII(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Empty parts are kept, so field positions stay meaningful: "a::b" gives "a", "", "b", and an
// empty text gives one empty part.
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    while (true) {
        const std::size_t at = text.find(separator, from);
        parts.emplace_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos) return parts;
        from = at + 1;
    }
}

// "*.ext" with a plain extension (no further dots or wildcards); nothing for other patterns.
std::optional<std::string> simpleExtension(std::string_view pattern) {
    if (pattern.size() < 3 || pattern.substr(0, 2) != "*.") return std::nullopt;
    const std::string_view extension = pattern.substr(2);
    if (extension.find_first_of(".*?[]\\") != std::string_view::npos) return std::nullopt;
    return std::string(extension);
}

}  // namespace

ContentTypes::ContentTypes(const std::vector<fs::path>& dataFolders) {
    // Types whose globs an earlier (more important) folder already gave.
    std::set<std::string> typesSeen;
    for (const auto& folder : dataFolders) read(folder / "mime", typesSeen);
    // The sort is stable so that globs of equal weight keep the folder order, with the more
    // important folder's type in front.
    for (auto& [extension, list] : globs_)
        std::stable_sort(list.begin(), list.end(), [](const Glob& a, const Glob& b) { return a.weight > b.weight; });
}

void ContentTypes::read(const fs::path& folder, std::set<std::string>& typesSeen) {
    // Kept apart from typesSeen until the file is done; otherwise a type's second glob in this
    // same folder would be skipped.
    std::set<std::string> typesHere;
    if (auto text = readFile(folder / "globs2")) {
        std::istringstream in(*text);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            auto fields = split(line, ':');  // weight:type:pattern[:flags[:...]]
            if (fields.size() < 3) continue;
            const std::string& type = fields[1];
            if (typesSeen.count(type)) continue;
            // Noted before the pattern is looked at, so "__NOGLOBS__" or a pattern that is not a
            // plain extension also shuts out the type's globs from later folders.
            typesHere.insert(type);
            if (fields[2] == "__NOGLOBS__") continue;  // this folder takes the type's globs away
            auto extension = simpleExtension(fields[2]);
            if (!extension) continue;
            Glob glob;
            glob.type = type;
            glob.weight = std::atoi(fields[0].c_str());
            for (const auto& flag : fields.size() > 3 ? split(fields[3], ',') : std::vector<std::string>{})
                glob.caseSensitive = glob.caseSensitive || flag == "cs";
            // "*.C" with the "cs" flag is filed under "C", without it under "c".
            globs_[glob.caseSensitive ? *extension : lowerASCII(*extension)].push_back(std::move(glob));
        }
    }
    typesSeen.insert(typesHere.begin(), typesHere.end());
    // Parents add up across folders: typesSeen has no say here, and a parent given twice is kept
    // once.
    if (auto text = readFile(folder / "subclasses")) {
        std::istringstream in(*text);
        std::string child, parent;
        while (in >> child >> parent) {
            auto& list = parents_[child];
            if (std::ranges::find(list, parent) == list.end()) list.push_back(parent);
        }
    }
}

std::vector<fs::path> ContentTypes::standardDataFolders() {
    std::vector<fs::path> folders{applicationSupport()};
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    const std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
    // Empty and relative entries are skipped: "/a::b:/c" adds only "/a" and "/c".
    for (const auto& entry : split(list, ':'))
        if (!entry.empty() && entry[0] == '/') folders.emplace_back(entry);
    return folders;
}

const ContentTypes& ContentTypes::system() {
    static const ContentTypes types(standardDataFolders());
    return types;
}

std::optional<std::string> ContentTypes::typeForExtension(std::string_view extension) const {
    const Glob* best = nullptr;
    // Case-sensitive globs are filed under their own spelling, the others lower-cased.
    auto consider = [&](const std::string& key, bool caseSensitive) {
        auto it = globs_.find(key);
        if (it == globs_.end()) return;
        // At equal weight the first one found stays. "C" therefore keeps a case-sensitive "*.C" of
        // weight 50 over a "*.c" of weight 50, but a "*.c" of weight 60 would win.
        for (const auto& glob : it->second)
            if (glob.caseSensitive == caseSensitive && (!best || glob.weight > best->weight)) best = &glob;
    };
    consider(std::string(extension), true);
    consider(lowerASCII(extension), false);
    if (!best) return std::nullopt;
    return best->type;
}

std::set<std::string> ContentTypes::lineage(std::string_view type) const {
    // The type itself is in the set, so a type conforms to itself. A parent is queued only when
    // newly inserted, which ends the walk on a cycle.
    std::set<std::string> seen{std::string(type)};
    std::vector<std::string> open{std::string(type)};
    while (!open.empty()) {
        const std::string next = std::move(open.back());
        open.pop_back();
        auto it = parents_.find(next);
        if (it == parents_.end()) continue;
        for (const auto& parent : it->second)
            if (seen.insert(parent).second) open.push_back(parent);
    }
    return seen;
}

bool ContentTypes::conforms(std::string_view type, std::string_view ancestor) const {
    return lineage(type).count(std::string(ancestor)) > 0;
}

bool ContentTypes::isAudiovisual(std::string_view type) const {
    bool media = false;
    // There is no early true: the set is sorted, so "audio/x-mpegurl" sets media before its
    // ancestor "text/plain" turns the answer to false.
    for (const auto& t : lineage(type)) {
        if (t.rfind("text/", 0) == 0) return false;
        if (t.rfind("audio/", 0) == 0 || t.rfind("video/", 0) == 0) media = true;
    }
    return media;
}

std::vector<std::string> ContentTypes::extensions() const {
    std::vector<std::string> out;
    for (const auto& [extension, list] : globs_) out.push_back(extension);
    return out;
}

}  // namespace ondrel::platform::storage
