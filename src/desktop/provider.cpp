/*
 * Answers search calls from the catalog and starts the application on a chosen photo. A search, a
 * description or an opening makes one deadline and uses it for both the setting and the catalog
 * read, so the two share kReadLimit. The setting is read anew each time, so switching the feature
 * off takes effect at the next call. Failed reads turn into empty answers, while an exception of
 * the launcher passes through Open.
 */
#include "desktop/provider.h"

#include <map>

#include "common/error.h"
#include "common/utf8.h"
#include "common/util.h"
#include "desktop/names.h"

namespace ondalux::desktop {

using common::Error;

Launcher detachedLauncher(std::string executable, common::ProcessStarter& processes) {
  // The executable is copied into the launcher but the starter is held by reference, so the
  // starter must outlive it.
  return [executable, &processes](const std::vector<std::string>& args) { processes.Start({executable, args}); };
}

Provider::Provider(std::shared_ptr<catalog::DesktopSearchStore> search, Launcher launch)
    : store_(std::move(search)), launch_(std::move(launch)) {}

common::Context Provider::deadline() const {
  return common::Context().withDeadline(common::Context::Clock::now() + kReadLimit);
}

bool Provider::enabled(const common::Context& ctx) {
  try {
    return store_->BoundedSetting(ctx, kSetting) == kEnabled;
  } catch (const std::exception&) {
    return false;
  }
}

bool Provider::enabled() { return enabled(deadline()); }

std::vector<catalog::Photo> Provider::find(const std::string& query) {
  // The limits count bytes, not characters: a lone "é" is two bytes and passes the minimum.
  if (query.size() < kMinQuery || query.size() > kMaxQuery) return {};
  auto ctx = deadline();
  try {
    if (!enabled(ctx)) return {};
    return store_->NameMatches(ctx, query, static_cast<int>(kMaxResults));
  } catch (const std::exception&) {
    // The desktop asks again as the user types; a failed read is no result, not an error.
    return {};
  }
}

namespace {

std::string joinTerms(const std::vector<std::string>& terms) {
  // Joining stops once the text is surely too long, so a huge query costs nothing more.
  std::string q;
  for (const auto& t : terms) {
    if (!q.empty()) q += ' ';
    q += t;
    // Past 2 * 256 + 2 = 514 bytes the cut text goes on to find, which refuses it unless trimming
    // brings it down to 256.
    if (q.size() > 2 * kMaxQuery + 2) break;
  }
  return std::string(common::trimSpace(q));
}

}  // namespace

std::vector<std::string> Provider::Search(const std::vector<std::string>& terms) {
  std::vector<std::string> ids;
  for (const auto& p : find(joinTerms(terms))) ids.push_back(p.ID);
  return ids;
}

std::vector<KdeMatch> Provider::Match(const std::string& query) {
  std::vector<KdeMatch> out;
  // Tested before trimming, so white space round a query is tolerated up to a point: 300 bytes of
  // which 50 are outer spaces trim to 250 and are searched.
  if (query.size() > 2 * kMaxQuery + 2) return out;
  for (const auto& p : find(std::string(common::trimSpace(query)))) {
    KdeMatch m;
    m.ID = p.ID;
    m.Name = common::replaceInvalidUTF8(p.Name);
    m.Icon = kApplicationID;
    m.Subtext = common::replaceInvalidUTF8(p.CategoryName);
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<ResultMeta> Provider::Metas(const std::vector<std::string>& ids) {
  // min keeps the end iterator inside a shorter list: 3 ids copy 3, 50 ids copy 20.
  std::vector<std::string> first(ids.begin(), ids.begin() + static_cast<long>(std::min(ids.size(), kMaxResults)));
  std::vector<ResultMeta> out;
  auto ctx = deadline();
  try {
    if (!enabled(ctx)) return out;
    std::map<std::string, catalog::Photo> found;
    // The map's pair builds its key before its value, so the ID is copied before the photo is
    // moved from.
    for (auto& p : store_->PhotosNamed(ctx, first)) found.emplace(p.ID, std::move(p));
    // Walking the request rather than the map restores the caller's order; an id given twice is
    // described twice.
    for (const auto& id : first) {
      auto it = found.find(id);
      if (it == found.end()) continue;
      out.push_back(
          {id, common::replaceInvalidUTF8(it->second.Name), common::replaceInvalidUTF8(it->second.CategoryName)});
    }
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

void Provider::Open(const std::optional<std::string>& id) {
  std::vector<std::string> args;
  auto ctx = deadline();
  try {
    if (!enabled(ctx)) return;
    if (id) {
      if (!common::ValidID(*id)) return;
      if (store_->PhotosNamed(ctx, {*id}).empty()) return;
      args.push_back(std::string(kLaunchPrefix) + *id);
    }
  } catch (const std::exception&) {
    return;
  }
  // Outside the try, because a failed start must reach the caller although a failed read is
  // silent.
  launch_(args);
}

}  // namespace ondalux::desktop
