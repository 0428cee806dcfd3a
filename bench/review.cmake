# Rule previews and the review cache over a large library, with FAISS as the reference when present.
add_executable(review_bench ${CMAKE_CURRENT_SOURCE_DIR}/review_bench.cpp)
target_link_libraries(review_bench PRIVATE ondalux_library SQLiteCpp SQLite::SQLite3)
target_compile_definitions(review_bench PRIVATE
  ONDALUX_BINARY_DIR="${CMAKE_BINARY_DIR}"
  ONDALUX_ORT_LIBRARY="${ONDALUX_RUNTIME_DIR}/libonnxruntime.so.${ONDALUX_ORT_VERSION}")
if(TARGET ondalux_test_packs)
  add_dependencies(review_bench ondalux_test_packs)
endif()
find_package(faiss QUIET)
find_package(OpenMP QUIET)
if(faiss_FOUND AND OpenMP_CXX_FOUND)
  target_link_libraries(review_bench PRIVATE faiss OpenMP::OpenMP_CXX)
  target_compile_definitions(review_bench PRIVATE ONDALUX_HAVE_FAISS=1)
endif()
