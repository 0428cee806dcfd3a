#pragma once
// The part of libtiff the program uses, opened on first use (see late_library.h).

#include <tiffio.h>

#include "media/late_library.h"

namespace ondalux::media {

#define ONDALUX_TIFF_FUNCTIONS(X)         \
  X(TIFFSetErrorHandler)                  \
  X(TIFFSetWarningHandler)                \
  X(TIFFOpenOptionsAlloc)                 \
  X(TIFFOpenOptionsFree)                  \
  X(TIFFOpenOptionsSetErrorHandlerExtR)   \
  X(TIFFOpenOptionsSetWarningHandlerExtR) \
  X(TIFFOpenOptionsSetMaxSingleMemAlloc)  \
  X(TIFFClientOpenExt)                    \
  X(TIFFClose)                            \
  X(TIFFGetField)                         \
  X(TIFFRGBAImageOK)                      \
  X(TIFFRGBAImageBegin)                   \
  X(TIFFRGBAImageGet)                     \
  X(TIFFRGBAImageEnd)

struct TiffAPI {
  ONDALUX_TIFF_FUNCTIONS(ONDALUX_LATE_MEMBER)
};

/// libtiff's functions with its own printing handlers silenced, or nullptr when libtiff
/// cannot be loaded (every TIFF file is then unreadable).
const TiffAPI* tiffAPI();

}  // namespace ondalux::media
