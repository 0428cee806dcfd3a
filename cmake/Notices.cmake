# cmake -DOUTPUT=<file> -DDEBIAN_PACKAGES=<a;b> [-DNPM_NOTICES=<file>] [-DRUNTIME_DIR=<dir>]
#       -DORT_NOTICES=<dir> [-DDETECTOR_LICENSES=<a;b>] -P Notices.cmake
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
    # The release's own licence and the notices of the components built into the library
    # (scripts/fetch-onnxruntime.sh puts both in ORT_NOTICES).
    foreach(name LICENSE ThirdPartyNotices.txt)
      if(NOT EXISTS "${ORT_NOTICES}/${name}")
        message(FATAL_ERROR "Notices: ${ORT_NOTICES}/${name} is missing; run scripts/fetch-onnxruntime.sh")
      endif()
    endforeach()
    file(READ "${ORT_NOTICES}/LICENSE" license)
    file(READ "${ORT_NOTICES}/ThirdPartyNotices.txt" components)
    string(REPLACE "\r" "" license "${license}")
    string(REPLACE "\r" "" components "${components}")
    string(APPEND text "${sep}\nONNX Runtime\n${sep}\n\n${license}\n"
      "The ONNX Runtime library contains the components below, with their licences as ONNX Runtime\n"
      "publishes them. It also contains curl, whose licence is reproduced above under the Debian\n"
      "package libcurl4-openssl-dev.\n\n${components}\n")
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
