// Checks the bundled translation tables against the texts the code looks up.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/storage/files.h"
#include "platform/storage/paths.h"
#include "platform/text/localization.h"

namespace ondrel::platform::text {
namespace {

namespace fs = std::filesystem;

// The kinds of the conversions in a format, by argument position: 's' text, 'i' integer, 'f' double.
std::map<int, char> conversions(const std::string& format) {
    std::map<int, char> out;
    int next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') continue;
        size_t j = i + 1;
        if (j < format.size() && format[j] == '%') {
            i = j;
            continue;
        }
        int position = -1;
        size_t k = j;
        while (k < format.size() && std::isdigit(static_cast<unsigned char>(format[k]))) ++k;
        if (k > j && k < format.size() && format[k] == '$') {
            position = std::stoi(format.substr(j, k - j)) - 1;
            j = k + 1;
        }
        while (j < format.size() && std::string_view("-+ 0#.0123456789hlqLzjt").find(format[j]) != std::string_view::npos) ++j;
        if (j >= format.size()) break;
        char kind = 0;
        char c = format[j];
        if (c == '@' || c == 's') kind = 's';
        if (std::string_view("diuxXoc").find(c) != std::string_view::npos) kind = 'i';
        if (std::string_view("fFeEgGaA").find(c) != std::string_view::npos) kind = 'f';
        if (kind) out[position >= 0 ? position : next++] = kind;
        i = j;
    }
    return out;
}

void appendUtf8(std::string& out, unsigned code) {
    if (code < 0x80) {
        out += char(code);
    } else if (code < 0x800) {
        out += char(0xC0 | (code >> 6));
        out += char(0x80 | (code & 0x3F));
    } else {
        out += char(0xE0 | (code >> 12));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    }
}

// The string literals in a piece of C++ (escapes decoded; adjacent literals joined).
std::vector<std::string> literals(std::string_view code) {
    std::vector<std::string> out;
    bool joinNext = false;
    for (size_t i = 0; i < code.size(); ++i) {
        char c = code[i];
        if (c == '\'') {  // a character literal
            i = code.find('\'', i + (code[i + 1] == '\\' ? 3 : 2));
            if (i == std::string_view::npos) break;
            continue;
        }
        if (c != '"') {
            if (!std::isspace(static_cast<unsigned char>(c))) joinNext = false;
            continue;
        }
        std::string text;
        for (++i; i < code.size() && code[i] != '"'; ++i) {
            if (code[i] != '\\') {
                text += code[i];
                continue;
            }
            char e = code[++i];
            if (e == 'n') text += '\n';
            else if (e == 't') text += '\t';
            else if (e == 'u') {
                appendUtf8(text, std::stoul(std::string(code.substr(i + 1, 4)), nullptr, 16));
                i += 4;
            } else text += e;
        }
        if (joinNext && !out.empty()) out.back() += text;
        else out.push_back(text);
        joinNext = true;
    }
    return out;
}

// Every text the code looks up by a written key: the literals in the first argument of each localized(…) and
// LocalizedText(…) call in the app's and the layer's sources (both sides of a choice such as `on ? "a" : "b"`).
std::set<std::string> lookedUpTexts(const fs::path& root) {
    std::set<std::string> out;
    for (const char* top : {"app", "platform"}) {
        for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
            const fs::path& path = entry.path();
            if (path.extension() != ".cpp" && path.extension() != ".h") continue;
            if (path.stem().string().ends_with("_test")) continue;
            std::ifstream in(path);
            std::stringstream buffer;
            buffer << in.rdbuf();
            const std::string code = buffer.str();
            for (std::string_view name : {"localized(", "LocalizedText("}) {
                for (size_t at = code.find(name); at != std::string::npos; at = code.find(name, at + 1)) {
                    if (at > 0 && (std::isalnum(static_cast<unsigned char>(code[at - 1])) || code[at - 1] == '_'))
                        continue;
                    // The first argument: up to the comma or parenthesis that closes it.
                    size_t begin = at + name.size(), end = begin;
                    int depth = 0;
                    bool quoted = false;
                    for (; end < code.size(); ++end) {
                        char c = code[end];
                        if (quoted) {
                            if (c == '\\') ++end;
                            else if (c == '"') quoted = false;
                            continue;
                        }
                        if (c == '"') quoted = true;
                        else if (c == '(' || c == '[' || c == '{') ++depth;
                        else if ((c == ')' || c == ']' || c == '}') && depth-- == 0) break;
                        else if (c == ',' && depth == 0) break;
                    }
                    for (auto& text : literals(std::string_view(code).substr(begin, end - begin))) out.insert(text);
                }
            }
        }
    }
    return out;
}

