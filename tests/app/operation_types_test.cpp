/*
 * Checks that the JSON the C++ side produces agrees with the TypeScript types declared for it in
 * the wire type and operation signature tables. A small recursive reader walks a JSON value
 * alongside the text of a type, looks named types up in the table and collects each mismatch with
 * its path, so an empty list means agreement. The tests first hold the tables to themselves and to
 * the registered operations, then prove that the reader can fail. After that they apply it to
 * records serialised directly and to answers from a library filled with two imported pictures.
 */
#include "app/operation_types.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <set>

#include "catalog/categories.h"
#include "catalog/collections.h"
#include "catalog/filters.h"
#include "catalog/jobs.h"
#include "catalog/photos.h"
#include "catalog/statistics.h"
#include "catalog/tags.h"
#include "catalog/timeline.h"
#include "library/duplicates.h"
#include "library/explore.h"
#include "library/review.h"
#include "library/search.h"
#include "service_fixture.h"

namespace ondalux::app {
namespace {

using Json = nlohmann::ordered_json;

// Strips spaces only, not tabs or newlines. Text that is empty or all spaces has no first
// non-space, so it gives an empty string before b is used.
std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// TEXT split at SEPARATOR where no bracket, brace or angle bracket is open.
std::vector<std::string> splitTop(const std::string& text, char separator) {
  // Starting with one empty part keeps back() valid from the first character, and means the result
  // is never empty: empty text gives one empty part.
  std::vector<std::string> parts(1);
  int depth = 0;
  for (char c : text) {
    // Depth keeps nested separators inside their part. "Record<string, number | null> | null"
    // split at '|' gives two parts, because the first bar is met at depth 1 and only the second at
    // depth 0.
    if (c == '<' || c == '[' || c == '{' || c == '(') ++depth;
    if (c == '>' || c == ']' || c == '}' || c == ')') --depth;
    if (c == separator && depth == 0) parts.emplace_back();
    else parts.back() += c;
  }
  // The reader compares type names exactly, so "Job[] | null" must yield "null" and not " null".
  for (auto& part : parts) part = trim(part);
  return parts;
}

// The problems of VALUE read as the TypeScript type TYPE, each with the path AT of the value:
// a record's key it lacks or does not declare, or a value of another kind.
void check(const Json& value, const std::string& type, const std::string& at, std::vector<std::string>& problems) {
  auto fail = [&](const std::string& why) { problems.push_back(at + ": " + why); };
  auto alternatives = splitTop(type, '|');
  // A union holds as soon as one alternative reads without problems. Each alternative writes to
  // its own scratch list, which is dropped, so a failed union adds one problem about the whole
  // value instead of the complaints of every branch.
  if (alternatives.size() > 1) {
    for (const auto& alternative : alternatives) {
      std::vector<std::string> scratch;
      check(value, alternative, at, scratch);
      if (scratch.empty()) return;
    }
    return fail("is " + value.dump() + ", not " + type);
  }
  auto kind = [&](bool ok) {
    if (!ok) fail("is " + value.dump() + ", not " + type);
  };
  if (type == "null") return kind(value.is_null());
  // A quoted literal type counts as a string here; the text of the value is not compared with it.
  if (type == "string" || type.front() == '\'') return kind(value.is_string());
  if (type == "number") return kind(value.is_number());
  if (type == "boolean") return kind(value.is_boolean());
  // The array suffix has to be tested before the leading bracket below. "[number, number][]" is an
  // array of pairs: dropping two characters leaves the element type "[number, number]", whereas
  // the tuple branch would cut it in the wrong place. An empty array passes for whatever element
  // type is named.
  if (type.size() > 2 && type.ends_with("[]")) {
    if (!value.is_array()) return kind(false);
    for (size_t i = 0; i < value.size(); ++i)
      check(value[i], type.substr(0, type.size() - 2), at + "[" + std::to_string(i) + "]", problems);
    return;
  }
  if (type.front() == '[') {
    auto items = splitTop(type.substr(1, type.size() - 2), ',');
    // A tuple needs exactly as many items as it declares, so [1, 2, 3] read as "[number, number]"
    // fails as a whole and its items are not visited.
    if (!value.is_array() || value.size() != items.size()) return kind(false);
    for (size_t i = 0; i < items.size(); ++i) check(value[i], items[i], at + "[" + std::to_string(i) + "]", problems);
    return;
  }
  for (const char* wrapper : {"Partial<", "Record<"})
    if (type.starts_with(wrapper)) {
      // Removes the wrapper and the closing '>'. For "Record<string, number>", 22 characters less
      // 7 and 1 leaves the 14 of "string, number", whose last part is the type each value must
      // have. The key type of a Record is not checked.
      std::string inner = type.substr(std::string(wrapper).size(), type.size() - std::string(wrapper).size() - 1);
      if (type.starts_with("Partial<")) return check(value, inner, at, problems);
      if (!value.is_object()) return kind(false);
      std::string of = splitTop(inner, ',').back();
      for (const auto& [key, item] : value.items()) check(item, of, at + "." + key, problems);
      return;
    }
  // Whatever is left must be a name in the table. An unknown name is reported as a problem, so a
  // type form the reader does not handle fails the test instead of passing unread.
  const WireType* named = findWireType(type);
  if (!named) return fail("the test cannot read the type " + type);
  // An alias is read through its text at the same path, so later messages name the aliased type.
  if (!named->Alias.empty()) return check(value, named->Alias, at, problems);
  if (!value.is_object()) return kind(false);
  std::set<std::string> declared;
  // An optional field may be absent, but when its key is present the value must still fit the
  // type; a null there passes only if the type admits null. Missing fields are reported before
  // undeclared keys, an order the test of the reader relies on.
  for (const auto& field : allFields(*named)) {
    declared.insert(field.key());
    if (value.contains(field.key())) check(value.at(field.key()), field.Type, at + "." + field.key(), problems);
    else if (!field.optional()) fail(type + " lacks " + field.key());
  }
  for (const auto& [key, _] : value.items())
    if (!declared.count(key)) fail(type + " does not declare " + key);
}

// The path starts with the type's own name, giving messages such as "Job.detail: is 3, not
// string".
std::vector<std::string> problems(const Json& value, const std::string& type) {
  std::vector<std::string> out;
  check(value, type, type, out);
  return out;
}

// Gives nullptr for a name without a signature, so callers must test it before use. The pointer
// refers into the table itself.
const OperationSignature* signature(const std::string& name) {
  for (const auto& s : operationSignatures())
    if (s.Name == name) return &s;
  return nullptr;
}

TEST(OperationTypes, EveryRegisteredOperationHasOneSignatureAndEverySignatureIsRegistered) {
  testing::LibraryFixture f;
  const auto names = f.lib.operations().names();
  const std::set<std::string> registered(names.begin(), names.end());
  std::set<std::string> declared;
  for (const auto& s : operationSignatures()) {
    // The name goes into the set before the skip below, so an operation limited to some builds
    // still counts as declared when the registered names are compared in the other direction.
    EXPECT_TRUE(declared.insert(s.Name).second) << "declared twice: " << s.Name;
#ifndef ONDALUX_DEV_KEYS
    // Without ONDALUX_DEV_KEYS these signatures may be unregistered. With it defined, they must be
    // registered like the rest.
    if (s.SomeBuilds) continue;
#endif
    EXPECT_TRUE(registered.count(s.Name)) << "declared but not registered: " << s.Name;
  }
  for (const auto& name : registered) EXPECT_TRUE(declared.count(name)) << "registered without a signature: " << name;
}

TEST(OperationTypes, EveryTypeNamedIsDeclaredOnce) {
  // A name the TypeScript build would not find fails here too, where the page is not built.
  std::set<std::string> names = {"Record", "Partial", "Pick"};
  // All names are gathered before any text is scanned, so a type may refer to one declared later
  // in the table.
  for (const auto& type : wireTypes()) EXPECT_TRUE(names.insert(type.Name).second) << "declared twice: " << type.Name;
  // Each capitalised word outside a string literal is a type's name.
  auto expectDeclared = [&](const std::string& text, const std::string& where) {
    std::string word;
    bool quoted = false;
    // Runs one step past the end with a space standing in, so that a word ending the text is still
    // looked up.
    for (size_t i = 0; i <= text.size(); ++i) {
      char c = i < text.size() ? text[i] : ' ';
      // Characters inside quotes never join a word: in "'Keep' | Job[]" only Job is looked up.
      if (c == '\'') quoted = !quoted;
      if (!quoted && (std::isalnum(static_cast<unsigned char>(c)) || c == '_')) {
        word += c;
        continue;
      }
      if (!word.empty() && std::isupper(static_cast<unsigned char>(word[0]))) {
        EXPECT_TRUE(names.count(word)) << where << " names " << word;
      }
      word.clear();
    }
  };
  for (const auto& type : wireTypes()) {
    // The space keeps the last word of the alias from fusing with the first word of the base type.
    expectDeclared(type.Alias + " " + type.Extends, type.Name);
    std::set<std::string> keys;
    for (const auto& field : allFields(type)) {
      EXPECT_TRUE(keys.insert(field.key()).second) << type.Name << " declares " << field.key() << " twice";
      expectDeclared(field.Type, type.Name + "." + field.key());
    }
  }
  for (const auto& s : operationSignatures()) {
    expectDeclared(s.Result, s.Name);
    for (const auto& arg : s.Args) expectDeclared(arg.Type, s.Name + "(" + arg.Name + ")");
  }
}

// The checker itself must notice each kind of drift, or the tests below could not fail.
TEST(OperationTypes, TheShapeCheckNoticesAMissingAnUndeclaredAndAMistypedField) {
  Json job = catalog::Job{};
  ASSERT_EQ(problems(job, "Job"), std::vector<std::string>{});
  // Imitates a field renamed on the C++ side only, which must show up twice: as a missing key and
  // as an undeclared one.
  Json renamed = job;
  renamed.erase("total");
  renamed["count"] = 0;
  EXPECT_EQ(problems(renamed, "Job"),
            (std::vector<std::string>{"Job: Job lacks total", "Job: Job does not declare count"}));
  Json mistyped = job;
  mistyped["detail"] = 3;
  EXPECT_EQ(problems(mistyped, "Job"), std::vector<std::string>{"Job.detail: is 3, not string"});
  // The second element is at fault, yet the message covers the whole array, because the union
  // discards what its alternatives reported.
  EXPECT_EQ(problems(Json::array({job, 1}), "Job[] | null"),
            std::vector<std::string>{"Job[] | null: is [" + job.dump() + ",1], not Job[] | null"});
}

// Records as their C++ to_json writes them, the optional fields both left out and filled.
TEST(OperationTypes, RecordsSerialiseToTheFieldsTheirTypesDeclare) {
  catalog::Job ended;
  ended.Ended = 5;
  catalog::Photo photo;
  photo.Problem = "unreadable";
  photo.Distance = 0.25;
  // One value of each scalar kind, null included, so the declared metadata type has to admit all
  // four.
  photo.Metadata = {{"camera", "X"}, {"width", 3}, {"flash", false}, {"lens", nullptr}};
  catalog::Page page;
  page.Photos = {catalog::Photo{}, photo};
  catalog::Category category;
  category.Examples = {catalog::Example{"e", "a.jpg", "bytes"}};
  // The two tags fill opposite halves: one has a box and no text, the other text and an empty box.
  catalog::Tag box{"face", "face", 0.9, "", {0.1, 0.2, 0.3, 0.4}};
  catalog::Tag text{"text", "text", 0.5, "EXIT", {}};
  catalog::Statistics stats;
  stats.Distribution = {catalog::Count{"c1", "Cats", 3}, catalog::Count{"", "Uncategorized", 1}};
  stats.Mean = stats.Median = 1.2;
  stats.Recent = {ended};
  library::Results results;
  results.Matches = {vision::Match{"p", "a.jpg", 1.1}};
  library::Results cut = results;
  cut.Effective = 1.1;
  library::DuplicateGroup group{{"a", "b"}, 0.1, "k", catalog::DuplicateDecision{"keep", "a"}};
  library::DuplicateGroup dismissed{{"a", "b"}, 0.1, "k", catalog::DuplicateDecision{"dismiss", ""}};
  library::Scene scene;
  scene.Points = {library::Point{"p", "a.jpg", "Cats", {1, 2, 3}, 1}};
  scene.Edges = {library::Edge{0, 0, 2}};
  library::TriagePage triage;
  // One card has no suggestions value and the other has a list, so both states are serialised.
  triage.Cards = {library::TriageCard{photo, "pending", "", std::nullopt, true},
                  library::TriageCard{catalog::Photo{}, "unmatched", "", std::vector<library::Suggestion>{{}}, false}};
  triage.Counts = {{"pending", 1}, {"unmatched", 1}};
  catalog::Timeline timeline;
  timeline.Years = {catalog::TimelineYear{"2024", 2, 0}};
  timeline.Undated = 1;
  timeline.UndatedOffset = 2;

  const struct {
    const char* type;
    Json value;
  } cases[] = {
      {"Job", catalog::Job{}},
      {"Job", ended},
      {"Photo", catalog::Photo{}},
      {"Photo", photo},
      {"Page", page},
      {"Filter", catalog::Filter{}},
      {"Root", catalog::Root{}},
      {"Album", catalog::Album{}},
      {"Category", category},
      {"Tag", box},
      {"Tag", text},
      {"Statistics", catalog::Statistics{}},
      {"Statistics", stats},
      {"HistoryEntry", catalog::Query{}},
      {"Crop", library::Crop{}},
      {"SearchResults", results},
      {"SearchResults", cut},
      {"DuplicateGroup", library::DuplicateGroup{}},
      {"DuplicateGroup", group},
      {"DuplicateGroup", dismissed},
      {"Scene", scene},
      {"TriagePage", triage},
      {"Timeline", catalog::Timeline{}},
      {"Timeline", timeline},
  };
  // EXPECT lets the remaining cases run after a failure, and the dumped value tells apart the
  // entries that share a type.
  for (const auto& c : cases) EXPECT_EQ(problems(c.value, c.type), std::vector<std::string>{}) << c.value.dump();
}

// GoogleTest builds a new object for each test, so each one gets its own library, started in SetUp
// before the body runs. The fixture() override hands that library to the ServiceCalls base.
class OperationResults : public ::testing::Test, public testing::ServiceCalls {
protected:
  void SetUp() override { f.lib.ServiceStartup(); }
  testing::LibraryFixture f;
  testing::LibraryFixture& fixture() override { return f; }
};

// What the operations answer over a small library, read as the results their signatures declare.
TEST_F(OperationResults, AnswersHaveTheDeclaredResultTypes) {
  {
    // Each stream is a temporary destroyed at the end of its statement, so the file is flushed and
    // closed before the import reads it.
    std::ofstream(f.files.path() + "/red.jpg", std::ios::binary) << testing::solidJpeg(200, 0, 0);
    std::ofstream(f.files.path() + "/blue.jpg", std::ios::binary) << testing::solidJpeg(0, 0, 200);
  }
  // The import has to finish first: the next line takes the id of the first photo, and at() would
  // throw on an empty list.
  ASSERT_EQ(importFolder(f.files.path()).State, "completed");
  const std::string photoId = call("Browse", Json::array({Json::object()})).at("photos").at(0).at("id");
  // An empty array fits any array type, so the library needs some content for the element types to
  // be exercised.
  call("SaveAlbum", Json::array({"Reds", Json::object(), Json::array({photoId})}));

  const struct {
    const char* name;
    Json args;
  } calls[] = {
      {"Jobs", Json::array()},
      {"Sources", Json::array()},
      {"Browse", Json::array({Json::object()})},
      {"Categories", Json::array()},
      {"Albums", Json::array()},
      {"CategoryGallery", Json::array({"", "name", Json::array(), false})},
      {"Triage", Json::array({Json::object(), "pending", ""})},
      {"Models", Json::array()},
      {"PackKeys", Json::array()},
      {"TagOptions", Json::array()},
      {"TagSupport", Json::array()},
      {"TagSummary", Json::array()},
      {"TagFacets", Json::array({Json::object(), false, ""})},
      {"SearchText", Json::array({"red", "filename", Json::object()})},
      {"Stats", Json::array()},
      {"History", Json::array()},
      {"CategorizeRuns", Json::array()},
      {"DesktopSearch", Json::array()},
      {"Terrain", Json::array({"iso", "aperture", 8})},
      {"PhotoMap", Json::array({Json::object()})},
      {"Timeline", Json::array({Json{{"sort", "captured-oldest"}}})},
  };
  for (const auto& c : calls) {
    const OperationSignature* s = signature(c.name);
    // Stops the test here, since the result type is read through this pointer below.
    ASSERT_NE(s, nullptr) << c.name;
    Json answer = call(c.name, c.args);
    EXPECT_EQ(problems(answer, s->Result), std::vector<std::string>{}) << c.name << ": " << answer.dump();
  }
}

}  // namespace
}  // namespace ondalux::app
