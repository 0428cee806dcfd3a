# Tagging: the detectors on 24-megapixel photos (pre-processing, network, decoding), a full
# tagging pass with all four sources, and the phrase search over a large text index.
add_executable(tags_bench ${CMAKE_CURRENT_SOURCE_DIR}/tags_bench.cpp)
target_include_directories(tags_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(tags_bench PRIVATE ondalux_library PkgConfig::TURBOJPEG SQLiteCpp SQLite::SQLite3)
target_compile_definitions(tags_bench PRIVATE
  ONDALUX_BINARY_DIR="${CMAKE_BINARY_DIR}"
  ONDALUX_ORT_LIBRARY="${ONDALUX_RUNTIME_DIR}/libonnxruntime.so.${ONDALUX_ORT_VERSION}")
foreach(dep ondalux_test_packs ondalux_detectors)
  if(TARGET ${dep})
    add_dependencies(tags_bench ${dep})
  endif()
endforeach()
