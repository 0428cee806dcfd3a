# Fuzz target of the library archive reader (JSON read for import).
ondalux_fuzzer(fuzz_transfer_archive ${CMAKE_CURRENT_SOURCE_DIR}/transfer_archive.cpp)
target_link_libraries(fuzz_transfer_archive PRIVATE ondalux_catalog)
