# Desktop search benchmark: the service's answers over a large catalog.
add_executable(desktop_bench ${CMAKE_CURRENT_SOURCE_DIR}/desktop_bench.cpp)
target_link_libraries(desktop_bench PRIVATE ondalux_desktop ondalux_catalog ondalux_common SQLiteCpp SQLite::SQLite3)
