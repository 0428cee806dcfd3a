# Browser mode with many waiting clients: a driver of the real program (this build's or another).
pkg_check_modules(BENCH_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_executable(serve_bench ${CMAKE_CURRENT_SOURCE_DIR}/serve_bench.cpp)
target_include_directories(serve_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/tests/shell/browser)
target_link_libraries(serve_bench PRIVATE ondalux_common PkgConfig::BENCH_HTTPLIB)
target_compile_definitions(serve_bench PRIVATE ONDALUX_BINARY_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(serve_bench ondalux)
