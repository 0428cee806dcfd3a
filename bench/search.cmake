# Semantic search over a large library: the Search and SearchPage operations end to end, and the
# ranking beside FAISS IndexFlatIP over the same matrix when FAISS is present.
find_package(faiss QUIET)
find_package(OpenMP QUIET)
add_executable(search_bench ${CMAKE_CURRENT_SOURCE_DIR}/search_bench.cpp)
target_link_libraries(search_bench PRIVATE ondalux_app SQLiteCpp SQLite::SQLite3)
target_compile_definitions(search_bench PRIVATE
  ONDALUX_BINARY_DIR="${CMAKE_BINARY_DIR}"
  ONDALUX_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  ONDALUX_ORT_LIBRARY="${ONDALUX_RUNTIME_DIR}/libonnxruntime.so.${ONDALUX_ORT_VERSION}")
if(faiss_FOUND AND OpenMP_CXX_FOUND)
  target_link_libraries(search_bench PRIVATE faiss OpenMP::OpenMP_CXX)
  target_compile_definitions(search_bench PRIVATE ONDALUX_HAVE_FAISS=1)
endif()
if(TARGET ondalux_test_packs)
  add_dependencies(search_bench ondalux_test_packs)
endif()
