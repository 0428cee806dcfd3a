#pragma once
// The current search and its reference image, kept between the page's calls.

#include <memory>
#include <mutex>
#include <string>

#include "app/prepared.h"

namespace ondalux::media {
struct Image;
}
namespace ondalux::library {
struct SearchState;
}

namespace ondalux::app {

/// Lock rule: its lock is held only inside its own methods, never while calling out; it may be
/// taken while the model's lock is held (the change hooks reset the search, a search commits
/// under the model's shared lock).
class SearchSession {
public:
  /// The chosen reference image; every member empty when none.
  struct Reference {
    std::shared_ptr<const media::Image> Image;  // decoded for image search
    std::string Name;                           // its file name
    std::string Preview;                        // JPEG bytes served as /media/reference/ID
  };

  Reference reference() const;
  /// The reference's JPEG alone; empty when none.
  std::string preview() const;
  /// Replaces the reference image.
  void choose(Reference reference);

  /// The current search when ID names it, else empty.
  std::shared_ptr<const library::SearchState> current(const std::string& id) const;
  /// Makes STATE the current search. Called while the model that ranked it is held.
  void commit(std::shared_ptr<const library::SearchState> state);
  /// Drops the current search (its ranking means nothing under another model).
  void reset();

private:
  mutable std::mutex mu_;
  Reference reference_;                     // mu_
  Prepared<library::SearchState> current_;  // mu_
};

}  // namespace ondalux::app
