# The two entry points of a fresh Debian 12 machine; everything else is CMake.
.PHONY: run check build

# Installs what is missing, builds, and starts the application.
run:
	bash scripts/run.sh

# Installs what is missing, builds, and runs every test.
check:
	bash scripts/test.sh

build:
	bash scripts/build.sh default
