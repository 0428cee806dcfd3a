# Statistics on a large catalog, and a library transfer out of one catalog and into another.
find_package(PkgConfig REQUIRED)
add_executable(stats_bench ${CMAKE_CURRENT_SOURCE_DIR}/stats_bench.cpp)
target_link_libraries(stats_bench PRIVATE ondalux_library PkgConfig::TURBOJPEG SQLiteCpp SQLite::SQLite3)
