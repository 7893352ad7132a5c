set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
# Debian's multiarch triplet for i386 names the architecture, not the CPU.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
