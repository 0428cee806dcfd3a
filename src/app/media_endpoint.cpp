#include "app/media_endpoint.h"

#include "app/library.h"

namespace ondalux::app {

// The catalog keeps no photo records yet, so no photo has a thumbnail or a preview to give.
std::string thumbBytes(Library&, const std::string&) { return ""; }

std::string previewBytes(Library& lib, const std::string& id) { return thumbBytes(lib, id); }

}  // namespace ondalux::app
