# Indexing: the read/decode and encoder stages alone and as one pipeline on 24-megapixel JPEGs,
# re-assigning a large library after a category edit, and the memory indexing takes.
find_package(PkgConfig REQUIRED)
add_executable(index_bench ${CMAKE_CURRENT_SOURCE_DIR}/index_bench.cpp)
target_link_libraries(index_bench PRIVATE ondalux_library PkgConfig::TURBOJPEG)
target_compile_definitions(index_bench PRIVATE
  ONDALUX_BINARY_DIR="${CMAKE_BINARY_DIR}"
  ONDALUX_ORT_LIBRARY="${ONDALUX_RUNTIME_DIR}/libonnxruntime.so.${ONDALUX_ORT_VERSION}")
if(TARGET ondalux_test_packs)
  add_dependencies(index_bench ondalux_test_packs)
endif()
