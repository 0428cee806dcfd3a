#pragma once
// Registration of every service operation, one function per group of operations.

#include <string>
#include <string_view>
#include <vector>

#include "app/operations.h"
#include "app/shell.h"
#include "catalog/jobs.h"
#include "catalog/photos.h"
#include "common/context.h"
#include "vision/pack.h"

namespace ondalux::app {

class Library;

/// Registers every operation in one table; each group lives in its own file.
void registerOperations(Library& lib, OperationTable& ops);

void registerSystemOperations(Library& lib, OperationTable& ops);    // system.cpp
void registerJobOperations(Library& lib, OperationTable& ops);       // jobs_service.cpp
void registerTransferOperations(Library& lib, OperationTable& ops);  // transfer_service.cpp
void registerSourceOperations(Library& lib, OperationTable& ops);    // source_service.cpp
void registerBrowseOperations(Library& lib, OperationTable& ops);    // browse_service.cpp
void registerRevealOperations(Library& lib, OperationTable& ops);    // reveal.cpp
void registerCategoryOperations(Library& lib, OperationTable& ops);  // category_service.cpp
void registerAlbumOperations(Library& lib, OperationTable& ops);     // album_service.cpp
void registerModelOperations(Library& lib, OperationTable& ops);     // model_service.cpp
void registerPackKeyOperations(Library& lib, OperationTable& ops);   // pack_key_service.cpp
void registerExploreOperations(Library& lib, OperationTable& ops);   // explore_service.cpp

void registerDuplicateOperations(Library& lib, OperationTable& ops);  // duplicate_service.cpp
void registerReviewOperations(Library& lib, OperationTable& ops);     // review_service.cpp
void registerSearchOperations(Library& lib, OperationTable& ops);     // search_service.cpp
void registerDesktopOperations(Library& lib, OperationTable& ops);    // desktop_service.cpp
void registerExportOperations(Library& lib, OperationTable& ops);     // export_service.cpp

/// categorize_service.cpp
void registerCategorizeOperations(Library& lib, OperationTable& ops);
void registerStatsOperations(Library& lib, OperationTable& ops);  // stats_service.cpp
void registerTagOperations(Library& lib, OperationTable& ops);    // tag_service.cpp

/// Starts the "tags" job: every ready photo tagged by the sources present, all of them with
/// FORCE, else only those whose revision is not current. Throws the runner's refusal.
catalog::Job tagLibrary(Library& lib, bool force);

/// Shows REQUEST through the library's dialogs: starting in the pictures folder, else in the
/// home folder (unless REQUEST names a folder), with shortcuts to home, Pictures and the
/// library's source folders. Every operation's dialog goes through here.
std::vector<std::string> ask(Library& lib, DialogRequest request);
/// A folder dialog titled TITLE (see ask); the chosen folder, or nothing when cancelled.
std::vector<std::string> askForFolder(Library& lib, const std::string& title);
/// The path of the one image file CHOSEN names; throws "choose an image" for anything else.
std::string chosenImage(const std::string& chosen);

/// Adds the folders and files of PATHS as sources and starts their import (dialogs, drops).
/// Throws "select a folder to import more than 5,000 files", "no folders or supported photos
/// were selected" (every path refused) or the runner's refusal.
catalog::Job importPaths(Library& lib, const std::vector<std::string>& paths);
/// Starts an "import" job over SOURCES; with REGISTERING they are stored as sources first.
/// Throws "another library job is running".
catalog::Job startImport(Library& lib, const std::vector<catalog::Root>& sources, bool registering);

/// Stages PATHS (dialogs, drops) as one pick of the pending categorisation selection and returns
/// it ({id, label, files, folders}). Throws "choose a folder to categorize more than 5,000
/// files", "no available folders or supported photos were selected" or "remove an earlier
/// selection, or choose a containing folder".
Json stageCategorizePaths(Library& lib, const std::vector<std::string>& paths);
/// A drop on the categorisation target: the staged pick as "categorize-pick", or the refusal as
/// "import-error".
void dropForCategorize(Library& lib, const std::vector<std::string>& paths);

/// The archive of the development builds' demo pack, beside the program.
inline constexpr const char* kDemoArchive = "demo/ondalux-demo-colours.zip";
inline constexpr const char* kNoDemo = "the demo model is not built beside this program";

/// True when ID is 64 characters from 0-9 and a-f, the only names of installed pack folders.
bool validPackID(std::string_view id);
/// The folder of installed packs and partial downloads: "models" in the data directory.
std::string modelDir(const Library& lib);
/// Opens PACK's encoder and switches the catalog to its space, then makes it the active model
/// and closes the previous one; a failure leaves the previous model active.
void activate(Library& lib, const common::Context& ctx, const vision::Pack& pack);
/// Verifies the installed pack ID completely, activates it and returns it. Throws "invalid pack
/// ID", the verification's errors, "pack directory does not match its signed manifest" or
/// activate's.
vision::Pack loadPack(Library& lib, const common::Context& ctx, const std::string& id);

/// The detail a model job ends with once PACK is active: "Model ready: " and its model's name.
std::string modelReady(const vision::Pack& pack);
/// The publisher key texts the user added, as stored (a text that is no key stays listed, so it
/// can be removed). Throws "publisher keys: ..." when the catalog's list cannot be read.
std::vector<std::string> listedPackKeys(Library& lib, const common::Context& ctx);
/// The keys packs are verified with: the build's key and every listed text that is a key.
/// Throws listedPackKeys' error.
vision::TrustedKeys trustedKeys(Library& lib, const common::Context& ctx);
/// Starts the job that verifies and loads the remembered pack, when the catalog names one; its
/// failure is kept as the model error. Start-up does not wait for it.
void startModelCheck(Library& lib);

}  // namespace ondalux::app
