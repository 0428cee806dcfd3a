# Model pack manifests and pack archives.
ondalux_fuzzer(fuzz_pack_manifest ${CMAKE_CURRENT_LIST_DIR}/packs_manifest.cpp ondalux_vision)
ondalux_fuzzer(fuzz_pack_archive ${CMAKE_CURRENT_LIST_DIR}/packs_archive.cpp ondalux_vision)
