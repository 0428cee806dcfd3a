/*
 * Guards the one prepared export plan with a brief lock per call, so a new preview can replace it
 * while a copy starts.
 */
#include "app/export_session.h"

#include "library/export.h"

namespace ondalux::app {

void ExportSession::prepare(Plan plan) {
  std::lock_guard lock(mu_);
  plan_.commit(plan_.ticket(), std::move(plan));
}

ExportSession::Plan ExportSession::prepared() const {
  std::lock_guard lock(mu_);
  return plan_.value();
}

void ExportSession::release(const Plan& plan) {
  std::lock_guard lock(mu_);
  if (plan) plan_.release(plan);
}

}  // namespace ondalux::app
