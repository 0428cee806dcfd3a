// The photo map over a real catalog, as the page asks for it.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/util.h"
#include "service_fixture.h"

namespace ondalux::app {
namespace {

using Json = nlohmann::ordered_json;

class MapServiceTest : public ::testing::Test, public testing::ServiceCalls {
protected:
  void SetUp() override { f.lib.ServiceStartup(); }
  testing::LibraryFixture& fixture() override { return f; }

  // A photo row with METADATA as an earlier version stored it.
  std::string addPhoto(const std::string& name, const std::string& metadata) {
    std::string id = common::newID();
    ondalux::testing::withCatalogFile(f.lib.store(), [&](SQLite::Database& db) {
      SQLite::Statement st(db,
                           "INSERT INTO photos(id, path, path_key, name, size, modified, digest, status, problem,"
                           " metadata, processed) VALUES(?1, ?2, ?2, ?3, 1, 1, 'd', 'ready', '', ?4, 1)");
      st.bind(1, id);
      st.bind(2, "/p/" + name);
      st.bind(3, name);
      st.bind(4, metadata);
      st.exec();
    });
    return id;
  }

  testing::LibraryFixture f;
};

// Catalogs imported before positions were checked lose the hot spot at 0, 0 without a rescan.
TEST_F(MapServiceTest, StoredZeroZeroWithoutAltitudeIsLeftOffTheMap) {
  addPhoto("nowhere-1.jpg", R"({"width":4,"height":3,"latitude":0,"longitude":0})");
  addPhoto("nowhere-2.jpg", R"({"width":4,"height":3,"camera":"C","latitude":0,"longitude":0})");
  std::string buoy = addPhoto("buoy.jpg", R"({"width":4,"height":3,"latitude":0,"longitude":0,"altitude":2})");
  std::string city = addPhoto("city.jpg", R"({"width":4,"height":3,"latitude":48.85,"longitude":2.35})");

  Json map = call("PhotoMap", Json::array({{{"hotspots", true}}}));
  EXPECT_EQ(map.at("total"), 4);
  EXPECT_EQ(map.at("geolocated"), 2);
  ASSERT_EQ(map.at("photos").size(), 2u);
  std::set<std::string> ids{map.at("photos")[0].at("id").get<std::string>(),
                            map.at("photos")[1].at("id").get<std::string>()};
  EXPECT_EQ(ids, (std::set<std::string>{buoy, city}));
  EXPECT_TRUE(map.at("hotspots").empty()) << "the two cameras without a fix make no hot spot";
}

}  // namespace
}  // namespace ondalux::app
