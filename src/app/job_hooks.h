#pragma once
// What the features add to the jobs of others while the operations are registered.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "library/categorize.h"
#include "library/import.h"

namespace ondalux::app {

struct JobHooks {
  /// Follow-up steps of every import job, in order; each feature that reacts to imported photos
  /// adds its step.
  std::vector<library::ImportStep> ImportSteps;
  /// How Resume restarts an unfinished job, by kind ("import" is built in).
  std::map<std::string, std::function<catalog::Job(const common::Context&, const catalog::Job&)>> Resumers;
  /// The category rules categorisation runs compare photos with.
  library::RuleSource RunRules;
};

}  // namespace ondalux::app
