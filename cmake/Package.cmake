# The Debian package of what packaging/ installs: `cmake --build --preset release --target package`.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ondalux)
set(CPACK_PACKAGE_VENDOR Brightfold)
set(CPACK_PACKAGE_CONTACT ${ONDALUX_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "organise your own photo collection on your own machine")
# One line each, as Debian wants them under 80 columns.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Ondalux catalogs the photo folders you choose, reads their camera metadata and"
  "makes thumbnails, and sorts the photos into categories you describe in words,"
  "without moving or changing a photo. Image and text understanding runs locally"
  "with ONNX Runtime: semantic search, near-duplicate review, faces, cats, dogs"
  "and text in photos, verified copies into category folders, and views of the"
  "library as clusters, a tag graph, a camera-settings terrain and a map."
  "Nothing leaves the machine.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${ONDALUX_HOMEPAGE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ONDALUX_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Libraries the programs link are found by dpkg-shlibdeps; the two opened at run time (HEIF and
# TIFF decoding) are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libheif1 (>= 1.15), libtiff6 (>= 4.5)")
# OCR, opening folders and the desktop search work without being needed to start.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "tesseract-ocr, tesseract-ocr-eng, xdg-utils, xdg-user-dirs, dbus-user-session")
# A development build trusts the committed development key; it must never reach users under the
# release's name, so packaging it stops with the reason.
if(ONDALUX_DEV_KEYS)
  set(CPACK_ONDALUX_REFUSAL "this is a development build (-DONDALUX_DEV_KEYS=ON, it trusts the development pack key) and cannot be packaged: package the release preset (bash scripts/build.sh release)")
endif()
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/PackageCheck.cmake)
include(CPack)
