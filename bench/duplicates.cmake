# The duplicate scan of the largest selection, side by side with FAISS range search and an
# OpenBLAS matrix-product self-join over the same vectors when they are present.
add_executable(duplicates_bench ${CMAKE_CURRENT_SOURCE_DIR}/duplicates_bench.cpp)
target_link_libraries(duplicates_bench PRIVATE ondalux_library)

find_package(faiss QUIET)
find_package(OpenMP QUIET)
find_path(ONDALUX_OPENBLAS_INCLUDE cblas.h PATHS /usr/include/x86_64-linux-gnu/openblas-pthread NO_DEFAULT_PATH)
find_library(ONDALUX_OPENBLAS openblas)
if(faiss_FOUND AND OpenMP_CXX_FOUND AND ONDALUX_OPENBLAS_INCLUDE AND ONDALUX_OPENBLAS)
  target_link_libraries(duplicates_bench PRIVATE faiss OpenMP::OpenMP_CXX ${ONDALUX_OPENBLAS})
  target_include_directories(duplicates_bench PRIVATE ${ONDALUX_OPENBLAS_INCLUDE})
  target_compile_definitions(duplicates_bench PRIVATE ONDALUX_HAVE_FAISS=1)
else()
  message(STATUS "FAISS or OpenBLAS not found: duplicates_bench runs without the references")
endif()
