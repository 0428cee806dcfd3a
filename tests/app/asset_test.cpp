/*
 * Sends requests through the asset handler and checks status, headers and body for the web
 * interface, the reference image and the photo renditions. The rendition tests import real JPEG
 * files, then alter them on disk to see when the stored thumbnail is served instead. Media answers
 * depend on an open catalog, so start-up comes before them, while the WebRoot tests need no
 * library at all.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/asset.h"
#include "app/media_endpoint.h"
#include "app/web_root.h"
#include "fixture.h"
#include "media/media.h"
#include "service_fixture.h"
#include "shell/asset_cases.h"

namespace ondalux::app {
namespace {

// Returns nullopt for a missing header, which lets tests tell it apart from an empty one. Names
// are compared exactly, including case.
std::optional<std::string> header(const AssetResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.Headers)
    if (k == name) return v;
  return std::nullopt;
}

// Without a '?' find returns npos, and substr then passes the whole target on.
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
    EXPECT_EQ(r.Status, c.status);
    EXPECT_TRUE(r.ContentType.starts_with(c.contentType)) << r.ContentType;
    // A nullopt expectation requires the header to be absent, so rows without the flag check for
    // unwanted headers too.
    EXPECT_EQ(header(r, "Content-Security-Policy"), c.csp ? std::optional<std::string>(testing::kCSP) : std::nullopt);
    EXPECT_EQ(header(r, "Cache-Control"), c.mediaHeaders ? std::optional<std::string>("no-store") : std::nullopt);
    EXPECT_EQ(header(r, "X-Content-Type-Options"),
              c.mediaHeaders ? std::optional<std::string>("nosniff") : std::nullopt);
    if (!c.bodyPrefix.empty()) {
      EXPECT_TRUE(r.Body.starts_with(c.bodyPrefix)) << r.Body.substr(0, 40);
    }
  }
}

TEST(AssetHandler, ServesTheReferenceImageForAnyValidID) {
  testing::LibraryFixture f;
  f.lib.ServiceStartup();
  // The bytes only begin like a JPEG and could not be decoded, so an identical body shows that the
  // reference is passed through without re-encoding.
  f.lib.search().choose(SearchSession::Reference{nullptr, "", "\xff\xd8\xff\xe0 reference"});
  AssetResponse r = request(f.lib, "GET", std::string("/media/reference/") + testing::kZeroID + "?v=7");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.ContentType, "image/jpeg");
  EXPECT_EQ(r.Body, "\xff\xd8\xff\xe0 reference");
  EXPECT_EQ(header(r, "Cache-Control"), "no-store");
  // The id in the path need only be well formed: both ids reach the one current reference, while
  // "zero" is refused.
  EXPECT_EQ(request(f.lib, "GET", std::string("/media/reference/") + testing::kSomeID).Status, 200);
  EXPECT_EQ(request(f.lib, "GET", "/media/reference/zero").Status, 404);
  EXPECT_EQ(request(f.lib, "POST", std::string("/media/reference/") + testing::kZeroID).Status, 404);
}

TEST(AssetHandler, MediaIsNotFoundWhileTheCatalogIsClosed) {
  testing::LibraryFixture f;
  // The reference is chosen before start-up, so the first 404 comes from the closed catalog and
  // not from a missing image.
  f.lib.search().choose(SearchSession::Reference{nullptr, "", "jpeg"});
  const std::string path = std::string("/media/reference/") + testing::kZeroID;
  EXPECT_EQ(request(f.lib, "GET", path).Status, 404);  // before start-up
  f.lib.ServiceStartup();
  EXPECT_EQ(request(f.lib, "GET", path).Status, 200);
  f.lib.ServiceShutdown();
  EXPECT_EQ(request(f.lib, "GET", path).Status, 404);
  // The web root itself does not need the catalog.
  EXPECT_EQ(request(f.lib, "GET", "/").Status, 200);
}

class MediaRenditions : public ::testing::Test, public testing::ServiceCalls {
protected:
  void SetUp() override {
    f.lib.ServiceStartup();
    pics = std::filesystem::canonical(f.files.path()).string();
  }
  testing::LibraryFixture& fixture() override { return f; }

  // The upright size of the JPEG an answer carries.
  static std::pair<uint32_t, uint32_t> sizeOf(const AssetResponse& r) {
    // Decoding the body measures the picture really sent and throws if the answer is not an image.
    media::Decoded d = media::Decode(r.Body, "answer.jpg");
    return {d.Image.Width, d.Image.Height};
  }

  testing::LibraryFixture f;
  std::string pics;
};

TEST_F(MediaRenditions, FullIsTheVerifiedOriginalAtItsOwnSizeUpTo8192Pixels) {
  testing::writeJpeg(pics + "/wide.jpg", 40, 9000, 40);
  testing::writeJpeg(pics + "/large.jpg", 80, 2400, 1800);
  testing::writeJpeg(pics + "/small.jpg", 120, 300, 200);
  ASSERT_EQ(importFolder(pics).State, catalog::job_state::Completed);
  auto photos = photosByName();
  ASSERT_EQ(photos.size(), 3u);

  // Expected sizes keep the aspect ratio. For the 9000 x 40 file, 40 * 8192 / 9000 is 36.4, giving
  // 36, and 40 * 1600 / 9000 is 7.1, giving 7. For the 2400 x 1800 file the preview factor is 2/3,
  // hence 1600 x 1200.
  struct Case {
    const char* name;
    std::pair<uint32_t, uint32_t> full, preview;
  } cases[] = {
      {"wide.jpg", {8192, 36}, {1600, 7}},        // longer side capped
      {"large.jpg", {2400, 1800}, {1600, 1200}},  // own size, beyond the preview's
      {"small.jpg", {300, 200}, {300, 200}},      // never enlarged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = photos[c.name].ID;
    // The query string is dropped by request(), so the version suffix has no effect on the lookup.
    AssetResponse full = request(f.lib, "GET", "/media/full/" + id + "?v=1");
    ASSERT_EQ(full.Status, 200);
    EXPECT_EQ(full.ContentType, "image/jpeg");
    EXPECT_EQ(header(full, "Cache-Control"), "no-store");
    EXPECT_EQ(sizeOf(full), c.full);
    EXPECT_EQ(sizeOf(request(f.lib, "GET", "/media/preview/" + id)), c.preview);
  }

  // As for the preview, an original that changed or cannot be decoded gives the thumbnail.
  const std::string large = photos["large.jpg"].ID, small = photos["small.jpg"].ID;
  // The dimensions stay the same and only the content differs, so the new file is a valid picture
  // but no longer the one imported. The small file, in contrast, stops being a picture.
  testing::writeJpeg(pics + "/large.jpg", 81, 2400, 1800);
  testing::writeBytes(pics + "/small.jpg", "not a picture");
  for (const auto& id : {large, small}) {
    // Comparing with the stored thumbnail's bytes shows that the changed picture is not served,
    // even though it would decode.
    EXPECT_EQ(request(f.lib, "GET", "/media/full/" + id).Body, thumbBytes(f.lib, id));
    EXPECT_EQ(request(f.lib, "GET", "/media/preview/" + id).Body, thumbBytes(f.lib, id));
  }

  // An unknown photo, another kind, or any other method is not found.
  const std::string wide = photos["wide.jpg"].ID;
  EXPECT_EQ(request(f.lib, "GET", std::string("/media/full/") + testing::kSomeID).Status, 404);
  // Kinds must match exactly: another case, a longer word or an empty segment ("/media//" and the
  // id) finds nothing, although the photo exists.
  for (const char* kind : {"original", "Full", "full-size", ""})
    EXPECT_EQ(request(f.lib, "GET", std::string("/media/") + kind + "/" + wide).Status, 404) << kind;
  EXPECT_EQ(request(f.lib, "HEAD", "/media/full/" + wide).Status, 404);
  // An extra segment after a valid id is not ignored.
  EXPECT_EQ(request(f.lib, "GET", "/media/full/" + wide + "/x").Status, 404);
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
  // In "/assets/.js" the only dot starts the file name, so it counts as having no extension and
  // gets the general binary type.
  for (const auto& c : cases) EXPECT_EQ(WebRoot::contentType(c.path), c.type) << c.path;
}

TEST(WebRoot, EmbedsTheBuiltInterface) {
  const WebRoot& root = WebRoot::embedded();
  for (const char* path : {"/index.html", "/appicon.png", "/bundled-packages.json"})
    EXPECT_TRUE(root.file(path).has_value()) << path;
  // The root path is an alias: both lookups must give the same content.
  EXPECT_EQ(root.file("/"), root.file("/index.html"));
  EXPECT_FALSE(root.file("/../index.html").has_value());
  // The icon is the 1024 x 1024 RGBA PNG the application shows.
  std::string_view png = *root.file("/appicon.png");
  // Must be fatal, because the reads below go as far as byte 25.
  ASSERT_GT(png.size(), 26u);
  // Reads a big-endian 32-bit number. Each char passes through uint8_t first, as a signed char of
  // 0x80 or more would otherwise smear ones over the higher bits. The bytes 00 00 04 00 give 4 <<
  // 8 = 1024.
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
           (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
  };
  // A PNG has an 8-byte signature, then the header chunk's 4-byte length and 4-byte type, so the
  // width starts at 16, the height at 20, and the colour type is byte 25.
  EXPECT_EQ(be32(16), 1024u);
  EXPECT_EQ(be32(20), 1024u);
  EXPECT_EQ(png[25], 6);  // colour type RGBA
}

}  // namespace
}  // namespace ondalux::app
