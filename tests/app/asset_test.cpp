#include <gtest/gtest.h>

#include "app/asset.h"
#include "app/web_root.h"
#include "fixture.h"
#include "shell/asset_cases.h"

namespace ondalux::app {
namespace {

std::optional<std::string> header(const AssetResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return std::nullopt;
}

AssetResponse request(Library& lib, const std::string& method, const std::string& target) {
  // The shells hand over the path without its query string.
  return handleRequest(lib, WebRoot::embedded(), method, target.substr(0, target.find('?')));
}

TEST(AssetHandler, AnswersEveryCaseOfTheTable) {
  testing::LibraryFixture f;
  f.lib.ServiceStartup();
  for (const auto& c : testing::assetCases()) {
    SCOPED_TRACE(c.name);
    AssetResponse r = request(f.lib, c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.contentType.starts_with(c.contentType)) << r.contentType;
    EXPECT_EQ(header(r, "Content-Security-Policy"), c.csp ? std::optional<std::string>(testing::kCSP) : std::nullopt);
    EXPECT_EQ(header(r, "Cache-Control"), c.mediaHeaders ? std::optional<std::string>("no-store") : std::nullopt);
    EXPECT_EQ(header(r, "X-Content-Type-Options"),
              c.mediaHeaders ? std::optional<std::string>("nosniff") : std::nullopt);
    if (!c.bodyPrefix.empty()) {
      EXPECT_TRUE(r.body.starts_with(c.bodyPrefix)) << r.body.substr(0, 40);
    }
  }
}

TEST(AssetHandler, ServesTheReferenceImageForAnyValidID) {
  testing::LibraryFixture f;
  f.lib.ServiceStartup();
  f.lib.search().choose(SearchSession::Reference{nullptr, "", "\xff\xd8\xff\xe0 reference"});
  AssetResponse r = request(f.lib, "GET", std::string("/media/reference/") + testing::kZeroID + "?v=7");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "image/jpeg");
  EXPECT_EQ(r.body, "\xff\xd8\xff\xe0 reference");
  EXPECT_EQ(header(r, "Cache-Control"), "no-store");
  EXPECT_EQ(request(f.lib, "GET", std::string("/media/reference/") + testing::kSomeID).status, 200);
  EXPECT_EQ(request(f.lib, "GET", "/media/reference/zero").status, 404);
  EXPECT_EQ(request(f.lib, "POST", std::string("/media/reference/") + testing::kZeroID).status, 404);
}

TEST(AssetHandler, MediaIsNotFoundWhileTheCatalogIsClosed) {
  testing::LibraryFixture f;
  f.lib.search().choose(SearchSession::Reference{nullptr, "", "jpeg"});
  const std::string path = std::string("/media/reference/") + testing::kZeroID;
  EXPECT_EQ(request(f.lib, "GET", path).status, 404);  // before start-up
  f.lib.ServiceStartup();
  EXPECT_EQ(request(f.lib, "GET", path).status, 200);
  f.lib.ServiceShutdown();
  EXPECT_EQ(request(f.lib, "GET", path).status, 404);
  // The web root itself does not need the catalog.
  EXPECT_EQ(request(f.lib, "GET", "/").status, 200);
}

TEST(WebRoot, ChoosesMediaTypesByExtension) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/app-1a2b.js", "text/javascript; charset=utf-8"},
      {"/assets/app.css", "text/css; charset=utf-8"},
      {"/appicon.png", "image/png"},
      {"/data.json", "application/json"},
      {"/font.woff2", "font/woff2"},
      {"/assets/.js", "application/octet-stream"},
      {"/noextension", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(WebRoot::contentType(c.path), c.type) << c.path;
}

TEST(WebRoot, EmbedsTheBuiltInterface) {
  const WebRoot& root = WebRoot::embedded();
  for (const char* path : {"/index.html", "/appicon.png", "/bundled-packages.json"})
    EXPECT_TRUE(root.file(path).has_value()) << path;
  EXPECT_EQ(root.file("/"), root.file("/index.html"));
  EXPECT_FALSE(root.file("/../index.html").has_value());
  // The icon is the 1024 x 1024 RGBA PNG the application shows.
  std::string_view png = *root.file("/appicon.png");
  ASSERT_GT(png.size(), 26u);
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
           (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
  };
  EXPECT_EQ(be32(16), 1024u);
  EXPECT_EQ(be32(20), 1024u);
  EXPECT_EQ(png[25], 6);  // colour type RGBA
}

}  // namespace
}  // namespace ondalux::app
