#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/categorize_session.h"
#include "app/export_session.h"
#include "app/model_session.h"
#include "app/prepared.h"
#include "library/categorize.h"
#include "library/export.h"

namespace ondalux::app {
namespace {

vision::Pack pack(const std::string& id) {
  vision::Pack p;
  p.ID = id;
  p.Space = "space of " + id;
  return p;
}

library::RunPlan plan(const std::string& runID) {
  library::RunPlan p;
  p.Spec.ID = runID;
  return p;
}

// A ticket commits only until something invalidates it; releasing an older value keeps a newer.
TEST(Prepared, ATicketCommitsUntilInvalidatedAndReleaseKeepsANewerValue) {
  Prepared<std::string> slot;
  auto first = std::make_shared<const std::string>("first");
  auto second = std::make_shared<const std::string>("second");

  auto ticket = slot.ticket();
  EXPECT_TRUE(slot.commit(ticket, first));
  EXPECT_TRUE(slot.commit(ticket, second)) << "a commit does not end the ticket";
  EXPECT_EQ(slot.value(), second);

  slot.release(first);
  EXPECT_EQ(slot.value(), second) << "only the value that still is there is released";
  slot.release(second);
  EXPECT_FALSE(slot.value());

  auto next = slot.invalidate();
  EXPECT_FALSE(slot.commit(ticket, first)) << "an invalidated ticket commits nothing";
  EXPECT_FALSE(slot.value());
  EXPECT_TRUE(slot.commit(next, first));
  slot.invalidate();
  EXPECT_FALSE(slot.value()) << "invalidating drops the value";
}

// One preview starts one copy: a refused start keeps the plan, a started one takes it, and a
// preview made while the copy starts stays for the next copy.
TEST(ExportSession, TakeKeepsThePlanOnARefusalAndANewerPreviewAfterAStart) {
  ExportSession exports;
  EXPECT_EQ(exports.take([](const ExportSession::Plan& plan) { return plan != nullptr; }), false);

  auto older = std::make_shared<const library::PreparedExport>();
  auto newer = std::make_shared<const library::PreparedExport>();
  exports.prepare(older);
  EXPECT_THROW(exports.take([](const ExportSession::Plan&) -> int { throw std::runtime_error("refused"); }),
               std::runtime_error);
  EXPECT_EQ(exports.take([&](const ExportSession::Plan& plan) {
    EXPECT_EQ(plan, older) << "the refused start kept the plan";
    exports.prepare(newer);
    return 1;
  }),
            1);
  EXPECT_EQ(exports.take([](const ExportSession::Plan& plan) { return plan; }), newer);
  EXPECT_EQ(exports.take([](const ExportSession::Plan& plan) { return plan; }), nullptr);
}

// The hooks run on every change and removal of the active pack, never for another pack or a
// removal whose first step failed; an activation clears the start-up error.
TEST(ModelSession, HooksRunOnChangesOfTheActivePackOnly) {
  ModelSession model;
  int changes = 0;  // a hook runs under the model's lock and so never calls back into it
  model.onChange([&] { ++changes; });
  model.fail("the remembered pack is damaged");
  EXPECT_EQ(model.current().Error, "the remembered pack is damaged");

  EXPECT_EQ(model.replace(nullptr, pack("a")), nullptr);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(model.current().Error, "");
  EXPECT_FALSE(model.remove("b", [] { FAIL() << "b is not active"; }));
  EXPECT_THROW(model.remove("a", [] { throw std::runtime_error("settings cannot be written"); }), std::runtime_error);
  EXPECT_EQ(model.current().Pack.ID, "a");
  EXPECT_EQ(changes, 1);
  int first = 0;
  EXPECT_TRUE(model.remove("a", [&] { ++first; }));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(model.current().Pack.ID, "");
  EXPECT_EQ(changes, 2);
  model.replace(nullptr, pack("b"));
  int then = 0;
  model.close([&] { ++then; });
  EXPECT_EQ(model.current().Pack.ID, "");
  EXPECT_EQ(then, 1);
  EXPECT_EQ(changes, 3) << "close runs no hooks";
}

TEST(ModelSession, UseSeesOneModelAndGivesBackWhatItsFunctionReturns) {
  ModelSession model;
  model.replace(nullptr, pack("a"));
  EXPECT_EQ(model.use([](const ModelSession::Model& m) { return m.Pack.Space; }), "space of a");
}

// A preview commits only while nothing staged or previewed since; a run starts only from the
// plan of its own id, and a failed creation keeps the plan.
TEST(CategorizeSession, APreviewCommitsUntilTheSelectionChangesAndLaunchTakesItsOwnPlan) {
  CategorizeSession draft;
  catalog::Root root;
  root.Path = "/photos";
  ASSERT_TRUE(draft.stage("p1", {root}, 2));
  ASSERT_TRUE(draft.stage("p2", {root, root}, 2));
  EXPECT_FALSE(draft.stage("p3", {root}, 2)) << "the limit of picks";
  EXPECT_FALSE(draft.begin({"p1", "gone"})) << "an unknown pick";

  auto begun = draft.begin({"p2", "p1"});
  ASSERT_TRUE(begun);
  EXPECT_EQ(begun->second.size(), 3u);
  auto stale = draft.begin({"p1"});
  ASSERT_TRUE(stale);
  draft.unstage("p2");
  EXPECT_FALSE(draft.commit(stale->first, plan("r1"), [] {})) << "the selection changed";
  EXPECT_FALSE(draft.launch("r1", [](const library::RunPlan&) { FAIL() << "nothing was kept"; }));

  auto current = draft.begin({"p1"});
  ASSERT_TRUE(current);
  EXPECT_FALSE(draft.commit(begun->first, plan("r0"), [] {})) << "a later preview ends an earlier one";
  EXPECT_THROW(draft.commit(current->first, plan("r2"), [] { throw std::runtime_error("cancelled"); }),
               std::runtime_error);
  EXPECT_TRUE(draft.commit(current->first, plan("r2"), [] {}));
  EXPECT_FALSE(draft.launch("r1", [](const library::RunPlan&) { FAIL() << "another run's plan"; }));
  EXPECT_THROW(draft.launch("r2", [](const library::RunPlan&) { throw std::runtime_error("disk full"); }),
               std::runtime_error);
  std::string launched;
  EXPECT_TRUE(draft.launch("r2", [&](const library::RunPlan& p) { launched = p.Spec.ID; }));
  EXPECT_EQ(launched, "r2");
  EXPECT_FALSE(draft.launch("r2", [](const library::RunPlan&) { FAIL() << "one plan starts one run"; }));
}

}  // namespace
}  // namespace ondalux::app
