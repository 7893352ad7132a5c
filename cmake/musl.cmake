# Builds one target as a static executable against musl instead of the
# host's C library. The program is started once per request, so process
# start-up is its whole cost, and musl's static start-up is the cheapest
# there is. Only that target changes: the tests still need the host's
# C++ runtime, which musl's headers cannot serve.

# Debian puts musl beside the host's multiarch directories, under the same
# triplet with the libc part renamed: x86_64-linux-gnu -> x86_64-linux-musl.
string(REPLACE "-gnu" "-musl" _musl_arch "${CMAKE_LIBRARY_ARCHITECTURE}")
find_path(MUSL_INCLUDE_DIR stdio.h
  PATHS /usr/include/${_musl_arch} NO_DEFAULT_PATH)
find_file(MUSL_LIBC libc.a
  PATHS /usr/lib/${_musl_arch} NO_DEFAULT_PATH)
if(NOT MUSL_INCLUDE_DIR OR NOT MUSL_LIBC)
  message(FATAL_ERROR
    "musl was not found for ${CMAKE_LIBRARY_ARCHITECTURE} (looked in "
    "/usr/include/${_musl_arch} and /usr/lib/${_musl_arch}). Install the "
    "packages musl-tools and musl-dev, or build with the host's C library: "
    "cmake --preset system")
endif()
get_filename_component(_musl_libdir "${MUSL_LIBC}" DIRECTORY)

function(_en_compiler_file var name)
  execute_process(
    COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${name}
    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(${var} "${path}" PARENT_SCOPE)
endfunction()
_en_compiler_file(_gcc_include include)
_en_compiler_file(_gcc_libgcc libgcc.a)

set(_musl_compile -nostdinc -isystem ${MUSL_INCLUDE_DIR} -isystem ${_gcc_include}
  -fno-exceptions -fno-rtti)

# Static-pie keeps address randomization and full RELRO; older toolchains
# cannot link it, and they get a plain static executable instead.
_en_compiler_file(_gcc_crtbegin_s crtbeginS.o)
_en_compiler_file(_gcc_crtend_s crtendS.o)
set(_musl_pie_start -static-pie -nostdlib
  ${_musl_libdir}/rcrt1.o ${_musl_libdir}/crti.o ${_gcc_crtbegin_s})
set(_musl_pie_end ${MUSL_LIBC} ${_gcc_libgcc} ${_gcc_crtend_s} ${_musl_libdir}/crtn.o)

include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-fPIE")
set(CMAKE_REQUIRED_DEFINITIONS ${_musl_compile})
set(CMAKE_REQUIRED_LINK_OPTIONS ${_musl_pie_start})
set(CMAKE_REQUIRED_LIBRARIES ${_musl_pie_end})
check_cxx_source_compiles("#include <stdio.h>
int main() { return puts(\"\"); }" EN_MUSL_STATIC_PIE)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_DEFINITIONS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
unset(CMAKE_REQUIRED_LIBRARIES)

function(en_use_musl target)
  # SHELL: keeps CMake from folding the two -isystem flags into one.
  target_compile_options(${target} PRIVATE -nostdinc
    "SHELL:-isystem ${MUSL_INCLUDE_DIR}" "SHELL:-isystem ${_gcc_include}"
    -fno-exceptions -fno-rtti)
  if(EN_MUSL_STATIC_PIE)
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_link_options(${target} PRIVATE ${_musl_pie_start}
      -Wl,-z,relro,-z,now -Wl,-z,noexecstack)
    target_link_libraries(${target} PRIVATE ${_musl_pie_end})
  else()
    _en_compiler_file(crtbegin crtbeginT.o)
    _en_compiler_file(crtend crtend.o)
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_link_options(${target} PRIVATE -static -no-pie -nostdlib
      ${_musl_libdir}/crt1.o ${_musl_libdir}/crti.o ${crtbegin}
      -Wl,-z,relro,-z,now -Wl,-z,noexecstack)
    target_link_libraries(${target} PRIVATE
      ${MUSL_LIBC} ${_gcc_libgcc} ${crtend} ${_musl_libdir}/crtn.o)
  endif()
endfunction()
