#pragma once
// libjpeg's error reporting for our encoder and decoder: a failure jumps back to the setjmp of
// the calling function of ours, with libjpeg's message kept for the exception made there.

#include <csetjmp>
#include <cstddef>
#include <cstdio>

// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

namespace ondalux::media {

struct JPEGFailure {
  jpeg_error_mgr Manager;  // first, so libjpeg's pointer to it is a pointer to the whole
  std::jmp_buf Jump;
  char Message[JMSG_LENGTH_MAX];
};

/// libjpeg's error exit: keeps the message and jumps to JPEGFailure::jump. Never returns.
[[noreturn]] inline void jpegFail(j_common_ptr c) {
  auto* failure = reinterpret_cast<JPEGFailure*>(c->err);
  (*c->err->format_message)(c, failure->Message);
  std::longjmp(failure->Jump, 1);
}

/// Nothing is ever printed.
inline void jpegSilent(j_common_ptr) {}

}  // namespace ondalux::media
