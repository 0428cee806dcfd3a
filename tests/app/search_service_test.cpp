/*
 * Drives photo search end to end: tests write small coloured pictures into a temporary source
 * folder, import them with a generated model pack, and call operations such as "Search" and
 * "SearchPage" by name. A search returns an id, and later calls pass that id to page, cut off or
 * save the same ranking, so the order of calls matters. The fixture sets up one library per test,
 * and its helpers add photos, queue dialog answers and compare the in-memory vector matrix with
 * the catalog. Two tests go below the operations, to query mixing and crop arithmetic.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "app/asset.h"
#include "app/services.h"
#include "app/web_root.h"
#include "catalog/embeddings.h"
#include "service_fixture.h"
#include "library/search.h"
#include "media/media.h"
#include "vision/vector.h"

namespace ondalux::app {
namespace {

using catalog::Job;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using ondalux::testing::writeBytes;

using ondalux::testing::kPacks;
const std::string kRed = "a photo of something red";

// A W x H photo whose left LEFTWIDTH columns are (r1, g1, b1) and the rest (r2, g2, b2).
std::string twoColourJpeg(int w, int h, int leftWidth, std::array<unsigned char, 3> left,
                          std::array<unsigned char, 3> right) {
  // Three bytes per pixel, row by row. The cast comes first so that the product is computed in
  // size_t rather than int.
  std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const auto& c = x < leftWidth ? left : right;
      // The pixel's byte offset: with w = 64, the pixel at x = 2, y = 1 starts at (64 + 2) * 3 =
      // 198.
      std::copy(c.begin(), c.end(), rgb.begin() + (static_cast<ptrdiff_t>(y) * w + x) * 3);
    }
  return ondalux::testing::rgbJpeg(rgb, w, h);
}

const std::array<unsigned char, 3> kRedRGB{210, 25, 25}, kBlueRGB{25, 30, 215};

// The left part spans the full width, so x < leftWidth holds for every pixel and the second colour
// is never drawn.
std::string solid(std::array<unsigned char, 3> c, int w = 48, int h = 32) { return twoColourJpeg(w, h, w, c, c); }

// Counts the encoder's network runs while passing every call through.
class CountingEncoder : public vision::Encoder {
public:
  // The wrapped encoder is shared, not copied, and Close passes through to it. Space and
  // Descriptor pass through too, so vectors stored before the wrapping still belong to the active
  // space.
  explicit CountingEncoder(std::shared_ptr<vision::Encoder> inner) : inner_(std::move(inner)) {}
  void Close() override { inner_->Close(); }
  vision::Descriptor Descriptor() const override { return inner_->Descriptor(); }
  std::vector<float> Image(const common::Context& ctx, const media::Image& image) override {
    // Counted before the call, so a run that throws is counted as well.
    ++runs;
    return inner_->Image(ctx, image);
  }
  std::string Space() const override { return inner_->Space(); }
  std::vector<float> Text(const common::Context& ctx, std::string_view text) override {
    ++runs;
    return inner_->Text(ctx, text);
  }
  // Atomic, so that a run on another thread can be counted while the test reads the number.
  std::atomic<int> runs{0};

private:
  std::shared_ptr<vision::Encoder> inner_;
};

// Each test gets a fresh library and folder. Operations go through ServiceCalls, which reaches the
// library by way of fixture().
class SearchTest : public ::testing::Test, public ondalux::testing::ServiceCalls {
protected:
  void SetUp() override {
    // The runtime's path has to be in place before startup and before a pack is installed.
    f.lib.models().Runtime = ONDALUX_ORT_LIBRARY;
    f.lib.ServiceStartup();
    // Symbolic links are resolved once here, so that the paths given to the import and to the
    // dialogs are built on the same real folder.
    pics = fs::canonical(f.files.path()).string();
    // Reference pictures live inside the source folder. The tests write them after their imports,
    // so the expected photo counts leave them out.
    fs::create_directory(pics + "/refs");
  }

  ondalux::testing::LibraryFixture& fixture() override { return f; }

  void install(const std::string& pack) {
    // A fatal assertion in a helper leaves the helper, not the test: after a failed install the
    // test still runs on, and later failures may only follow from this one.
    ASSERT_EQ(installArchive(kPacks + "/" + pack).State, catalog::job_state::Completed);
  }

  // Writes the photos into the source folder and imports (and with a model, indexes) it.
  void importPhotos(const std::map<std::string, std::string>& photos) {
    // Files of earlier calls stay in the folder, so each call imports the old photos again along
    // with the new ones. The tests' totals rely on a photo already known not being added twice.
    for (const auto& [name, bytes] : photos) writeBytes(pics + "/" + name, bytes);
    Job job = importFolder(pics);
    ASSERT_EQ(job.State, catalog::job_state::Completed) << job.Detail;
  }

  // The red channel moves one step per photo, 200 for red0 and 203 for red3, so neighbours are
  // close in colour but not equal. The prefix lets a later batch sit beside an earlier one instead
  // of overwriting its files.
  void reds(int n, const std::string& prefix = "red") {
    std::map<std::string, std::string> m;
    for (int i = 0; i < n; ++i)
      m[prefix + std::to_string(i) + ".jpg"] = solid({static_cast<unsigned char>(200 + i), 20, 30});
    importPhotos(m);
  }

  void blues(int n) {
    std::map<std::string, std::string> m;
    for (int i = 0; i < n; ++i)
      m["blue" + std::to_string(i) + ".jpg"] = solid({20, 30, static_cast<unsigned char>(200 + i)});
    importPhotos(m);
  }

  std::string chooseReference(const std::string& name, const std::string& bytes) {
    writeBytes(pics + "/refs/" + name, bytes);
    // The answer must be queued before the operation runs, since the operation takes it from the
    // scripted dialog. With none queued the choice counts as cancelled and the name comes back
    // empty.
    f.dialogs.answers.push_back({pics + "/refs/" + name});
    return call("Reference").get<std::string>();
  }

  // Builds the arguments in the order the operation takes them. A null crop stands for the whole
  // reference image and a null filter for the whole library.
  static Json search(const std::string& text, bool reference = false, Json crop = Json(), Json filter = Json()) {
    return Json::array({text, reference, crop, filter});
  }

  static std::vector<std::string> names(const Json& results) {
    std::vector<std::string> out;
    for (const auto& m : results["matches"]) out.push_back(m["name"]);
    return out;
  }

  // Call this after the photos are imported, or indexing them would be counted too. The pack stays
  // the same, so only the encoder object changes.
  std::shared_ptr<CountingEncoder> countRuns() {
    ModelSession::Model active = f.lib.model().current();
    auto counting = std::make_shared<CountingEncoder>(active.Encoder);
    f.lib.model().replace(counting, active.Pack);  // the wrapped encoder stays open
    return counting;
  }

  // The matrix and the catalog's stored vectors of the active space hold the same photos,
  // names and (unit) vectors.
  void expectMatrixMatchesCatalog() {
    std::string space;
    std::size_t dimension = 0;
    {
      // Space and dimension are copied out and the encoder is let go at the end of the block,
      // before the store is read.
      auto encoder = f.lib.model().encoder();
      ASSERT_TRUE(encoder);
      space = encoder->Space();
      dimension = static_cast<std::size_t>(encoder->Descriptor().Dimension);
    }
    common::Context ctx;
    std::map<std::string, std::pair<std::string, std::vector<float>>> want, got;
    // Stored vectors are scaled to unit length here because the matrix rows are expected to be
    // unit vectors already.
    for (const auto& e : f.lib.store().Embeddings(ctx, space, catalog::Filter{}))
      want[e.ID] = {e.Name, vision::Unit(catalog::DecodeVector(e.Data, dimension))};
    f.lib.store().WithVectors(ctx, space, dimension, [&](const catalog::VectorView& m) {
      EXPECT_TRUE(m.Invalid.empty());
      for (std::size_t r = 0; r < m.Rows; ++r) {
        auto row = m.row(r);
        // The row is copied, since the view belongs to the callback and the comparison happens
        // after it.
        got[(*m.Keys)[r].ID] = {(*m.Keys)[r].Name, std::vector<float>(row.begin(), row.end())};
      }
    });
    // Equal sizes, together with every wanted id being found below, prove that the two sets of ids
    // are the same. An empty library passes with both maps empty.
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [id, entry] : want) {
      ASSERT_TRUE(got.count(id)) << id;
      EXPECT_EQ(got[id].first, entry.first);
      ASSERT_EQ(got[id].second.size(), dimension);
      for (std::size_t i = 0; i < dimension; ++i) ASSERT_NEAR(got[id].second[i], entry.second[i], 1e-6) << id;
    }
    std::size_t photos = f.lib.store().Selection(ctx, catalog::Filter{}).size();
    // Memory may exceed four bytes per component by a tenth, plus one row. For 10 photos of
    // dimension 512 that is 1.1 * 20480 + 2048 = 24576 bytes. An empty library is still allowed
    // one row.
    EXPECT_LE(double(f.lib.store().VectorBytes()), 1.1 * double(photos) * double(dimension) * 4 + dimension * 4);
  }

  ondalux::testing::LibraryFixture f;
  std::string pics;
};

TEST_F(SearchTest, ADescriptionFindsItsColourFirstAndNoneOfTheOtherUnderTheDefaultCutoff) {
  install("clip.zip");
  reds(4);
  blues(4);
  // Two files with identical pictures, which must tie in distance and so show how ties are
  // ordered.
  importPhotos({{"twin-a.jpg", solid({30, 200, 30})}, {"twin-b.jpg", solid({30, 200, 30})}});
  // The blanks around the text are dropped: the history at the end holds the bare text.
  Json r = call("Search", search("  " + kRed + " "));
  ASSERT_EQ(r["indexed"], 10);
  ASSERT_GT(r["total"].get<int>(), 0);
  EXPECT_LE(r["total"].get<int>(), 4);
  for (const auto& name : names(r)) EXPECT_TRUE(name.starts_with("red")) << name;
  EXPECT_EQ(r["default"], f.lib.model().encoder()->Descriptor().Cutoff);
  // The effective cutoff is the distance of the last match kept. At most four remain here, so that
  // match is on the first page.
  EXPECT_EQ(r["effective"], r["matches"][r["total"].get<int>() - 1]["distance"]);
  EXPECT_EQ(r["id"].get<std::string>().size(), 36u);

  // Everything is ranked: with the widest cutoff and no adaptive cut the blue ones follow.
  Json all = call("SearchPage", Json::array({r["id"], 2.0, false, 0}));
  ASSERT_EQ(all["total"], 10);
  auto order = names(all);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(order[i].starts_with("red"), i < 4) << order[i];
  for (int i = 1; i < 10; ++i) EXPECT_LE(all["matches"][i - 1]["distance"], all["matches"][i]["distance"]);
  // The same picture twice: one distance, the lower photo id first.
  auto twin = std::find(order.begin(), order.end(), "twin-a.jpg") - order.begin();
  auto other = std::find(order.begin(), order.end(), "twin-b.jpg") - order.begin();
  // With equal distances nothing can rank between the twins. Either may come first by name,
  // because the order follows the photo ids, hence the min and max below.
  ASSERT_EQ(std::abs(twin - other), 1);
  const Json& a = all["matches"][std::min(twin, other)];
  const Json& b = all["matches"][std::max(twin, other)];
  EXPECT_EQ(a["distance"], b["distance"]);
  EXPECT_LT(a["id"].get<std::string>(), b["id"].get<std::string>());

  // The scope keeps the ranking inside one category.
  common::Context ctx;
  catalog::Category blue;
  blue.Name = "Blues";
  blue.Query = "blue";
  blue.CLIP = blue.SigLIP = 1;
  std::string blueID = f.lib.store().SaveCategory(ctx, blue);
  for (const auto& p : f.lib.store().Selection(ctx, catalog::Filter{}))
    if (p.Name.starts_with("blue")) f.lib.store().Assign(ctx, p.ID, catalog::Assignment{blueID, true, {}, ""}, false);
  Json scoped = call("Search", search(kRed, false, Json(), Json{{"category", blueID}}));
  EXPECT_EQ(scoped["indexed"], 4);
  // The wide cutoff would let the red and green photos in if the category were applied only to the
  // first page and not to the ranking itself.
  EXPECT_EQ(call("SearchPage", Json::array({scoped["id"], 2.0, false, 0}))["total"], 4);

  auto history = call("History");
  ASSERT_EQ(history.size(), 1u);  // the same text twice is one entry
  EXPECT_EQ(history[0]["text"], kRed);
}

TEST_F(SearchTest, AReferenceImageAndACropOfItFindTheirColour) {
  install("clip.zip");
  reds(3);
  blues(3);
  // Asking for the reference before one was chosen is an error, not a search without inputs.
  EXPECT_EQ(callError("Search", search("", true)), "choose a reference photo first");
  EXPECT_EQ(call("Reference"), "");  // cancelled
  ASSERT_EQ(f.dialogs.asked.back().Title, "Choose a search reference");

  EXPECT_EQ(chooseReference("red.png", solid(kRedRGB)), "red.png");  // a JPEG named .png decodes by content
  // Text made of blanks counts as no text, so the image alone forms the query.
  Json r = call("Search", search("   ", true));
  ASSERT_GT(r["total"].get<int>(), 0);
  for (const auto& name : names(r)) EXPECT_TRUE(name.starts_with("red")) << name;

  // Left half red, right half blue: each half finds its own colour first.
  EXPECT_EQ(chooseReference("split.jpg", twoColourJpeg(64, 32, 32, kRedRGB, kBlueRGB)), "split.jpg");
  struct Case {
    Json crop;
    const char* first;
  };
  // The second crop ends at 0.5 + 0.5000005 = 1.0000005. So small an excess over the edge is taken
  // as rounding and accepted.
  for (const Case& c : {Case{{{"x", 0}, {"y", 0}, {"w", 0.5}, {"h", 1}}, "red"},
                        Case{{{"x", 0.5}, {"y", 0}, {"w", 0.5000005}, {"h", 1}}, "blue"}}) {
    Json page = call("SearchPage", Json::array({call("Search", search("", true, c.crop))["id"], 2.0, false, 0}));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(names(page)[i].starts_with(c.first)) << c.crop << names(page)[i];
  }

  Json mixed =
      call("Search", search("a photo of something blue", true, Json{{"x", 0}, {"y", 0}, {"w", 0.5}, {"h", 1}}));
  // The text asks for blue and the crop shows red, so no order is checked, only that all six
  // photos are ranked.
  EXPECT_EQ(call("SearchPage", Json::array({mixed["id"], 2.0, false, 0}))["total"], 6);

  auto history = call("History");
  // The three searches by image alone share one entry. The mixed search is listed under its text,
  // and the newest entry comes first.
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]["text"], "a photo of something blue");
  EXPECT_EQ(history[1]["text"], "[Image Search]");

  // The preview of the latest reference is what the endpoint serves.
  AssetResponse served =
      handleRequest(f.lib, WebRoot::embedded(), "GET", "/media/reference/00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(served.Status, 200);
  EXPECT_EQ(served.ContentType, "image/jpeg");
  SearchSession::Reference reference = f.lib.search().reference();
  EXPECT_EQ(served.Body, reference.Preview);
  EXPECT_EQ(reference.Name, "split.jpg");
}

// The network's norms differ between texts and images; each input is made unit length first so
// that neither outweighs the other.
TEST_F(SearchTest, TextAndImageWeighEquallyWhateverTheirNorms) {
  install("clip.zip");
  common::Context ctx;
  auto encoder = f.lib.model().encoder();
  media::Image image = media::Decode(twoColourJpeg(64, 32, 32, kRedRGB, kBlueRGB), "x.jpg").Image;
  std::vector<float> text = encoder->Text(ctx, kRed);
  std::vector<float> left = encoder->Image(ctx, library::CropImage(image, 0, 0, 0.5, 1));
  auto norm = [](const std::vector<float>& v) { return std::sqrt(vision::Dot(v, v)); };
  // With equal norms the mix would come out the same whether or not the inputs were scaled first,
  // and the test would prove nothing. Here they must differ by more than a thousandth.
  ASSERT_GT(std::abs(norm(text) - norm(left)), 1e-3 * norm(text)) << "the case needs unequal norms";
  std::vector<float> q = library::Query(ctx, *encoder, " " + kRed + " ", &image, library::Crop{0, 0, 0.5, 1});
  std::vector<float> want = vision::Mix({vision::Unit(text), vision::Unit(left)});
  ASSERT_EQ(q.size(), want.size());
  for (std::size_t i = 0; i < q.size(); ++i) ASSERT_FLOAT_EQ(q[i], want[i]) << i;
  // A default crop means the whole image, and a single input yields just its unit vector.
  EXPECT_EQ(library::Query(ctx, *encoder, "", &image, library::Crop{}), vision::Unit(encoder->Image(ctx, image)));
}

TEST_F(SearchTest, PagesCutoffsAndSavingReuseTheRankingWithoutEncoding) {
  install("clip.zip");
  // More than one page of 60, so that the second page holds the remaining 10.
  reds(70);
  auto encoder = countRuns();
  Json r = call("Search", search(kRed));
  // One text means one network run. The same count at the end shows that paging, new cutoffs and
  // saving an album used the ranking already made.
  EXPECT_EQ(encoder->runs, 1);
  const std::string id = r["id"];
  Json all = call("SearchPage", Json::array({id, 2.0, false, 0}));
  ASSERT_EQ(all["total"], 70);
  EXPECT_EQ(all["matches"].size(), 60u);
  Json second = call("SearchPage", Json::array({id, 2.0, false, 60}));
  EXPECT_EQ(second["matches"].size(), 10u);
  // The offset counts matches, not pages: the second match from offset 59 is the first from offset
  // 60.
  EXPECT_EQ(second["matches"][0], call("SearchPage", Json::array({id, 2.0, false, 59}))["matches"][1]);
  Json past = call("SearchPage", Json::array({id, 2.0, false, 500}));
  EXPECT_EQ(past["matches"], Json::array());
  EXPECT_EQ(past["total"], 70);
  // A negative offset is read as 0, whereas one past the end gives an empty page with the total
  // intact.
  EXPECT_EQ(call("SearchPage", Json::array({id, 2.0, false, -4}))["matches"], all["matches"]);

  // The cutoff is exclusive: at the tenth distance, nine matches remain.
  double tenth = all["matches"][9]["distance"];
  Json nine = call("SearchPage", Json::array({id, tenth, true, 0}));
  EXPECT_EQ(nine["total"], 9);  // fewer than ten: the adaptive cut changes nothing
  EXPECT_EQ(nine["effective"], all["matches"][8]["distance"]);
  // No distance lies below 0, so nothing is kept, and without a last match there is no effective
  // cutoff to report.
  Json none = call("SearchPage", Json::array({id, 0.0, false, 0}));
  EXPECT_EQ(none["total"], 0);
  EXPECT_FALSE(none.contains("effective"));
  EXPECT_EQ(none["default"], r["default"]);

  std::string album = call("SearchAlbum", Json::array({id, "Reds", tenth, false}));
  catalog::Filter inAlbum;
  inAlbum.Album = album;
  // The album is cut by the same exclusive rule as the page, so the tenth photo stays out of it
  // too.
  EXPECT_EQ(f.lib.store().GetPage(common::Context(), inAlbum).Total, 9);
  EXPECT_EQ(encoder->runs, 1);
}

TEST_F(SearchTest, BadRequestsFailWithTheirMessageAndKeepThePreviousSearch) {
  EXPECT_EQ(callError("Search", search(kRed)), "install a model before searching");
  install("clip.zip");
  reds(2);
  EXPECT_EQ(chooseReference("red.jpg", solid(kRedRGB)), "red.jpg");
  Json r = call("Search", search(kRed));
  const std::string id = r["id"];
  const Json crop = Json{{"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}};
  struct Case {
    std::string operation;
    Json args;
    std::string message;
  };
  // Several cases sit right at a limit: 2049 bytes is one too many, and 0.5 + 0.6 = 1.1 leaves the
  // image. The crop at x = 1 passes the range check, its end being 1.000001, but covers no column
  // and so fails later with another message.
  const std::vector<Case> cases = {
      {"Search", search(" \t "), "no inputs to embed"},
      {"Search", search(std::string(2049, 'a')), "enter a description of at most 2048 bytes"},
      {"Search", search("", true, Json{{"x", -0.1}, {"y", 0}, {"w", 0.5}, {"h", 1}}), "invalid normalized crop"},
      {"Search", search("", true, Json{{"x", 0.5}, {"y", 0}, {"w", 0.6}, {"h", 1}}), "invalid normalized crop"},
      {"Search", search("", true, Json{{"x", 0}, {"y", 0}, {"w", 0}, {"h", 1}}), "invalid normalized crop"},
      {"Search", search("", true, Json{{"x", 1}, {"y", 0}, {"w", 0.000001}, {"h", 1}}), "empty crop"},
      {"SearchPage", Json::array({id, -0.001, true, 0}), "search results expired"},
      {"SearchPage", Json::array({id, 2.001, true, 0}), "search results expired"},
      {"SearchPage", Json::array({"00000000-0000-4000-8000-000000000000", 1.0, true, 0}), "search results expired"},
      {"SearchAlbum", Json::array({id, "x", 3.0, true}), "search results expired"},
      {"SearchAlbum", Json::array({id, "a/b", 1.0, true}), "enter a valid album name"},
      {"SaveSearchCategory", Json::array({"00000000-0000-4000-8000-000000000000", "n", "", 1.0}),
       "search results expired"},
  };
  for (const auto& c : cases) EXPECT_EQ(callError(c.operation, c.args), c.message) << c.operation << " " << c.args;
  // The failed searches above did not replace the good one: its id still pages, no album was made,
  // and the history gained no entry.
  EXPECT_EQ(call("SearchPage", Json::array({id, 2.0, false, 0}))["total"], 2);
  EXPECT_EQ(call("Albums"), Json::array());
  EXPECT_EQ(call("History").size(), 1u);

  // The whole image, written either way.
  for (const Json& whole : {Json(), crop}) EXPECT_EQ(call("Search", search("", true, whole))["indexed"], 2);

  // A photo file that is not an image is no reference, and the old one stays.
  writeBytes(pics + "/refs/notes.txt", "plain text");
  f.dialogs.answers.push_back({pics + "/refs/notes.txt"});
  // The text file and the broken JPEG fail with different messages: the first is turned away as no
  // image file, the second fails when it is decoded.
  EXPECT_EQ(callError("Reference"), "choose an image");
  writeBytes(pics + "/refs/broken.jpg", "not a jpeg");
  f.dialogs.answers.push_back({pics + "/refs/broken.jpg"});
  EXPECT_EQ(callError("Reference"), "not an image in a supported format");
  EXPECT_EQ(f.lib.search().reference().Name, "red.jpg");
}

TEST_F(SearchTest, AnEarlierSearchOrAnotherModelExpiresTheResults) {
  install("clip.zip");
  reds(2);
  std::string first = call("Search", search(kRed))["id"];
  // Even the same text gets a new id, and only the latest search can be paged.
  std::string second = call("Search", search(kRed))["id"];
  EXPECT_EQ(callError("SearchPage", Json::array({first, 1.0, true, 0})), "search results expired");
  EXPECT_EQ(call("SearchPage", Json::array({second, 2.0, true, 0}))["total"], 2);
  // Installing a pack also makes it the active model. Vectors of the old space do not count in the
  // new one, so the photos must be indexed again before they can be found.
  install("siglip2.zip");
  EXPECT_EQ(callError("SearchPage", Json::array({second, 1.0, true, 0})), "search results expired");
  // Nothing is indexed in the new space yet.
  EXPECT_EQ(call("Search", search(kRed))["indexed"], 0);
}

TEST_F(SearchTest, SavingASearchAsACategory) {
  install("clip.zip");
  reds(2);
  common::Context ctx;
  auto categories = [&] { return f.lib.store().Categories(ctx).size(); };
  // Later checks compare with this number, so they hold whether or not a new library starts with
  // categories of its own.
  const std::size_t before = categories();

  std::string text = call("Search", search(kRed))["id"];
  // The search has a text of its own, so the description passed here is not used. The one cutoff
  // given yields a value for each model family: 1.234 unchanged for CLIP, and 1.369 for SigLIP.
  std::string id = call("SaveSearchCategory", Json::array({text, "Red things", "ignored", 1.234}));
  auto category = [&](const std::string& wanted) {
    for (auto& c : f.lib.store().Categories(ctx))
      if (c.ID == wanted) return c;
    ADD_FAILURE() << "no category " << wanted;
    return catalog::Category{};
  };
  catalog::Category c = category(id);
  EXPECT_EQ(c.Query, kRed);
  EXPECT_EQ(c.CLIP, 1.234);
  EXPECT_EQ(c.SigLIP, 1.369);
  EXPECT_TRUE(f.lib.store().Examples(ctx, id).empty());

  // An image-only search needs a description; without one the store refuses and nothing stays.
  EXPECT_EQ(chooseReference("split.jpg", twoColourJpeg(64, 32, 32, kRedRGB, kBlueRGB)), "split.jpg");
  std::string image = call("Search", search("", true, Json{{"x", 0}, {"y", 0}, {"w", 0.5}, {"h", 1}}))["id"];
  // callError returns this marker on success, so the check demands a failure without fixing the
  // store's wording.
  EXPECT_NE(callError("SaveSearchCategory", Json::array({image, "Reds", "", 1.2})), "(no error)");
  EXPECT_EQ(categories(), before + 1);
  std::string withExample = call("SaveSearchCategory", Json::array({image, "Reds", "red things", 1.2}));
  EXPECT_EQ(category(withExample).Query, "red things");
  auto examples = f.lib.store().Examples(ctx, withExample);
  ASSERT_EQ(examples.size(), 1u);
  EXPECT_EQ(examples[0].Name, "Search reference.jpg");
  // The example is the crop: the red half, 32 pixels wide.
  media::Decoded decoded = media::Decode(examples[0].Data, "x.jpg");
  EXPECT_EQ(decoded.Image.Width, 32u);
  // JPEG shifts colours a little, so the bound is loose: the red half was drawn with 210 in this
  // channel, the blue half with 25.
  EXPECT_GT(decoded.Image.at(16, 16)[0], 150);

  // While a job runs nothing is saved.
  std::promise<void> release;
  // A shared future can be copied into the job's callback. The job blocks on it, which keeps the
  // runner busy for as long as the test needs.
  auto released = release.get_future().share();
  Json job = Json(f.lib.jobRunner().Start("import", Json(),
                                          [released](const common::Context&, Job&, const auto&) { released.wait(); }));
  // The id is that of an earlier search, yet the message is about the job: the running job is
  // checked before the id.
  EXPECT_EQ(callError("SaveSearchCategory", Json::array({text, "Later", "", 1.0})),
            "finish or cancel the current job first");
  // The job must be released before it is waited for, or the wait would not end.
  release.set_value();
  wait(job);
  EXPECT_EQ(categories(), before + 2);
}

TEST_F(SearchTest, TheMatrixFollowsEveryWriteOfTheCatalog) {
  install("clip.zip");
  reds(3);
  blues(2);
  expectMatrixMatchesCatalog();

  // A re-read photo gets a new vector (and stays one row).
  writeBytes(pics + "/red0.jpg", solid(kBlueRGB, 40, 40));
  ASSERT_EQ(wait(call("Rescan", Json::array({""}))).State, catalog::job_state::Completed);
  expectMatrixMatchesCatalog();
  Json r = call("SearchPage", Json::array({call("Search", search("a photo of something blue"))["id"], 2.0, false, 0}));
  EXPECT_EQ(r["total"], 5);
  // red0.jpg is blue by now, so it may rightly come first. A red photo in front would mean that
  // the old vector was still in use.
  EXPECT_TRUE(names(r)[0] == "red0.jpg" || names(r)[0].starts_with("blue"));

  ASSERT_EQ(wait(call("Reindex")).State, catalog::job_state::Completed);
  expectMatrixMatchesCatalog();

  // Any writer through the store, removal of a photo file, and a stored vector of the wrong size.
  common::Context ctx;
  auto photos = f.lib.store().Selection(ctx, catalog::Filter{});
  std::string space = f.lib.model().encoder()->Space();
  // Eight bytes hold two floats, far too few for the model. The search reports this rather than
  // skipping the photo.
  f.lib.store().PutEmbedding(ctx, photos[0].ID, space, std::string(8, '\0'));
  EXPECT_EQ(callError("Search", search(kRed)), "invalid embedding size");
  // Storing a vector for another space replaces the photo's bad one, so the photo leaves the
  // active space and the matrix is valid again.
  f.lib.store().PutEmbedding(ctx, photos[0].ID, "another-space", std::string(8, '\0'));
  expectMatrixMatchesCatalog();
  fs::remove(pics + "/blue1.jpg");
  ASSERT_EQ(wait(call("Rescan", Json::array({""}))).State, catalog::job_state::Completed);
  expectMatrixMatchesCatalog();

  // Removal of a source's photos and of everything, then a model switch.
  std::string source = call("Sources")[0]["id"];
  call("ForgetSource", Json::array({source}));
  expectMatrixMatchesCatalog();
  // The earlier files are still on disk, so this import brings them back together with the two new
  // ones.
  reds(2, "again");
  expectMatrixMatchesCatalog();
  call("ClearLibrary");
  expectMatrixMatchesCatalog();
  EXPECT_EQ(f.lib.store().VectorBytes(), 0u);
  reds(3, "third");
  install("siglip2.zip");
  // The new space has no vectors yet, so both sides are empty until the reindex fills them.
  expectMatrixMatchesCatalog();
  ASSERT_EQ(wait(call("Reindex")).State, catalog::job_state::Completed);
  expectMatrixMatchesCatalog();
  EXPECT_EQ(call("Search", search(kRed))["indexed"], f.lib.store().Selection(ctx, catalog::Filter{}).size());
}

// Activating a model loads its space's matrix without waiting for a search to ask for it.
TEST_F(SearchTest, ActivatingAModelLoadsItsMatrixInTheBackground) {
  install("clip.zip");
  reds(3);
  // Using the pack again drops the matrix with the old model and loads it for the new one.
  call("Search", search(kRed));
  ASSERT_GT(f.lib.store().VectorBytes(), 0u);
  // The matrix is already loaded by the search above, so what is tested is its return after the
  // model has been replaced.
  ASSERT_EQ(wait(call("UseModel", Json::array({call("Models")["pack"]}))).State, catalog::job_state::Completed);
  // Polls for up to about ten seconds. No search may be made while waiting, since a search would
  // load the matrix itself and hide a missing background load.
  for (int i = 0; i < 1000 && f.lib.store().VectorBytes() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(f.lib.store().VectorBytes(), 0u);
  expectMatrixMatchesCatalog();
  // Shutting down while a load may run stops it before the catalog closes.
  ASSERT_EQ(wait(call("UseModel", Json::array({call("Models")["pack"]}))).State, catalog::job_state::Completed);
  f.lib.ServiceShutdown();
  EXPECT_FALSE(f.lib.open());
}

TEST(CropImage, RoundsOutwardsClampsAndRefusesWhatIsOutside) {
  media::Image image(10, 4);
  // Each pixel stores its own position, so the first pixel of a crop tells where the crop began:
  // 25 is column 5 of row 2.
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 10; ++x) image.at(x, y)[0] = static_cast<uint8_t>(y * 10 + x);
  struct Case {
    double x, y, w, h;
    uint32_t width, height, firstPixel;
  };
  // Starts round down and ends round up. In the third case columns run from 1.5 to 4.5, giving 1
  // to 5 and a width of 4; rows run from 1.2 to 3.2, giving 1 to 4 and a height of 3. In the last
  // case the end, just over 10, would round up to 11 and is clamped to 10. Four zeros mean the
  // whole image.
  for (const Case& c : {Case{0, 0, 0, 0, 10, 4, 0}, Case{0, 0, 1, 1, 10, 4, 0}, Case{0.15, 0.3, 0.3, 0.5, 4, 3, 11},
                        Case{0.5, 0.5, 0.5000005, 0.5, 5, 2, 25}}) {
    media::Image out = library::CropImage(image, c.x, c.y, c.w, c.h);
    EXPECT_EQ(out.Width, c.width) << c.x;
    EXPECT_EQ(out.Height, c.height) << c.x;
    EXPECT_EQ(out.at(0, 0)[0], c.firstPixel) << c.x;
  }
  const double nan = std::nan("");
  // Width 1 with height 0 is refused: a zero size is accepted only when the whole crop is zero.
  for (auto [x, y, w, h] : std::vector<std::array<double, 4>>{
           {nan, 0, 1, 1}, {0, 0, 1.1, 1}, {0, 0.5, 1, 0.51}, {0, 0, -1, 1}, {0, 0, 1, 0}})
    EXPECT_THROW(library::CropImage(image, x, y, w, h), common::Error);
  // Written out because the message matters here: the crop starts at column 10 of 10, so it is
  // within the tolerance but empty.
  try {
    library::CropImage(image, 1, 0, 0.000001, 1);
    ADD_FAILURE() << "a crop past the last column was accepted";
  } catch (const common::Error& e) {
    EXPECT_STREQ(e.what(), "empty crop");
  }
}

}  // namespace
}  // namespace ondalux::app
