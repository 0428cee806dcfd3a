#pragma once
// Registration of every service operation, one function per group of operations.

#include "app/operations.h"

namespace ondalux::app {

class Library;

/// Registers every operation in one table; each group lives in its own file.
void registerOperations(Library& lib, OperationTable& ops);

void registerSystemOperations(Library& lib, OperationTable& ops);  // system.cpp

}  // namespace ondalux::app
