#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/web_root.h"

namespace ondalux::app {
namespace {

std::string notices() {
  std::ifstream in(std::string(ONDALUX_BINARY_DIR) + "/THIRD_PARTY_NOTICES.txt", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ThirdPartyNotices, CoverEveryShippedPackage) {
  std::string text = notices();
  ASSERT_FALSE(text.empty()) << "the build writes THIRD_PARTY_NOTICES.txt beside the program";

  // Every npm package inside the embedded interface, with its version.
  auto list = nlohmann::json::parse(*WebRoot::embedded().file("/bundled-packages.json"));
  ASSERT_TRUE(list.is_array());
  for (const auto& p : list) {
    std::string heading = "npm package " + p["name"].get<std::string>() + " " + p["version"].get<std::string>();
    EXPECT_NE(text.find(heading), std::string::npos) << heading;
    EXPECT_FALSE(p["license"].get<std::string>().empty());
  }

  // The linked system libraries, by their Debian packages' copyright files.
  for (const char* pkg : {"libsqlite3-dev", "libcpp-httplib-dev", "libwebkit2gtk-4.1-dev", "nlohmann-json3-dev"})
    EXPECT_NE(text.find(std::string("Debian package ") + pkg + "\n"), std::string::npos) << pkg;

  // ONNX Runtime exactly when the build ships it.
  bool shipsRuntime = false;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(std::string(ONDALUX_BINARY_DIR) + "/runtime", ec))
    shipsRuntime |= e.path().filename().string().starts_with("libonnxruntime.so.");
  EXPECT_EQ(text.find("\nONNX Runtime\n") != std::string::npos, shipsRuntime);
}

}  // namespace
}  // namespace ondalux::app
