# Fuzz target of the category definitions reader (YAML read for import).
ondalux_fuzzer(fuzz_definitions ${CMAKE_CURRENT_SOURCE_DIR}/categories_definitions.cpp)
target_link_libraries(fuzz_definitions PRIVATE ondalux_catalog)
