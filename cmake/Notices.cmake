# cmake -DOUTPUT=<file> -DDEBIAN_PACKAGES=<a;b> [-DNPM_NOTICES=<file>] [-DRUNTIME_DIR=<dir>]
#       -DORT_LICENSE=<file> [-DDETECTOR_LICENSES=<a;b>] -P Notices.cmake
# Writes the licence texts of everything the program ships: the Debian libraries it links,
# the npm packages bundled into the web interface and ONNX Runtime when it is shipped.
set(sep "================================================================================")
set(text "Ondalux includes or links the software listed below. Each part is distributed under
the licence reproduced with it.\n\n")

foreach(pkg IN LISTS DEBIAN_PACKAGES)
  set(copyright "/usr/share/doc/${pkg}/copyright")
  if(NOT EXISTS "${copyright}")
    message(FATAL_ERROR "Notices: ${copyright} is missing; install ${pkg}")
  endif()
  file(READ "${copyright}" body)
  string(APPEND text "${sep}\nDebian package ${pkg}\n${sep}\n\n${body}\n")
endforeach()

if(RUNTIME_DIR)
  file(GLOB ort "${RUNTIME_DIR}/libonnxruntime.so.*")
  if(ort)
    # The npm package the library comes from carries no licence file; the text is MIT's.
    file(READ "${ORT_LICENSE}" body)
    string(APPEND text "${sep}\nONNX Runtime\n${sep}\n\n${body}\n")
  endif()
endif()

# The detector networks in runtime/, each with the licence texts of its origin.
foreach(license IN LISTS DETECTOR_LICENSES)
  get_filename_component(name "${license}" NAME_WLE)
  string(REGEX REPLACE "^LICENSE-" "" name "${name}")
  file(READ "${license}" body)
  string(APPEND text "${sep}\nDetector network (${name})\n${sep}\n\n${body}\n")
endforeach()

if(NPM_NOTICES)
  file(READ "${NPM_NOTICES}" body)
  string(APPEND text "${body}")
endif()

file(WRITE "${OUTPUT}.tmp" "${text}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
