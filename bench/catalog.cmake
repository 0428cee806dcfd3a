# Catalog and import benchmarks: import throughput, rescan against find(1), page queries.
add_executable(catalog_bench ${CMAKE_CURRENT_SOURCE_DIR}/catalog_bench.cpp)
target_include_directories(catalog_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(catalog_bench PRIVATE ondalux_library ondalux_media ondalux_catalog ondalux_common PkgConfig::TURBOJPEG
  SQLiteCpp SQLite::SQLite3)
