# Categorisation runs: the run's own cost per photo, preparation workers on 24-megapixel JPEGs,
# and resuming a nearly finished run of 250,000 items.
find_package(PkgConfig REQUIRED)
add_executable(categorize_bench ${CMAKE_CURRENT_SOURCE_DIR}/categorize_bench.cpp)
target_link_libraries(categorize_bench PRIVATE ondalux_library PkgConfig::TURBOJPEG SQLiteCpp SQLite::SQLite3)
target_compile_definitions(categorize_bench PRIVATE
  ONDALUX_BINARY_DIR="${CMAKE_BINARY_DIR}"
  ONDALUX_ORT_LIBRARY="${ONDALUX_RUNTIME_DIR}/libonnxruntime.so.${ONDALUX_ORT_VERSION}")
if(TARGET ondalux_test_packs)
  add_dependencies(categorize_bench ondalux_test_packs)
endif()
