# The two entry points of a fresh Debian 12 machine; everything else is CMake.
.PHONY: run check build fuzz

# Installs what is missing, builds, and starts the application.
run:
	bash scripts/run.sh

# Installs what is missing, builds, and runs every test.
check:
	bash scripts/test.sh

build:
	bash scripts/build.sh default

# Builds the fuzz targets with clang and runs each under libFuzzer (FUZZ_SECONDS each, default
# 600); corpora are kept in ~/.cache/ondalux-fuzz. See docs/fuzzing.md.
fuzz:
	bash scripts/fuzz.sh
