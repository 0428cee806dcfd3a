# Category definitions text (YAML) read for import.
ondalux_fuzzer(fuzz_definitions categories_definitions.cpp ondalux_catalog)
