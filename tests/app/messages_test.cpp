// What a user reads when an id sent by the page no longer names anything, or a file the user
// chose cannot be read: the program's own sentence, never the database engine's or the JSON
// library's text.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/util.h"
#include "service_fixture.h"

namespace ondalux::app {
namespace {

using Json = nlohmann::ordered_json;
using ondalux::testing::writeBytes;

class MessagesTest : public ::testing::Test, public testing::ServiceCalls {
protected:
  void SetUp() override { f.lib.ServiceStartup(); }
  testing::LibraryFixture& fixture() override { return f; }

  testing::LibraryFixture f;
};

TEST_F(MessagesTest, UnknownIdsReadAsThingsThatNoLongerExist) {
  const std::string missing = common::newID();
  const std::string example = f.files / "example.jpg";
  writeBytes(example, testing::solidJpeg(200, 30, 30));
  const std::string photoGone = "that photo (or run) no longer exists";
  struct Case {
    const char* operation;
    Json args;
    std::vector<std::string> answers;  // the dialog's answer, for operations that ask for a file
    std::string message;
  };
  const Case cases[] = {
      {"Detail", {missing}, {}, photoGone},
      {"CheckOriginal", {missing}, {}, photoGone},
      {"Reveal", {missing}, {}, photoGone},
      {"Assign", {missing, ""}, {}, photoGone},
      {"CategorizeReport", {missing}, {}, photoGone},
      {"SaveAlbum", {"Trips", Json::object(), {missing}}, {}, "one of these photos is no longer in the library"},
      {"AddExample", {missing}, {example}, "category no longer exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    if (!c.answers.empty()) f.dialogs.answers.push_back(c.answers);
    EXPECT_EQ(callError(c.operation, c.args), c.message);
  }
  EXPECT_TRUE(call("Albums").empty()) << "a refused album leaves nothing behind";
}

TEST_F(MessagesTest, AMalformedArchiveShowsTheReadersFaultWithoutTheLibrarysPrefix) {
  const std::string archive = f.files / "broken.json";
  writeBytes(archive, R"({"schema":1,"categories":[)");
  f.dialogs.answers.push_back({archive});
  f.dialogs.answers.push_back({f.files.path()});
  std::string message = callError("ImportLibrary");
  EXPECT_TRUE(message.starts_with("parse error at line 1, column ")) << message;
  EXPECT_EQ(message.find("json.exception"), std::string::npos) << message;
}

TEST_F(MessagesTest, ArgumentsOfTheWrongShapeAreNamedPlainly) {
  // A filter whose name is a number: the record reader's type error, without the prefix.
  std::string message = callError("Browse", Json::array({{{"name", 5}}}));
  EXPECT_NE(message, "(no error)");
  EXPECT_EQ(message.find("json.exception"), std::string::npos) << message;
}

TEST_F(MessagesTest, TheYearsOfABadFilterAreRefusedWithTheFiltersOwnMessage) {
  for (const char* name : {"Timeline", "Browse"}) {
    EXPECT_EQ(callError(name, Json::array({{{"sort", 5}}})), "filter field sort must be text") << name;
    EXPECT_EQ(callError(name, Json::array({Json::array()})), "filter must be an object") << name;
  }
}

}  // namespace
}  // namespace ondalux::app
