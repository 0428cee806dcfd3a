// Model packs as the page sees them: the status, installing from a file or a download,
// switching, removing, the start-up check of the remembered pack, and the semantic index.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/job_hooks.h"
#include "app/library.h"
#include "app/model_session.h"
#include "app/model_system.h"
#include "app/services.h"
#include "catalog/categories.h"
#include "catalog/collections.h"
#include "catalog/embeddings.h"
#include "catalog/settings.h"
#include "catalog/statistics.h"
#include "common/build_settings.h"
#include "common/directory.h"
#include "common/error.h"
#include "common/files.h"
#include "library/exact_json.h"
#include "library/index.h"
#include "library/rules.h"
#include "library/runner.h"

namespace ondalux::app {

namespace {

using catalog::Job;
using common::Context;
using common::Error;

constexpr const char* kNoTrustKey = "this build has no model signing trust key";
constexpr const char* kInvalidPackID = "invalid pack ID";
constexpr const char* kInstallModelFirst = "install a model before indexing";
// Turns the byte counts of a resumable download into the MiB shown to the page. The division drops
// the rest, so 1572864 bytes shows as 1.
constexpr int64_t kMiB = 1048576;

struct InstalledModel {
  std::string ID;
  std::string Kind;
  int64_t Bytes = 0;
  bool Demo = false;  // signed with the development key: a generated colour pack
};

void to_json(Json& j, const InstalledModel& m) { j = Json{{"id", m.ID}, {"kind", m.Kind}, {"bytes", m.Bytes}}; }

bool configured(Library& lib, const Context& ctx) { return trustedKeys(lib, ctx).configured(); }

// What the status reports: an unreadable list of publisher keys counts as none, and says so
// when the user adds, removes or installs.
bool configuredForStatus(Library& lib, const Context& ctx) {
  try {
    return configured(lib, ctx);
  } catch (const Error&) {
    return vision::TrustedKeys(lib.models().Key).configured();
  }
}

std::string runtimePath(const Library& lib) {
  return lib.models().Runtime.empty() ? vision::RuntimePath() : lib.models().Runtime;
}

std::string downloadAddress(const Library& lib, const std::string& model) {
  auto it = lib.models().Releases.find(model);
  return it == lib.models().Releases.end() ? std::string() : vision::DownloadAddress(lib.models().Host, it->second);
}

vision::DownloadSystem downloads(const Library& lib) {
  return vision::DownloadSystem{*lib.models().Https, *lib.models().Space, *lib.models().Clock};
}

// The manifest of an installed pack folder, read without checking its signature: what the
// list of installed packs shows. Nothing when it cannot be read. Whether the development key
// signed it (DEVELOPMENT, empty in builds without it) is the one signature test made here.
std::optional<InstalledModel> installed(const std::string& folder, const std::string& name,
                                        const vision::TrustedKeys& development) {
  try {
    std::string bytes = common::readFileLimited(folder + "/manifest.json", vision::kManifestLimit);
    Json m = Json::parse(bytes);
    InstalledModel out{name, m.at("model").get<std::string>(), 0};
    for (const auto& [member, file] : m.at("files").items()) out.Bytes += file.at("bytes").get<int64_t>();
    if (development.configured()) {
      try {
        out.Demo = vision::signedBy(bytes, common::readFileLimited(folder + "/manifest.sig", vision::kSignatureLimit),
                                    development);
      } catch (const std::exception&) {
        // Without a readable signature the pack is listed, and not as the demo.
      }
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<InstalledModel> installedModels(const std::string& models) {
  std::vector<std::string> names = common::Directory(models).names();
  std::erase_if(names, [](const std::string& name) { return !validPackID(name); });
  const vision::TrustedKeys development(vision::developmentPackKey());
  std::vector<InstalledModel> out;
  for (const auto& name : names) {
    struct stat st {};
    std::string folder = models + "/" + name;
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (auto m = installed(folder, name, development)) out.push_back(std::move(*m));
  }
  return out;
}

Json modelStatus(Library& lib, const Context& ctx) {
  ModelSession::Model current = lib.model().current();
  const std::string& activeModel = current.Pack.Manifest.Model;
  const std::string& pack = current.Pack.ID;
  const std::string& space = current.Pack.Space;
  const std::string& error = current.Error;
  // Kept in memory by the catalog: the page asks on every load.
  auto [ready, indexed] = lib.statistics().Coverage(ctx, space);
  if (space.empty()) indexed = 0;
  Json downloadable = Json::array();
  Json progress = Json::object();
  for (const auto& d : vision::Descriptors()) {
    std::string address = downloadAddress(lib, d.ID);
    if (address.empty()) continue;
    downloadable.push_back(d.ID);
    auto it = lib.models().Releases.find(d.ID);
    if (it == lib.models().Releases.end() || !it->second.Matches(address)) continue;
    try {
      progress[d.ID] = it->second.Progress(modelDir(lib), *lib.models().Space);
    } catch (const std::exception&) {
      // An entry whose saved state cannot be read is left out.
    }
  }
  Json models = Json::array();
  for (const auto& d : vision::Descriptors()) models.push_back(d);
  std::vector<InstalledModel> packs = installedModels(modelDir(lib));
  Json demo = Json::array();
  for (const auto& p : packs)
    if (p.Demo) demo.push_back(p.ID);
  return Json{{"models", models},
              {"active", activeModel},
              {"pack", pack},
              {"error", error},
              {"configured", configuredForStatus(lib, ctx)},
              {"downloadable", downloadable},
              {"installed", packs},
              {"version", common::build::kVersion},
              {"ready", ready},
              {"indexed", indexed},
              {"downloads", progress},
              {"demo", demo}};
}

Job startInstall(Library& lib, const std::string& archive, const std::string& model) {
  if (!configured(lib, Context())) throw Error(kNoTrustKey);
  const std::string kind = archive.empty() ? "model-download" : "model";
  return lib.jobRunner().Start(
      kind, Json(model), [&lib, archive, model](const Context& ctx, Job& job, const std::function<void()>& progress) {
        std::string path = archive;
        std::string saved;      // a resumable download's archive, kept when installing it fails
        std::string temporary;  // a plain download's archive, always deleted
        struct Remove {
          std::string& path;
          ~Remove() {
            if (!path.empty()) ::unlink(path.c_str());
          }
        } removeTemporary{temporary};
        if (archive.empty()) {
          const std::string address = downloadAddress(lib, model);
          auto show = [&](int64_t receivedMiB, int64_t totalMiB) {
            job.Detail = "Downloading model · MiB";
            job.Total = totalMiB;
            job.Processed = receivedMiB;
            progress();
          };
          auto release = lib.models().Releases.find(model);
          if (release != lib.models().Releases.end() && release->second.Matches(address)) {
            try {
              path = release->second.Download(
                  ctx, address, modelDir(lib),
                  [&](int64_t received, int64_t total) { show(received / kMiB, total / kMiB); }, downloads(lib));
            } catch (...) {
              // The job ends with what the partial file holds, which the next attempt starts from;
              // the last report may be older than that.
              try {
                job.Processed = release->second.Progress(modelDir(lib), *lib.models().Space).Received / kMiB;
              } catch (const std::exception&) {
              }
              throw;
            }
            saved = path;
          } else {
            temporary = vision::Download(ctx, address, modelDir(lib), show, downloads(lib));
            path = temporary;
          }
        }
        job.Total = 0;
        job.Processed = 0;
        vision::Pack pack = vision::Install(
            ctx, path, modelDir(lib), trustedKeys(lib, ctx), model,
            [&](const std::string& text) {
              job.Detail = text;
              progress();
            },
            *lib.models().Space);
        if (!saved.empty()) ::unlink(saved.c_str());
        job.Detail = "Loading image and text encoders";
        progress();
        activate(lib, ctx, pack);
        job.Detail = modelReady(pack);
      });
}

Json importModel(Library& lib) {
  DialogRequest r;
  r.Kind = DialogKind::Open;
  r.Title = "Install an Ondalux model ZIP";
  r.Filters = {FileFilter{"Model packs", {"*.zip"}}};
  auto chosen = ask(lib, r);
  if (chosen.empty() || chosen.front().empty()) return Json();
  return Json(startInstall(lib, chosen.front(), ""));
}

// Resumed jobs also come through here, so a model name read back from a stored job meets the same
// test as one sent by the page.
Job downloadModel(Library& lib, const std::string& model) {
  if (model != "clip" && model != "siglip2") throw Error("unknown model");
  return startInstall(lib, "", model);
}

Job useModel(Library& lib, const std::string& id) {
  return lib.jobRunner().Start("model", Json(id), [&lib, id](const Context& ctx, Job& job, const auto& progress) {
    job.Detail = "Verifying and loading model";
    progress();
    job.Detail = modelReady(loadPack(lib, ctx, id));
  });
}

void removeModel(Library& lib, const Context& ctx, const std::string& id) {
  lib.jobRunner().Idle([&] {
    if (!validPackID(id)) throw Error(kInvalidPackID);
    lib.model().remove(id, [&] { lib.settings().Set(ctx, "model", ""); });
    std::error_code ec;
    std::filesystem::remove_all(modelDir(lib) + "/" + id, ec);
    if (ec) throw Error(common::osError("remove", modelDir(lib) + "/" + id, ec.value()));
  });
}

Job reindex(Library& lib) {
  return lib.jobRunner().Start(
      "index", Json(), [&lib](const Context& ctx, Job& job, const std::function<void()>& progress) {
        // Only the copy is used: jobs alone replace or close the active encoder, so it stays
        // open, and the lock is not held while readers and writers of the service state come
        // and go.
        std::shared_ptr<vision::Encoder> encoder = lib.model().encoder();
        if (!encoder) throw Error(kInstallModelFirst);
        job.Detail = "Encoding category descriptions";
        progress();
        std::vector<vision::Rule> rules = library::LoadRules(ctx, lib.categories(), *encoder);
        library::Reindex(ctx, lib.embeddings(), lib.collections(), *encoder, rules, job, progress);
      });
}

#ifdef ONDALUX_DEV_KEYS
Job installDemo(Library& lib) {
  std::string archive = lib.models().Demo;
  if (archive.empty()) {
    try {
      archive = common::parentDir(common::executablePath()) + "/" + kDemoArchive;
    } catch (const common::Error&) {
      throw Error(kNoDemo);
    }
  }
  struct stat st {};
  if (::stat(archive.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw Error(kNoDemo);
  return startInstall(lib, archive, "clip");
}
#endif

}  // namespace

// Accepts exactly 64 lowercase hexadecimal digits; a single "A" is enough to refuse. Callers join
// the ID to the models folder as a path, so loosening this test would widen what they can load or
// delete.
bool validPackID(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string modelDir(const Library& lib) { return lib.dir + "/models"; }

void activate(Library& lib, const Context& ctx, const vision::Pack& pack) {
  // What was being loaded for the previous space is of no use now.
  lib.StopWarmUp();
  std::shared_ptr<vision::Encoder> opened = vision::OpenEncoder(ctx, runtimePath(lib), pack);
  const std::string space = opened->Space();
  const auto dimension = static_cast<std::size_t>(opened->Descriptor().Dimension);
  try {
    lib.embeddings().SwitchSpace(ctx, pack.ID, pack.Space);
  } catch (...) {
    opened->Close();
    throw;
  }
  // Closed once no reader of the model holds it: replacing waits for them.
  if (auto previous = lib.model().replace(std::move(opened), pack)) previous->Close();
  lib.WarmUp(space, dimension);
}

vision::Pack loadPack(Library& lib, const Context& ctx, const std::string& id) {
  if (!validPackID(id)) throw Error(kInvalidPackID);
  vision::Pack pack = vision::ValidateDirectory(ctx, modelDir(lib) + "/" + id, trustedKeys(lib, ctx));
  if (pack.ID != id) throw Error("pack directory does not match its signed manifest");
  activate(lib, ctx, pack);
  return pack;
}

std::string modelReady(const vision::Pack& pack) { return "Model ready: " + pack.Descriptor.Name; }

void startModelCheck(Library& lib) {
  try {
    std::string id = lib.settings().Get(Context(), "model");
    if (!validPackID(id)) return;
    lib.jobRunner().Start("model", Json(),
                          [&lib, id](const Context& ctx, Job& job, const std::function<void()>& progress) {
                            job.Detail = "Verifying installed model";
                            progress();
                            try {
                              job.Detail = modelReady(loadPack(lib, ctx, id));
                            } catch (const std::exception& e) {
                              lib.model().fail(e.what());
                              throw;
                            }
                          });
  } catch (const std::exception&) {
    // The program runs without a model; a job that could not start changes nothing.
  }
}

void registerModelOperations(Library& lib, OperationTable& ops) {
  ops.add("Models", [&lib](const Context& ctx, const Json&) { return modelStatus(lib, ctx); });
  ops.add("ImportModel", [&lib](const Context&, const Json&) { return importModel(lib); });
  ops.add("DownloadModel",
          [&lib](const Context&, const Json& a) { return Json(downloadModel(lib, args::text(a, 0))); });
  ops.add("UseModel", [&lib](const Context&, const Json& a) { return Json(useModel(lib, args::text(a, 0))); });
  ops.add("RemoveModel", [&lib](const Context& ctx, const Json& a) {
    removeModel(lib, ctx, args::text(a, 0));
    return Json();
  });
  ops.add("Reindex", [&lib](const Context&, const Json&) { return Json(reindex(lib)); });
#ifdef ONDALUX_DEV_KEYS
  ops.add("InstallDemoModel", [&lib](const Context&, const Json&) { return Json(installDemo(lib)); });
#endif

  lib.hooks().Resumers["index"] = [&lib](const Context&, const Job&) { return reindex(lib); };
  lib.hooks().Resumers["model-download"] = [&lib](const Context&, const Job& job) {
    std::string model;
    try {
      model = library::parseExactJSON(job.Target).get<std::string>();
    } catch (const std::exception& e) {
      throw Error(common::wrapMessage("job target", e.what()));
    }
    return downloadModel(lib, model);
  };

  // With a model active, every photo an import leaves ready is indexed and assigned in the
  // same job, with the rules encoded once when the job starts.
  lib.hooks().ImportSteps.push_back([&lib](const Context& ctx, Job& job,
                                           const std::function<void()>& progress) -> library::ImportObserver {
    std::shared_ptr<vision::Encoder> encoder = lib.model().encoder();
    if (!encoder) return {};
    job.Detail = "Encoding category descriptions";
    progress();
    auto rules = std::make_shared<const std::vector<vision::Rule>>(library::LoadRules(ctx, lib.categories(), *encoder));
    return [&lib, encoder, rules](const Context& c, const catalog::Photo& photo) {
      library::Analyze(c, lib.embeddings(), lib.collections(), *encoder, *rules, photo);
    };
  });
}

}  // namespace ondalux::app
