#pragma once
// Registration of every service operation, one function per group of operations.

#include <string>
#include <vector>

#include "app/operations.h"
#include "catalog/jobs.h"
#include "catalog/photos.h"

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

/// Adds the folders and files of PATHS as sources and starts their import (dialogs, drops).
/// Throws "select a folder to import more than 5,000 files", "no folders or supported photos
/// were selected" (every path refused) or the runner's refusal.
catalog::Job importPaths(Library& lib, const std::vector<std::string>& paths);
/// Starts an "import" job over SOURCES; with REGISTERING they are stored as sources first.
/// Throws "another library job is running".
catalog::Job startImport(Library& lib, const std::vector<catalog::Root>& sources, bool registering);

}  // namespace ondalux::app
