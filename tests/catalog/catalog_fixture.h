#pragma once
// A fresh catalog in a temporary folder, and photo rows written straight into it.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "catalog/names.h"
#include "catalog/store_db.h"
#include "common/error.h"
#include "common/util.h"
#include "test_util.h"

namespace ondalux::catalog {

class CatalogTest : public ::testing::Test {
protected:
  void SetUp() override { store = Store::Open(ctx, tmp.path()); }
  void TearDown() override { store->Close(); }

  /// Inserts a photo row and returns its id.
  std::string addPhoto(const std::string& name = "a.jpg") {
    std::string id = common::newID();
    store->withDB([&](SQLite::Database& db) {
      SQLite::Statement st(
          db,
          "INSERT INTO photos(id, path, path_key, name, size, modified, digest, status, problem, metadata,"
          " processed) VALUES(?, ?, ?, ?, 1, 1, 'd', 'ready', '', '{}', 1)");
      st.bind(1, id);
      st.bind(2, "/p/" + id + "/" + name);
      st.bind(3, "/p/" + id + "/" + name);
      st.bind(4, name);
      st.exec();
    });
    return id;
  }

  /// One integer from a query.
  int64_t count(const std::string& sql) {
    return store->withDB([&](SQLite::Database& db) { return db.execAndGet(sql).getInt64(); });
  }

  /// One text from a query.
  std::string text(const std::string& sql) {
    return store->withDB([&](SQLite::Database& db) { return db.execAndGet(sql).getString(); });
  }

  /// The message of the error F throws, or "" when it throws none.
  template <class F>
  static std::string errorOf(F&& f) {
    try {
      f();
      return "";
    } catch (const common::Error& e) {
      return e.what();
    }
  }

  common::Context ctx;
  testing::TempDir tmp;
  std::shared_ptr<Store> store;
};

/// A catalog with one library folder, /lib, for photos saved as an import saves them.
class RootedCatalogTest : public CatalogTest {
protected:
  void SetUp() override {
    CatalogTest::SetUp();
    root.ID = common::newID();
    root.Path = "/lib";
    store->AddRoot(ctx, root);
  }

  void exec(const std::string& sql) {
    store->withDB([&](SQLite::Database& db) { db.exec(sql); });
  }

  /// Inserts an empty rule named NAME and returns its id.
  std::string addCategory(const std::string& name) {
    std::string id = common::newID();
    store->withDB([&](SQLite::Database& db) {
      SQLite::Statement st(db,
                           "INSERT INTO categories(id, name, name_key, query, position, clip, siglip)"
                           " VALUES(?, ?, ?, '', 0, 1, 1)");
      st.bind(1, id);
      st.bind(2, name);
      st.bind(3, nameKey(name));
      st.exec();
    });
    return id;
  }

  Root root;
};

}  // namespace ondalux::catalog
