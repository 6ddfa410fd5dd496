// Checks the bundled translation tables that every part of the app adds files to.
#include <filesystem>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/storage/files.h"
#include "platform/storage/paths.h"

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

TEST(LocalizationTablesTest, EveryTableIsAFlatTextObjectWhoseFormatsMatchTheirKeys) {
    // The tables the app loads: the bundled resources beside the executable.
    fs::path root = storage::resourcesFolder() / "l10n";
    ASSERT_TRUE(fs::is_directory(root / "en"));
    int files = 0;
    for (const auto& folder : fs::directory_iterator(root)) {
        if (!folder.is_directory()) continue;
        for (const auto& file : fs::directory_iterator(folder.path())) {
            if (file.path().extension() != ".json") continue;
            ++files;
            SCOPED_TRACE(file.path().string());
            auto bytes = storage::readFile(file.path());
            ASSERT_TRUE(bytes);
            auto table = nlohmann::json::parse(*bytes, nullptr, false);
            ASSERT_FALSE(table.is_discarded()) << "not JSON";
            ASSERT_TRUE(table.is_object());
            for (auto it = table.begin(); it != table.end(); ++it) {
                ASSERT_TRUE(it->is_string()) << it.key();
                EXPECT_EQ(conversions(it.key()), conversions(it->get<std::string>())) << it.key();
            }
        }
    }
    EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace ondrel::platform::text
