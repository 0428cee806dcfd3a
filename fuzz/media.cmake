# Fuzz targets of the photo parsers: EXIF walkers and metadata, and every decoder.
ondalux_fuzzer(fuzz_metadata ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_metadata.cpp)
target_link_libraries(fuzz_metadata PRIVATE ondalux_media)

ondalux_fuzzer(fuzz_decode ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_decode.cpp)
target_link_libraries(fuzz_decode PRIVATE ondalux_media)

# Their seed corpora, written from the test fixtures.
add_executable(fuzz_seeds ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_seeds.cpp ${PROJECT_SOURCE_DIR}/tests/media/fixtures.cpp)
target_include_directories(fuzz_seeds PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(fuzz_seeds PRIVATE ondalux_media PkgConfig::TURBOJPEG PkgConfig::HEIF PkgConfig::TIFF)
add_custom_command(OUTPUT ${ONDALUX_FUZZ_SEEDS}/media.stamp
  COMMAND fuzz_seeds ${ONDALUX_FUZZ_SEEDS}
  COMMAND ${CMAKE_COMMAND} -E touch ${ONDALUX_FUZZ_SEEDS}/media.stamp
  DEPENDS fuzz_seeds
  COMMENT "Writing the photo fuzz seed corpora"
  VERBATIM)
add_custom_target(ondalux_fuzz_seeds_media DEPENDS ${ONDALUX_FUZZ_SEEDS}/media.stamp)
add_dependencies(ondalux_fuzz_seeds ondalux_fuzz_seeds_media)
