#pragma once
// A writer's catalog with photos of chosen names, for the search service to read beside it.

#include <functional>
#include <memory>
#include <string>

#include "catalog/store_db.h"
#include "catalog/store.h"
#include "common/util.h"
#include "desktop/names.h"
#include "test_util.h"

namespace ondalux::testing {

class SearchCatalog {
public:
  explicit SearchCatalog(std::string dir) : dir_(std::move(dir)) {
    writer = catalog::Store::Open(ctx, dir_);
    root.ID = common::newID();
    root.Path = "/photos";
    writer->AddRoot(ctx, root);
    enable(true);
  }

  /// A ready photo named NAME, processed at PROCESSED, in CATEGORY when not empty.
  std::string add(const std::string& name, int64_t processed = 0, const std::string& category = "") {
    catalog::Photo p;
    p.ID = common::newID();
    p.Path = "/photos/" + std::to_string(serial_++) + "/" + name;
    p.Name = name;
    p.Status = catalog::photo_status::Ready;
    writer->SavePhoto(ctx, p, root.ID, p.Path.substr(8), "scan", "thumb");
    writer->withDB([&](SQLite::Database& db) {
      SQLite::Statement st(db, "UPDATE photos SET processed = ? WHERE id = ?");
      st.bind(1, static_cast<int64_t>(processed));
      st.bind(2, p.ID);
      st.exec();
      if (category.empty()) return;
      SQLite::Statement c(db,
                          "UPDATE photos SET category_id = (SELECT id FROM categories WHERE name = ?) WHERE id = ?");
      c.bind(1, category);
      c.bind(2, p.ID);
      c.exec();
    });
    return p.ID;
  }

  /// COUNT photos named NAME(i) in one transaction, processed in a shuffled order with ties.
  void addMany(int count, const std::function<std::string(int)>& name) {
    writer->transaction(ctx, [&](SQLite::Database& db) {
      SQLite::Statement p(db,
                          "INSERT INTO photos(id, path, path_key, name, size, modified, digest, status, problem, "
                          "metadata, processed) VALUES(?, ?, ?, ?, 1, 1, '', 'ready', '', '{}', ?)");
      for (int i = 0; i < count; ++i) {
        std::string path = "/photos/many/" + std::to_string(serial_++);
        SQLite::bind(p, common::newID(), path, path, name(i), static_cast<int64_t>((i * 7919) % 1000));
        p.exec();
        p.reset();
      }
    });
  }

  void remove(const std::string& id) {
    writer->withDB([&](SQLite::Database& db) {
      SQLite::Statement st(db, "DELETE FROM photos WHERE id = ?");
      st.bind(1, id);
      st.exec();
    });
  }

  void enable(bool on) { writer->Set(ctx, desktop::kSetting, on ? desktop::kEnabled : ""); }

  /// A read-only handle beside the writer, as the service opens it.
  std::shared_ptr<catalog::Store> reader() const { return catalog::Store::connect(dir_, true); }

  common::Context ctx;
  std::shared_ptr<catalog::Store> writer;
  catalog::Root root;

private:
  std::string dir_;
  int serial_ = 0;
};

}  // namespace ondalux::testing
