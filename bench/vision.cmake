# Tokenizer throughput, and ranking a library of vectors side by side with FAISS when present.
add_executable(vision_bench ${CMAKE_CURRENT_SOURCE_DIR}/vision_bench.cpp)
target_link_libraries(vision_bench PRIVATE ondalux_vision ondalux_catalog benchmark::benchmark)
target_compile_definitions(vision_bench PRIVATE
  ONDALUX_CLIP_DIR="${PROJECT_SOURCE_DIR}/../shared/tokenizers/clip")

find_package(faiss QUIET)
find_package(OpenMP QUIET)
if(faiss_FOUND AND OpenMP_CXX_FOUND)
  target_link_libraries(vision_bench PRIVATE faiss OpenMP::OpenMP_CXX)
  target_compile_definitions(vision_bench PRIVATE ONDALUX_HAVE_FAISS=1)
else()
  message(STATUS "FAISS not found: vision_bench runs without the reference (bench/vision_bench.sh installs it)")
endif()