TEST(LocalizationTablesTest, TheScanFindsTheTextsTheCodeLooksUp) {
    const char* source = std::getenv("ONDREL_SOURCE_DIR");
    ASSERT_TRUE(source) << "the test runs from CTest, which names the source tree";
    auto texts = lookedUpTexts(source);
    // Plain keys, formats, and a choice between two keys.
    for (const char* known : {"会议 %@", "说话人 %lld", "关闭麦克风", "打开麦克风"}) EXPECT_TRUE(texts.count(known)) << known;
    EXPECT_FALSE(texts.count("%@")) << "a key built at run time is not a written key";
}

TEST(LocalizationTablesTest, EveryShippedTableIsCompleteFlatAndKeepsTheFormatsOfItsKeys) {
    // A table for a language makes the whole interface speak it, so a partial one would mix languages.
    const char* source = std::getenv("ONDREL_SOURCE_DIR");
    ASSERT_TRUE(source);
    const auto texts = lookedUpTexts(source);
    ASSERT_FALSE(texts.empty());
    fs::path root = storage::resourcesFolder() / "l10n";
    if (!fs::is_directory(root)) return;  // only the development language ships
    for (const auto& folder : fs::directory_iterator(root)) {
        if (!folder.is_directory()) continue;
        SCOPED_TRACE(folder.path().string());
        std::map<std::string, std::string> table;
        for (const auto& file : fs::directory_iterator(folder.path())) {
            if (file.path().extension() != ".json") continue;
            SCOPED_TRACE(file.path().string());
            auto bytes = storage::readFile(file.path());
            ASSERT_TRUE(bytes);
            auto parsed = nlohmann::json::parse(*bytes, nullptr, false);
            ASSERT_FALSE(parsed.is_discarded()) << "not JSON";
            ASSERT_TRUE(parsed.is_object());
            for (auto it = parsed.begin(); it != parsed.end(); ++it) {
                ASSERT_TRUE(it->is_string()) << it.key();
                EXPECT_EQ(conversions(it.key()), conversions(it->get<std::string>())) << it.key();
                table[it.key()] = it->get<std::string>();
            }
        }
        // The development language's table only restates the texts that name another platform.
        if (folder.path().filename() == developmentLocalization) continue;
        for (const auto& text : texts) EXPECT_TRUE(table.count(text)) << "no entry for \"" << text << "\"";
    }
}

TEST(LocalizationTablesTest, NoTextShownHereNamesAnotherDesktopsThings) {
    // The texts were written for another desktop; the development table turns each that names its things
    // into what is true here.
    const char* source = std::getenv("ONDREL_SOURCE_DIR");
    ASSERT_TRUE(source);
    const auto texts = lookedUpTexts(source);
    ASSERT_FALSE(texts.empty());
    setLocalizationFolderForTesting(fs::path(source) / "app" / "resources" / "l10n");
    setPreferredLanguagesForTesting(std::vector<std::string>{"zh-Hans-CN"});
    const std::string_view words[] = {"Finder", "Apple", "macOS", "Mac", "⌘", "⌥", "系统设置"};
    // Shown only after a permission this desktop never refuses: the microphone and the system audio are
    // always granted, and no connection is ever reported as blocked from the local network.
    const std::set<std::string> neverShownHere{"打开系统设置", "在系统设置里打开后，要重新打开Ondrel",
                                               "请在系统设置里允许“系统音频录制”，再重新打开Ondrel",
                                               "试音要用麦克风权限，请在系统设置里允许"};
    for (const auto& text : texts) {
        if (neverShownHere.count(text)) continue;
        const std::string shown = localized(text);
        for (auto word : words) EXPECT_EQ(shown.find(word), std::string::npos) << "\"" << text << "\" shows \"" << shown << "\"";
    }
    setPreferredLanguagesForTesting(std::nullopt);
    setLocalizationFolderForTesting(std::nullopt);
}

}  // namespace
}  // namespace ondrel::platform::text
