# Fuzz targets of the model pack checks.
ondalux_fuzzer(fuzz_pack_manifest ${CMAKE_CURRENT_SOURCE_DIR}/packs_manifest.cpp)
target_link_libraries(fuzz_pack_manifest PRIVATE ondalux_vision)

ondalux_fuzzer(fuzz_pack_archive ${CMAKE_CURRENT_SOURCE_DIR}/packs_archive.cpp)
target_link_libraries(fuzz_pack_archive PRIVATE ondalux_vision)
