#pragma once
// Decoding libraries that most photo collections rarely need (libheif with its video codecs,
// libtiff with its compressors) are opened on first use instead of being linked: loading them
// would cost every start of every program that reads photos several milliseconds.
//
// Each API is a struct of function pointers named after the library's own functions, filled
// from the library's exported symbols once per process.

#include <dlfcn.h>

#include <mutex>

namespace ondalux::media {

/// Opens SONAME and fills API's members with LOAD(handle); returns API, or nullptr when the
/// library or one of its symbols is missing. Runs once per API type.
template <class API, class Load>
const API* lateLibrary(const char* soname, Load load) {
  static std::once_flag once;
  static API api;
  static bool ok = false;
  std::call_once(once, [&] {
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle) ok = load(handle, api);  // kept open for the life of the process
  });
  return ok ? &api : nullptr;
}

/// SYMBOL's address in HANDLE as a pointer of type F; false when it is missing.
template <class F>
bool lateSymbol(void* handle, const char* symbol, F& out) {
  out = reinterpret_cast<F>(::dlsym(handle, symbol));
  return out != nullptr;
}

}  // namespace ondalux::media

// Declares one member per function and a loader filling them all.
#define ONDALUX_LATE_MEMBER(name) decltype(&::name) name = nullptr;
#define ONDALUX_LATE_LOAD(name) ok = ::ondalux::media::lateSymbol(handle, #name, api.name) && ok;
