// The parallel parts of the match preview, search, indexing (re-assigning stored vectors, and
// decoding photos without one) and the duplicate scan start no more threads than the processors
// the process may run on.

#include <sched.h>

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "catalog/embeddings.h"
#include "catalog/sql.h"
#include "catalog/store_db.h"
#include "catalog/store.h"
#include "common/util.h"
#include "library/duplicates.h"
#include "library/fixtures.h"
#include "library/import.h"
#include "library/index.h"
#include "library/rules.h"
#include "library/search.h"
#include "test_util.h"
#include "vision/encoder.h"
#include "vision/vector.h"

namespace ondalux::library {
namespace {

std::size_t threadsNow() {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// The most threads the process had at once while WORK ran, beyond those it had before. The
// sampler keeps the affinity the test started with, so the work it watches cannot starve it.
class ThreadPeak {
public:
  ThreadPeak()
      : sampler_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            if (watching_) peak_ = std::max(peak_.load(), threadsNow());
            std::this_thread::sleep_for(std::chrono::microseconds(50));
          }
        }) {}

  std::size_t during(const std::function<void()>& work) {
    const std::size_t before = threadsNow();
    peak_ = before;
    watching_ = true;
    work();
    watching_ = false;
    return peak_ - before;
  }

private:
  std::atomic<bool> watching_{false};
  std::atomic<std::size_t> peak_{0};
  std::jthread sampler_;
};

// Keeps the calling thread (and the threads it starts) on TWO of its processors until destroyed.
class TwoProcessors {
public:
  TwoProcessors() {
    CPU_ZERO(&saved_);
    ::sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &two);
        ++kept;
      }
    }
    applied_ = ::sched_setaffinity(0, sizeof two, &two) == 0;
  }
  ~TwoProcessors() { ::sched_setaffinity(0, sizeof saved_, &saved_); }
  bool applied() const { return applied_; }

private:
  cpu_set_t saved_;
  bool applied_ = false;
};

constexpr int kPhotos = 40000;
constexpr std::size_t kScanned = 6000;

class ProcessorsTest : public ::testing::Test {
protected:
  void SetUp() override {
    store = catalog::Store::Open(ctx, dir.path());
    encoder = testing::openTestEncoder(ctx);
    dimension = static_cast<std::size_t>(encoder->Descriptor().Dimension);
    std::mt19937 rng(5);
    std::normal_distribution<float> normal;
    auto vector = [&] {
      std::vector<float> v(dimension);
      for (auto& x : v) x = normal(rng);
      return v;
    };
    testing::withCatalogFile(*store, [&](SQLite::Database& db) {
      SQLite::Transaction tx(db);
      testing::ReadyPhotoWriter rows(db, encoder->Space());
      for (int i = 0; i < kPhotos; ++i) {
        const std::string id = common::newID();
        const std::string blob = catalog::EncodeVector(vector());
        rows.add(id, blob);
        if (scanned.size() < kScanned) scanned.push_back({id, "", "", blob, ""});
      }
      tx.commit();
    });
    // Enough rules that the re-assignment is worth sharing out over many threads.
    for (int r = 0; r < 64; ++r) rules.push_back({"rule" + std::to_string(r), "", vision::Unit(vector()), 0.9});
  }
  void TearDown() override {
    encoder->Close();
    store->Close();
  }

  common::Context ctx;
  testing::TempDir dir;
  std::shared_ptr<catalog::Store> store;
  std::shared_ptr<vision::Encoder> encoder;
  std::size_t dimension = 0;
  std::vector<catalog::Embedding> scanned;
  std::vector<vision::Rule> rules;
};

TEST_F(ProcessorsTest, TwoUsableProcessorsGetAtMostTwoThreadsOfWork) {
  // A few real photos without a stored vector, for the decoding workers of the index.
  constexpr int kDecoded = 8;
  const std::string folder = dir.path() + "/photos";
  std::filesystem::create_directories(folder);
  for (int i = 0; i < kDecoded; ++i) testing::writeJpeg(folder + "/" + std::to_string(i) + ".jpg", i + 1, 64, 48);
  const catalog::Root root = store->AddRoot(ctx, {"", folder, false, true});
  catalog::Job imported;
  Import(ctx, *store, *store, imported, [] {}, {root}, {});
  ASSERT_EQ(imported.Failed, 0);
  auto forgetTheirVectors = [&] {
    store->transaction(ctx, [&](SQLite::Database& db) {
      SQLite::Statement forget(db,
                               "DELETE FROM embeddings WHERE photo_id IN "
                               "(SELECT photo_id FROM root_photos WHERE root_id = ?)");
      forget.bind(1, root.ID);
      forget.exec();
    });
  };

  ThreadPeak peak;
  TwoProcessors two;
  ASSERT_TRUE(two.applied());
  ASSERT_LE(common::usableProcessors(), 2);
  std::sort(scanned.begin(), scanned.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });

  struct Case {
    const char* name;
    std::function<void()> work;
    std::size_t started;  // threads beyond the calling one
  };
  const std::vector<Case> cases = {
      {"match preview",
       [&] { EXPECT_EQ(distancesTo(ctx, *store, encoder->Space(), rules[0].Vector).size(), size_t(kPhotos)); }, 1},
      {"search", [&] { EXPECT_EQ(Rank(ctx, *store, *encoder, rules[1].Vector, {}).size(), size_t(kPhotos)); }, 1},
      {"duplicates", [&] { Duplicates(ctx, scanned, dimension, 0.18); }, 1},
      // The next batch of vectors is read alongside the comparisons, and the reader of the batch
      // before may still be listed for a moment while it exits.
      {"index",
       [&] {
         catalog::Job job;
         Reindex(ctx, *store, *store, *encoder, rules, job, [] {});
         EXPECT_EQ(job.Processed, kPhotos + kDecoded);
       },
       3},
      // The feeder and one decoding worker for each processor (the encoder's threads were
      // started when it opened).
      {"index, decoding",
       [&] {
         forgetTheirVectors();
         catalog::Job job;
         Reindex(ctx, *store, *store, *encoder, rules, job, [] {});
         EXPECT_EQ(job.Processed, kPhotos + kDecoded);
         EXPECT_EQ(job.Failed, 0) << job.Detail;
       },
       3},
  };
  for (const auto& c : cases) {
    // Loaded once before, so that only the work itself is watched.
    c.work();
    EXPECT_LE(peak.during(c.work), c.started) << c.name;
  }
}

}  // namespace
}  // namespace ondalux::library
