# Builds one target as a static executable against musl instead of the
# host's C library. The program is started once per request, so process
# start-up is its whole cost, and musl's static start-up is the cheapest
# there is. Only that target changes: the tests still need the host's
# C++ runtime, which musl's headers cannot serve.

# Debian puts musl beside the host's multiarch directories, under the same
# triplet with the libc part renamed: x86_64-linux-gnu -> x86_64-linux-musl.
# Other distributions keep it in a folder of its own. Without a triplet the
# Debian paths would be /usr/include and /usr/lib, which hold glibc.
set(_musl_include_paths /usr/lib/musl/include)
set(_musl_lib_paths /usr/lib/musl/lib)
if(CMAKE_LIBRARY_ARCHITECTURE)
  string(REPLACE "-gnu" "-musl" _musl_arch "${CMAKE_LIBRARY_ARCHITECTURE}")
  list(PREPEND _musl_include_paths /usr/include/${_musl_arch})
  list(PREPEND _musl_lib_paths /usr/lib/${_musl_arch})
endif()
find_path(MUSL_INCLUDE_DIR stdio.h PATHS ${_musl_include_paths} NO_DEFAULT_PATH
  DOC "The folder of musl's stdio.h")
find_file(MUSL_LIBC libc.a PATHS ${_musl_lib_paths} NO_DEFAULT_PATH
  DOC "musl's libc.a")
set(_musl_hint "Point the build at musl with -DMUSL_INCLUDE_DIR=<the folder of \
its stdio.h> -DMUSL_LIBC=<its libc.a>, install Debian's musl-tools and musl-dev \
(scripts/need build, or scripts/need cross for the other architectures), \
or build with the host's C library: cmake --preset system")
if(NOT MUSL_INCLUDE_DIR OR NOT MUSL_LIBC)
  string(REPLACE ";" " " _looked "${_musl_include_paths};${_musl_lib_paths}")
  # A toolchain file may root the search in a folder of unpacked packages.
  if(CMAKE_FIND_ROOT_PATH)
    string(APPEND _looked ", each under ${CMAKE_FIND_ROOT_PATH} first")
  endif()
  message(FATAL_ERROR "musl was not found (looked in ${_looked}). ${_musl_hint}")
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

# Each flag joined to its folder, since CMake drops a repeated -isystem
# from a line.
set(_musl_compile -nostdinc -isystem${MUSL_INCLUDE_DIR} -isystem${_gcc_include}
  -fno-exceptions -fno-rtti)

# On ARM, libgcc's division by zero handler raises a signal through musl,
# which comes before it on the line, so the two are searched as one group.
set(_musl_libs -Wl,--start-group ${MUSL_LIBC} ${_gcc_libgcc} -Wl,--end-group)

# Static-pie keeps address randomization and full RELRO, though musl's
# static start-up leaves the RELRO pages writable: en makes them read-only
# itself before it serves. Older toolchains cannot link static-pie, and
# they get a plain static executable instead. Some
# compilers (Debian's for armhf) link -static-pie with an interpreter
# unless told not to.
_en_compiler_file(_gcc_crtbegin_s crtbeginS.o)
_en_compiler_file(_gcc_crtend_s crtendS.o)
set(_musl_pie_start -static-pie -nostdlib -Wl,--no-dynamic-linker
  ${_musl_libdir}/rcrt1.o ${_musl_libdir}/crti.o ${_gcc_crtbegin_s})
set(_musl_pie_end ${_musl_libs} ${_gcc_crtend_s} ${_musl_libdir}/crtn.o)
_en_compiler_file(_gcc_crtbegin_t crtbeginT.o)
_en_compiler_file(_gcc_crtend crtend.o)
set(_musl_static_start -static -no-pie -nostdlib
  ${_musl_libdir}/crt1.o ${_musl_libdir}/crti.o ${_gcc_crtbegin_t})
set(_musl_static_end ${_musl_libs} ${_gcc_crtend} ${_musl_libdir}/crtn.o)

# Builds a test program against what was found.
function(_en_musl_try var source)
  try_compile(ok SOURCE_FROM_CONTENT probe.cpp "${source}" NO_CACHE
    COMPILE_DEFINITIONS ${_musl_compile} ${ARGN}
    OUTPUT_VARIABLE log)
  set(${var} ${ok} PARENT_SCOPE)
  set(${var}_LOG "${log}" PARENT_SCOPE)
endfunction()

# A wrong folder would quietly give a static build linked against glibc:
# glibc's headers define __GLIBC__, and its libc.a has
# gnu_get_libc_version, while musl has neither.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
_en_musl_try(_musl_headers "#include <stdio.h>
#ifdef __GLIBC__
#error glibc
#endif")
unset(CMAKE_TRY_COMPILE_TARGET_TYPE)
if(NOT _musl_headers)
  message(FATAL_ERROR "${MUSL_INCLUDE_DIR} does not hold musl's headers: they \
are glibc's, or stdio.h does not compile with them. ${_musl_hint}")
endif()
execute_process(COMMAND ${CMAKE_NM} -g --defined-only ${MUSL_LIBC}
  OUTPUT_VARIABLE _musl_symbols ERROR_QUIET)
if(_musl_symbols MATCHES " gnu_get_libc_version\n")
  message(FATAL_ERROR "${MUSL_LIBC} is glibc's libc.a, not musl's. ${_musl_hint}")
endif()

# A static-pie that still names an interpreter fails to start where none
# is, so it counts only if what was linked has none.
_en_musl_try(_musl_pie "#include <stdio.h>
int main() { return puts(\"\"); }" -fPIE
  LINK_OPTIONS ${_musl_pie_start} LINK_LIBRARIES ${_musl_pie_end}
  COPY_FILE ${CMAKE_CURRENT_BINARY_DIR}/en-static-pie-probe)
set(EN_MUSL_STATIC_PIE OFF)
if(_musl_pie AND CMAKE_READELF)
  execute_process(COMMAND ${CMAKE_READELF} -lW ${CMAKE_CURRENT_BINARY_DIR}/en-static-pie-probe
    OUTPUT_VARIABLE _headers RESULT_VARIABLE _rc)
  if(_rc EQUAL 0 AND NOT _headers MATCHES "\n +INTERP ")
    set(EN_MUSL_STATIC_PIE ON)
  endif()
endif()
message(STATUS "Linking against musl as static-pie: ${EN_MUSL_STATIC_PIE}")

# en_use_musl(TARGET [LATE_LIBRARY]): TARGET built and linked against
# musl. A LATE_LIBRARY, itself built with en_use_musl, is linked after a
# first pass over the C library, so that the C library's code and data
# that the program's own objects use come before the library's, and the
# rest of the C library after it: en's CGI run then touches few pages.
function(en_use_musl target)
  target_compile_options(${target} PRIVATE ${_musl_compile})
  if(EN_MUSL_STATIC_PIE)
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    set(start ${_musl_pie_start})
    set(end ${_musl_pie_end})
  else()
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    set(start ${_musl_static_start})
    set(end ${_musl_static_end})
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "STATIC_LIBRARY")
    return()
  endif()
  if(ARGC GREATER 1)
    # The second pass one item, since CMake keeps only the first of a
    # repeated library.
    list(LENGTH _musl_libs n)
    list(INSERT end ${n} ${ARGV1} "-Wl,--start-group,${MUSL_LIBC},${_gcc_libgcc},--end-group")
  endif()
  target_link_options(${target} PRIVATE ${start} -Wl,-z,relro,-z,now -Wl,-z,noexecstack)
  target_link_libraries(${target} PRIVATE ${end})
endfunction()
