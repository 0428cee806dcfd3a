#pragma once
// Registration of every service operation, one function per group of operations.

#include "app/operations.h"

namespace ondalux::app {

class Library;

/// Registers every operation in one table; each group lives in its own file.
void registerOperations(Library& lib, OperationTable& ops);

void registerSystemOperations(Library& lib, OperationTable& ops);    // system.cpp
void registerJobOperations(Library& lib, OperationTable& ops);       // jobs_service.cpp
void registerTransferOperations(Library& lib, OperationTable& ops);  // transfer_service.cpp

}  // namespace ondalux::app
