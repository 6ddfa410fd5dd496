// Relay replies: the account, the translation plan (its paths resolved against a base address), and any
// path the relay hands out.
#include <nlohmann/json.hpp>

#include "app/relay/relay_client.h"
#include "fuzz/fuzz_support.h"
#include "platform/storage/json_coding.h"

using namespace ondrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto client = RelayClient::make(*platform::net::Url::parse("https://relay.example.com/api"));
  auto input = fuzz::text(data, size);
  (void)client->resolve(std::string(input));
  auto reply = platform::storage::decodeJson(input);
  if (!reply) return 0;
  try {
    (void)RelayClient::parseAccount(*reply);
  } catch (const std::exception&) {
  }
  try {
    auto plan = RelayClient::parseTranslationPlan(*reply);
    if (plan.captionTranscriber) (void)client->resolve(plan.captionTranscriber->path);
  } catch (const std::exception&) {
  }
  return 0;
}
