/*
 * Exercises the category calls by name with JSON arguments, as a client would, on a library that
 * the fixture builds anew for each test. A test queues the answer of a file dialog before the call
 * that opens it, then checks the returned value or error text and reads the categories back to see
 * what changed. The 35 categories present after startup are the baseline for every count. One test
 * keeps a job running to show that changes are refused meanwhile, and the last checks the bounded
 * file reader with no library at all.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/library.h"
#include "catalog/definitions.h"
#include "common/files.h"
#include "service_fixture.h"

namespace ondalux::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A 2 x 2 RGB PNG: a red and a green pixel in each row.
constexpr char kPNG[] =
    "\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\x00\x02\x00\x00\x00\x02\x08\x02\x00\x00\x00\xfd\xd4\x9a\x73"
    "\x00\x00\x00\x11IDAT\x78\x9c\x63\xf8\xcf\xc0\xc0\xf0\x1f\x8c\x80\x18\x00\x1d\xf0\x03\xfd\xd3\xd0\x7d\x26"
    "\x00\x00\x00\x00IEND\xae\x42\x60\x82";

// GoogleTest makes a new instance per test, so categories saved or reordered in one test don't
// reach the next. ServiceCalls reaches the library through fixture().
class CategoryServiceTest : public ::testing::Test, public testing::ServiceCalls {
protected:
  void SetUp() override { f.lib.ServiceStartup(); }

  testing::LibraryFixture& fixture() override { return f; }
  // Only the catalog's own errors are answers; anything else fails the test.
  std::string errorOf(const std::string& name, Json args = Json::array()) {
    // A call that succeeds gives an empty string, so the tables below can list calls that should
    // work beside calls that should fail.
    try {
      call(name, std::move(args));
      return "";
    } catch (const common::Error& e) {
      return e.what();
    }
  }
  // Has to come before the call that opens the dialog, since that call doesn't return until it is
  // answered. An empty list stands for a dialog closed without a choice.
  void answer(std::vector<std::string> paths) { f.dialogs.answers.push_back(std::move(paths)); }
  std::string write(const std::string& name, const std::string& content) {
    std::string path = f.files / name;
    // The stream is a temporary, so the file is flushed and closed when this statement ends and
    // callers can read it at once.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  Json categories() { return call("Categories"); }

  // Declared before the fixture so a job waiting on them ends before they go away.
  std::mutex m;
  // The _any variant is needed because only it has a wait that takes a stop token.
  std::condition_variable_any cv;
  testing::LibraryFixture f;
};

TEST_F(CategoryServiceTest, ListSaveReorderDeleteReset) {
  Json cats = categories();
  // Fatal on purpose: indexing a non-const Json array past its end would quietly fill it with
  // nulls rather than fail.
  ASSERT_EQ(cats.size(), 35u);
  EXPECT_EQ(cats[0]["name"], "cats");
  // The two limits differ for this entry, so mixing up clip and siglip would show.
  EXPECT_EQ(cats[25]["clip"], 1.35);
  EXPECT_EQ(cats[25]["siglip"], 1.404);
  EXPECT_EQ(cats[0]["examples"], Json::array());
  EXPECT_EQ(cats[0]["count"], 0);

  // The padded name and the count of 7 are there to be corrected: the saved category reads back as
  // "beach" with a count of 0.
  Json beach = {{"id", ""},      {"name", " beach "}, {"query", "sand"},          {"clip", 1.2},
                {"siglip", 1.3}, {"count", 7},        {"examples", Json::array()}};
  std::string id = call("SaveCategory", Json::array({beach})).get<std::string>();
  cats = categories();
  ASSERT_EQ(cats.size(), 36u);
  // The new category goes to the end, index 35 after the existing 0 to 34, under the id the call
  // returned.
  EXPECT_EQ(cats[35]["id"], id);
  EXPECT_EQ(cats[35]["name"], "beach");
  EXPECT_EQ(cats[35]["count"], 0);

  // Three kinds of refusal: a slash in the name breaks a catalog rule, a bare string is no
  // category object, and a number as the name is reported by field even though the other fields
  // are absent too.
  EXPECT_EQ(errorOf("SaveCategory", Json::array({{{"name", "a/b"}, {"query", "x"}, {"clip", 1}, {"siglip", 1}}})),
            catalog::kInvalidCategory);
  EXPECT_EQ(errorOf("SaveCategory", Json::array({"cats"})), "argument 1 must be a category");
  EXPECT_EQ(errorOf("SaveCategory", Json::array({{{"name", 5}}})), "category name must be text");

  // Sends all 36 ids in reverse, which brings the new category from last place to first.
  Json order = Json::array();
  for (auto it = cats.rbegin(); it != cats.rend(); ++it) order.push_back((*it)["id"]);
  call("ReorderCategories", Json::array({order}));
  EXPECT_EQ(categories()[0]["id"], id);
  // With one id dropped the list names 35 of 36 categories. A reorder has to name them all, so
  // this is refused as a changed list.
  order.erase(order.begin());
  EXPECT_EQ(errorOf("ReorderCategories", Json::array({order})), catalog::kCategoryListChanged);

  call("DeleteCategory", Json::array({id}));
  EXPECT_EQ(categories().size(), 35u);
  EXPECT_EQ(errorOf("DeleteCategory", Json::array({id})), catalog::kEntryGone);

  // The list is still in reverse order here, so finding "cats" first again shows that a reset
  // restores the order as well as the entries.
  call("ResetCategories");
  cats = categories();
  ASSERT_EQ(cats.size(), 35u);
  EXPECT_EQ(cats[0]["name"], "cats");
}

// Several categories go in one transaction: all of them, or none when one of them is gone.
TEST_F(CategoryServiceTest, DeletingSeveralCategoriesIsAllOrNothing) {
  Json cats = categories();
  ASSERT_EQ(cats.size(), 35u);
  const std::string a = cats[0]["id"], b = cats[1]["id"], c = cats[2]["id"], d = cats[3]["id"];
  // Shaped like a UUID but belonging to no category, so it gets past the argument check and fails
  // when looked up.
  const std::string gone = "2f1b8a0e-0000-4000-8000-000000000000";
  // Returns ids rather than names, in list order, so comparing two results also catches a change
  // of order.
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& x : categories()) out.push_back(x["id"]);
    return out;
  };
  std::vector<std::string> all = names();
  // Filters the list taken before the first deletion, so the expected remainder keeps the original
  // order.
  auto without = [&](std::vector<std::string> ids) {
    std::vector<std::string> out;
    for (const auto& id : all)
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) out.push_back(id);
    return out;
  };
  struct Case {
    const char* name;
    Json args;
    std::string error;
    std::vector<std::string> left;
  };
  // The rows run in order on one library, so later ones build on earlier ones. In the first, a
  // stands before the unknown id, so it survives only if its deletion is undone. In the last, d
  // still exists but has to stay because a went in the row before. An empty list succeeds and
  // deletes nothing.
  std::vector<Case> cases = {
      {"one of them is unknown", Json::array({Json::array({a, gone, b})}), catalog::kEntryGone, all},
      {"not a list", Json::array({a}), "argument 1 must be a list of strings", all},
      {"nothing chosen", Json::array({Json::array()}), "", all},
      {"three", Json::array({Json::array({a, b, c})}), "", without({a, b, c})},
      {"one already deleted", Json::array({Json::array({d, a})}), catalog::kEntryGone, without({a, b, c})},
  };
  for (const auto& t : cases) {
    EXPECT_EQ(errorOf("DeleteCategories", t.args), t.error) << t.name;
    EXPECT_EQ(names(), t.left) << t.name;
  }
}

TEST_F(CategoryServiceTest, ChangesWaitForTheRunningJob) {
  f.lib.jobRunner().Start("test", Json::object(),
                          [&](const common::Context& ctx, catalog::Job&, const std::function<void()>&) {
                            std::unique_lock lock(m);
                            // The predicate is never true, so only a stop request ends the wait.
                            // One made before the wait begins counts too, because the token is
                            // checked first.
                            cv.wait(lock, ctx.token(), [] { return false; });  // until cancelled
                          });
  std::string first = categories()[0]["id"];
  Json cat = {{"name", "x"}, {"query", "y"}, {"clip", 1}, {"siglip", 1}};
  // Some of these arguments would fail anyway: RemoveExample gets a category id, and the reorder
  // names one category of 35. Getting the job message for them shows that the running job is
  // checked first.
  struct Case {
    const char* name;
    Json args;
  } cases[] = {
      {"SaveCategory", Json::array({cat})},    {"DeleteCategory", Json::array({first})},
      {"ResetCategories", Json::array()},      {"ReorderCategories", Json::array({Json::array({first})})},
      {"RemoveExample", Json::array({first})}, {"DeleteCategories", Json::array({Json::array({first})})},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.name, c.args), library::kFinishJobFirst) << c.name;
  EXPECT_EQ(categories().size(), 35u);

  // Reading, and exporting (a read), still work.
  std::string out = f.files / "during-job.yaml";
  answer({out});
  call("ExportCategories", Json::array({false}));
  EXPECT_TRUE(fs::exists(out));

  // This definition and the PNG below are valid, which leaves the running job as the reason for
  // both refusals.
  std::string yaml = write("new.yaml", "categories:\n  - name: new\n    query: q\n    maxDistance: 1.3\n");
  answer({yaml});
  EXPECT_EQ(errorOf("ImportCategories", Json::array({false})), library::kFinishJobFirst);
  // The length is passed because the PNG contains zero bytes, where a plain C string would end;
  // the minus 1 leaves out the literal's terminator.
  answer({write("example.png", std::string(kPNG, sizeof kPNG - 1))});
  EXPECT_EQ(errorOf("AddExample", Json::array({first})), library::kFinishJobFirst);
  EXPECT_EQ(categories().size(), 35u);
  EXPECT_EQ(categories()[0]["examples"], Json::array());
  // Cancel comes before shutdown because the job has no other way to end.
  f.lib.Cancel();
  f.lib.ServiceShutdown();  // waits for the job
}

TEST_F(CategoryServiceTest, ImportReadsOnlySmallRegularFiles) {
  std::string body = "categories:\n  - name: zebras\n    query: stripes\n    maxDistance: 1.404\n";
  std::string good = write("good.yaml", body);
  // The trailing # turns the padding added below into one long YAML comment, so the file reaches
  // the size limit and still defines a single category.
  std::string owls = "categories:\n  - name: owls\n    query: q\n    maxDistance: 1.3\n#";
  std::string exact =
      write("exact.yml", owls + std::string(catalog::kMaxDefinitionBytes - owls.size() - 1, 'x') + "\n");
  ASSERT_EQ(fs::file_size(exact), catalog::kMaxDefinitionBytes);
  // One byte over the limit, while the file of exactly the limit is accepted further down.
  std::string large = write("large.yaml", testing::readAll(exact) + "\n");
  // Nothing opens the pipe for writing, so an ordinary blocking open would hang the test instead
  // of failing it.
  std::string fifo = f.files / "pipe.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(f.files / "folder.yaml");

  // Closing the dialog is no error: the import reports 0 categories added.
  answer({});
  EXPECT_EQ(call("ImportCategories", Json::array({false})), 0);
  ASSERT_EQ(f.dialogs.asked.size(), 1u);
  const DialogRequest& req = f.dialogs.asked[0];
  EXPECT_EQ(req.Kind, DialogKind::Open);
  EXPECT_EQ(req.Title, "Import categories");
  ASSERT_EQ(req.Filters.size(), 1u);
  EXPECT_EQ(req.Filters[0].Name, "YAML");
  EXPECT_EQ(req.Filters[0].Patterns, (std::vector<std::string>{"*.yaml", "*.yml"}));

  struct Case {
    std::string path;
    std::string message;
  } refused[] = {
      {large, "file type or size is not supported"},
      {fifo, "file type or size is not supported"},  // refused without waiting for a writer
      {f.files / "folder.yaml", "file type or size is not supported"},
      {write("bad.yaml", "categories: [\n"), ""},  // the reader's own message
  };
  for (const auto& c : refused) {
    answer({c.path});
    std::string got = errorOf("ImportCategories", Json::array({false}));
    // An empty message asks for some error without fixing its wording.
    if (c.message.empty()) {
      EXPECT_NE(got, "") << c.path;
    } else {
      EXPECT_EQ(got, c.message) << c.path;
    }
  }
  EXPECT_EQ(categories().size(), 35u);

  // The call returns how many categories it added, so the same file gives 1 and then 0: a repeated
  // zebras is skipped, not doubled.
  answer({good});
  EXPECT_EQ(call("ImportCategories", Json::array({true})), 1);
  answer({good});
  EXPECT_EQ(call("ImportCategories", Json::array({true})), 0);
  answer({exact});
  EXPECT_EQ(call("ImportCategories", Json::array({false})), 1);
  Json cats = categories();
  ASSERT_EQ(cats.size(), 37u);
  EXPECT_EQ(cats[35]["name"], "zebras");
  // The single maxDistance of 1.404, imported with the flag true, became the siglip limit. The
  // clip limit of 1.3 appears nowhere in that file's entry.
  EXPECT_EQ(cats[35]["siglip"], 1.404);
  EXPECT_EQ(cats[35]["clip"], 1.3);
  EXPECT_EQ(cats[36]["name"], "owls");
}

TEST_F(CategoryServiceTest, ExportWritesANewPrivateFileOnly) {
  answer({});
  EXPECT_TRUE(call("ExportCategories", Json::array({true})).is_null());
  ASSERT_EQ(f.dialogs.asked.size(), 1u);
  const DialogRequest& req = f.dialogs.asked[0];
  EXPECT_EQ(req.Kind, DialogKind::Save);
  EXPECT_EQ(req.Title, "Export categories");
  EXPECT_EQ(req.DefaultName, "categories.yaml");
  EXPECT_TRUE(req.CanCreateFolders);
  // The test has written nothing to this folder yet, so an empty folder proves that a closed
  // dialog creates no file.
  EXPECT_TRUE(fs::is_empty(f.files.path()));

  std::string out = f.files / "categories.yaml";
  answer({out});
  call("ExportCategories", Json::array({true}));
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Parsed with the same flag as the export, so entry 25 has to come back with its siglip limit of
  // 1.404.
  auto back = catalog::parseDefinitions(testing::readAll(out), true);
  ASSERT_EQ(back.size(), 35u);
  EXPECT_EQ(back[25].Name, "events");
  EXPECT_EQ(back[25].SigLIP, 1.404);

  // Choosing an existing file gives an error and leaves its content alone, and a missing parent
  // folder is not created.
  std::string existing = write("existing.yaml", "precious");
  answer({existing});
  EXPECT_NE(errorOf("ExportCategories", Json::array({false})), "");
  EXPECT_EQ(testing::readAll(existing), "precious");
  answer({f.files / "missing-folder/c.yaml"});
  EXPECT_NE(errorOf("ExportCategories", Json::array({false})), "");
}

TEST_F(CategoryServiceTest, AddExampleTakesOneRealImage) {
  std::string cat = categories()[0]["id"];
  std::string photo = write("red-green.png", std::string(kPNG, sizeof kPNG - 1));
  std::string link = f.files / "link-to-cat.png";
  fs::create_symlink(photo, link);
  std::string big = f.files / "big.jpg";
  {
    std::ofstream(big) << "x";
    // Growing the file fills it with zeros without writing them out. It ends at 16,777,217 bytes,
    // one over 16 MiB.
    fs::resize_file(big, 16 * 1024 * 1024 + 1);
  }
  fs::create_directory(f.files / "folder.jpg");

  answer({});
  EXPECT_TRUE(call("AddExample", Json::array({cat})).is_null());
  ASSERT_EQ(f.dialogs.asked.size(), 1u);
  const DialogRequest& req = f.dialogs.asked[0];
  EXPECT_EQ(req.Kind, DialogKind::Open);
  EXPECT_EQ(req.Title, "Choose an example image");
  ASSERT_EQ(req.Filters.size(), 1u);
  EXPECT_EQ(req.Filters[0].Name, "Images");
  EXPECT_EQ(req.Filters[0].Patterns, (std::vector<std::string>{"*.jpg", "*.jpeg", "*.png", "*.gif", "*.webp", "*.bmp",
                                                               "*.tif", "*.tiff", "*.heic", "*.heif"}));

  // The rows fail at different stages. A folder, a wrong extension and a missing file share one
  // message; big.jpg is no picture either but is refused for its size; fake.jpg passes those
  // checks and fails on its content.
  struct Case {
    std::string path;
    std::string message;  // empty: some decoder error
  } refused[] = {
      {f.files / "folder.jpg", "choose an image"},
      {write("notes.txt", "hello"), "choose an image"},
      {f.files / "missing.png", "choose an image"},
      {big, "example image exceeds 16 MiB"},
      {write("fake.jpg", "this is text, not a picture"), "not an image in a supported format"},
  };
  for (const auto& c : refused) {
    answer({c.path});
    std::string got = errorOf("AddExample", Json::array({cat}));
    if (c.message.empty()) {
      EXPECT_NE(got, "") << c.path;
    } else {
      EXPECT_EQ(got, c.message) << c.path;
    }
  }
  EXPECT_EQ(categories()[0]["examples"], Json::array());

  answer({link});
  call("AddExample", Json::array({cat}));
  // Read from the store to get the example's id and bytes. The bytes equal the file's, so the
  // image is kept as it was and not encoded again.
  auto examples = f.lib.store().Examples(common::Context(), cat);
  ASSERT_EQ(examples.size(), 1u);
  EXPECT_EQ(examples[0].Name, "red-green.png");  // the file the link leads to
  EXPECT_EQ(examples[0].Data, testing::readAll(photo));
  EXPECT_EQ(categories()[0]["examples"][0]["name"], "red-green.png");

  call("RemoveExample", Json::array({examples[0].ID}));
  EXPECT_EQ(errorOf("RemoveExample", Json::array({examples[0].ID})), catalog::kEntryGone);
}

TEST(SmallFileTest, StopsAFileThatGrowsPastTheLimitWhileRead) {
  // Files under /proc report a size of 0 and then deliver their content: the size check passes
  // and only the read can notice.
  EXPECT_EQ(common::smallFile("/proc/self/status", 1 << 20).substr(0, 5), "Name:");
  // Written out because EXPECT_THROW can't check the message. ADD_FAILURE records the failure and
  // doesn't throw a common::Error, so the catch won't hide it.
  try {
    common::smallFile("/proc/self/status", 16);
    ADD_FAILURE() << "read past the limit";
  } catch (const common::Error& e) {
    EXPECT_STREQ(e.what(), common::kFileTooLarge);
  }
  EXPECT_THROW(common::smallFile("/nonexistent/file.yaml", 16), common::Error);
}

}  // namespace
}  // namespace ondalux::app
