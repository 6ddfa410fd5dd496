#pragma once
// Test helper of this folder: the AI stand-in's chat completion carrying one reply text.

#include <string>

#include <nlohmann/json.hpp>

#include "testing/ai_service/ai_service.h"

namespace ondrel::speaking_test {

inline testing::ScriptedReply completion(const std::string& content) {
  const nlohmann::json doc = {{"choices", nlohmann::json::array({nlohmann::json{
                                              {"message", {{"role", "assistant"}, {"content", content}}},
                                              {"finish_reason", "stop"}}})}};
  return testing::ScriptedReply::json(200, doc.dump());
}

}  // namespace ondrel::speaking_test
