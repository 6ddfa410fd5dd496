#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace ondrel::speakers_test {

// A file of app/speakers/testdata: recordings of voices the model was never trained on.
inline std::filesystem::path testData(const std::string& name) {
  const char* source = std::getenv("ONDREL_SOURCE_DIR");
  EXPECT_TRUE(source) << "the tests run with ONDREL_SOURCE_DIR set to the source tree";
  return std::filesystem::path(source ? source : ".") / "app/speakers/testdata" / name;
}

}  // namespace ondrel::speakers_test
