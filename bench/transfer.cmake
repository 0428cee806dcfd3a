# Library archives of up to 512 MiB of small values: peak and kept memory of reading and restoring.
add_executable(transfer_bench ${CMAKE_CURRENT_SOURCE_DIR}/transfer_bench.cpp)
target_link_libraries(transfer_bench PRIVATE ondalux_library ondalux_catalog ondalux_common PkgConfig::TURBOJPEG)
