/*
 * Holds one model state behind a reader/writer lock: readers leave with copies, while writers wait
 * for them and then change encoder and pack together.
 */
#include "app/model_session.h"

#include <mutex>

namespace ondalux::app {

ModelSession::Model ModelSession::current() const {
  std::shared_lock lock(mu_);
  return model_;
}

std::shared_ptr<vision::Encoder> ModelSession::encoder() const {
  std::shared_lock lock(mu_);
  return model_.Encoder;
}

std::shared_ptr<vision::Encoder> ModelSession::replace(std::shared_ptr<vision::Encoder> encoder, vision::Pack pack) {
  std::unique_lock lock(mu_);
  // The old encoder leaves still open, so the caller can close it after this lock is released.
  std::shared_ptr<vision::Encoder> previous = std::exchange(model_.Encoder, std::move(encoder));
  model_.Pack = std::move(pack);
  changed();
  model_.Error.clear();
  return previous;
}

bool ModelSession::remove(const std::string& id, const std::function<void()>& first) {
  std::unique_lock lock(mu_);
  // Without the emptiness test, an empty id would match a session that has no model and run first.
  if (model_.Pack.ID.empty() || id != model_.Pack.ID) return false;
  first();
  if (model_.Encoder) model_.Encoder->Close();
  model_.Encoder.reset();
  model_.Pack = vision::Pack();
  changed();
  return true;
}

void ModelSession::close(const std::function<void()>& then) {
  std::unique_lock lock(mu_);
  if (model_.Encoder) model_.Encoder->Close();
  model_.Encoder.reset();
  model_.Pack = vision::Pack();
  then();
}

void ModelSession::fail(std::string error) {
  std::unique_lock lock(mu_);
  // Encoder and pack stay as they are; the next replace clears this text.
  model_.Error = std::move(error);
}

void ModelSession::onChange(std::function<void()> hook) {
  std::unique_lock lock(mu_);
  hooks_.push_back(std::move(hook));
}

void ModelSession::changed() {
  // Hooks run in the order added, on the caller's thread; one that throws skips the rest.
  for (const auto& hook : hooks_) hook();
}

}  // namespace ondalux::app
