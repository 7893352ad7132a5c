set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(CMAKE_CXX_COMPILER riscv64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE riscv64-linux-gnu)
# Debian 12 has the compiler but no riscv64 packages: scripts/need cross
# unpacks Debian 13's musl-dev for it here, and the search for musl looks
# there before the host's own folders.
set(CMAKE_FIND_ROOT_PATH ${CMAKE_CURRENT_LIST_DIR}/../build/foreign/riscv64)
