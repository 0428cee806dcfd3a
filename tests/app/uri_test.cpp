/*
 * Feeds photoURI a table of texts and checks that it returns the photo id for the one accepted
 * form and an empty string for the rest.
 */
#include <gtest/gtest.h>

#include "app/library.h"

namespace ondalux::app {
namespace {

constexpr const char* kID = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(PhotoURI, AcceptsOnlyTheAssetForm) {
  const std::string id = kID;
  // The scheme matches in any letter case, but the host and the id must be lower case. Escapes are
  // decoded before the check: %30 becomes 0 and gives the valid id, while %2F becomes an extra
  // slash and is refused. Even an empty query, a bare "?", is refused.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"ondalux://asset/" + id, id},
      {"ONDALUX://asset/" + id, id},
      {"OndaLux://asset/" + id, id},
      {"ondalux://asset/%30f8fad5b-d9cb-469f-a165-70867728950e", id},  // escapes decode
      {"ondalux://asset/" + id + "/", ""},
      {"ondalux://asset/0F8FAD5B-D9CB-469F-A165-70867728950E", ""},
      {"ondalux://asset/" + id + "?x=1", ""},
      {"ondalux://asset/" + id + "?", ""},
      {"ondalux://asset/" + id + "#top", ""},
      {"ondalux://user@asset/" + id, ""},
      {"ondalux://ASSET/" + id, ""},
      {"ondalux://assets/" + id, ""},
      {"ondalux://asset:80/" + id, ""},
      {"ondalux://asset//" + id, ""},
      {"ondalux://asset/%2F" + id, ""},
      {"ondalux://asset/%zz" + id, ""},
      {"ondalux://asset/0f8fad5b-d9cb-469f-a165-70867728950%", ""},
      {"ondalux://asset", ""},
      {"ondalux:asset/" + id, ""},
      {"file://asset/" + id, ""},
      {id, ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(photoURI(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace ondalux::app
