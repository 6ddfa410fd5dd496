#include "platform/system/keychain.h"

#include <libsecret/secret.h>

namespace ondrel::platform::system {

namespace {

const SecretSchema* schema() {
    static const SecretSchema s = {"app.ondrel.GenericPassword",
                                   SECRET_SCHEMA_NONE,
                                   {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {nullptr, SecretSchemaAttributeType(0)}},
                                   0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

class SecretServiceKeychain final : public Keychain {
public:
    bool exists(const std::string& service, const std::string& account) override {
        return read(service, account).has_value();
    }

    std::optional<std::string> read(const std::string& service, const std::string& account) override {
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                                                    account.c_str(), nullptr);
        if (error) g_error_free(error);
        if (!secret) return std::nullopt;
        std::string out(secret);
        secret_password_free(secret);
        return out;
    }

    bool store(const std::string& service, const std::string& account, const std::string& secret) override {
        GError* error = nullptr;
        gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, (service + " " + account).c_str(),
                                                 secret.c_str(), nullptr, &error, "service", service.c_str(), "account",
                                                 account.c_str(), nullptr);
        if (error) g_error_free(error);
        return ok;
    }

    bool remove(const std::string& service, const std::string& account) override {
        GError* error = nullptr;
        secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account", account.c_str(),
                                   nullptr);
        bool ok = error == nullptr;
        if (error) g_error_free(error);
        return ok;
    }
};

}  // namespace

std::shared_ptr<Keychain> Keychain::system() {
    static auto keychain = std::make_shared<SecretServiceKeychain>();
    return keychain;
}

bool SimulatedKeychain::exists(const std::string& service, const std::string& account) {
    return !unavailable && items_.count({service, account}) > 0;
}

std::optional<std::string> SimulatedKeychain::read(const std::string& service, const std::string& account) {
    if (unavailable) return std::nullopt;
    auto it = items_.find({service, account});
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

bool SimulatedKeychain::store(const std::string& service, const std::string& account, const std::string& secret) {
    if (unavailable) return false;
    items_[{service, account}] = secret;
    return true;
}

bool SimulatedKeychain::remove(const std::string& service, const std::string& account) {
    if (unavailable) return false;
    removals++;
    items_.erase({service, account});
    return true;
}

}  // namespace ondrel::platform::system
