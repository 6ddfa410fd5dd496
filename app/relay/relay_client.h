#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/relay/relay_errors.h"
#include "platform/net/http_client.h"
#include "platform/net/url.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/published.h"
#include "platform/runtime/task.h"

namespace ondrel {

// This machine's own addresses, an IPv4 address in 127.0.0.0/8 or ::1 as written, or the name "localhost":
// the only hosts plain http and ws may carry credentials to.
bool isLoopbackHost(const std::string& host);

// The one client of the relay service: sign-in, stored credentials, account, translation sessions,
// caption transcription and translation, notes and readiness. Main thread only.
class RelayClient : public std::enable_shared_from_this<RelayClient> {
public:
    struct DeviceAuth {
        std::string userId;
        std::string deviceSecret;
        bool operator==(const DeviceAuth&) const = default;
    };
    struct Account {
        std::optional<std::string> email;
        std::optional<std::string> name;
        std::optional<std::string> image;  // https only
        bool operator==(const Account&) const = default;
    };
    struct TranslationPlan {
        struct Leg {
            std::string targetLanguage;
            std::string targetLanguageCode;
            std::string ephemeralToken;
            std::optional<platform::runtime::Date> expiresAt;
            bool operator==(const Leg&) const = default;
        };
        struct CaptionTranscriber {
            std::string provider;
            std::string model;
            std::string path;
            double maxSegmentSeconds = 8.0;
            bool operator==(const CaptionTranscriber&) const = default;
        };
        std::string model;
        platform::net::Url wsURL;
        Leg userToRemote;
        Leg remoteToUser;
        std::optional<std::string> captionModel;
        std::optional<CaptionTranscriber> captionTranscriber;
        bool operator==(const TranslationPlan&) const = default;
    };
    struct CaptionTranscription {
        std::string original;
        std::optional<std::string> translation;
        std::optional<std::string> language;
        bool operator==(const CaptionTranscription&) const = default;
    };
    using Environment = std::map<std::string, std::string>;

    // Without a base address it resolves one from the process environment and command line.
    static std::shared_ptr<RelayClient> make(std::optional<platform::net::Url> baseURL = std::nullopt,
                                             platform::net::HttpClient* http = nullptr);
    static platform::net::Url resolveBaseURL(const Environment& env, const std::vector<std::string>& args);
    static const platform::net::Url& production();
    static const platform::net::Url& local();
    // The command line the relay options are read from (set once by the entry point).
    static void setProcessArguments(std::vector<std::string> args);
    static Environment processEnvironment();
    static std::string appVersion();

    const platform::net::Url& baseURL() const { return baseURL_; }
    // The connection every relay request goes through.
    platform::net::HttpClient& http() const { return http_ ? *http_ : platform::net::HttpClient::shared(); }
    platform::runtime::Published<std::optional<DeviceAuth>> auth;
    platform::runtime::Published<std::optional<Account>> account;
    platform::runtime::Published<bool> signingIn{false};
    platform::runtime::Published<std::optional<std::string>> lastError;
    // What the relay offers before sign-in.
    struct Bootstrap {
        bool developmentAccountLogin = false;
        bool operator==(const Bootstrap&) const = default;
    };
    platform::runtime::Published<Bootstrap> bootstrap;
    // Asks the relay what it offers; a failure leaves `bootstrap` as it was.
    platform::runtime::Task<void> refreshBootstrap();
    bool signedIn() const { return auth.peek().has_value(); }

    std::optional<std::filesystem::path> folderOverride;
    // Opens the sign-in page; the desktop's browser by default.
    std::function<void(const std::string& url)> openBrowser;

    // Sign-in and credentials.
    platform::runtime::Task<void> signIn(double timeoutSeconds);
    bool handle(const std::string& url);
    void cancelSignIn();
    platform::runtime::Task<void> devLogin(std::string email);
    void signOut();
    void restore();
    platform::runtime::Task<void> refreshAccount();
    std::filesystem::path authFile() const;
    static Account parseAccount(const nlohmann::json& reply);

    // Sessions, captions, notes, readiness.
    platform::runtime::Task<TranslationPlan> createTranslationSession(std::string userLanguage,
                                                                      std::string remoteLanguage);
    static TranslationPlan parseTranslationPlan(const nlohmann::json& reply);
    platform::runtime::Task<std::optional<CaptionTranscription>> transcribeCaption(
        std::vector<uint8_t> wav, std::string path, std::string targetLanguage, std::optional<std::string> languageHint);
    platform::runtime::Task<std::string> translateCaption(std::string text, std::string targetLanguage,
                                                          std::vector<std::map<std::string, std::string>> context);
    platform::runtime::Task<std::string> notesCompletion(std::string system, std::string user, int maxTokens, bool json);
    platform::runtime::Task<std::pair<bool, std::string>> readiness();

    // The relay path resolved against the base address (standard reference resolution); none when unusable.
    std::optional<platform::net::Url> resolve(const std::string& path) const;

private:
    RelayClient(platform::net::Url baseURL, platform::net::HttpClient* http);
    platform::runtime::Task<nlohmann::json> request(std::string path, std::string method,
                                                    std::optional<nlohmann::json> body, bool authed);
    void finishSignIn(std::exception_ptr error);
    void adoptAuth(const nlohmann::json& reply);
    void persist(const DeviceAuth& auth);
    std::string baseText() const;
    platform::runtime::Task<void> completeSignIn(std::string token, std::string state);

    platform::net::Url baseURL_;
    platform::net::HttpClient* http_;
    std::optional<std::string> pendingState_;
    std::optional<platform::runtime::Promise<void>> pendingContinuation_;
};

}  // namespace ondrel
