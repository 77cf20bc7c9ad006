# qv_blake3: BLAKE3's official C implementation, built from the sources
# Debian's librust-blake3-dev ships (the crate's c/ folder) into a static
# library with its run-time CPU dispatch: portable code, then SSE2, SSE4.1,
# AVX2 and AVX-512 in the x86-64 assembly the dispatcher picks from at run
# time. The sources stay in the package; nothing of them is copied into this
# tree. Other architectures build the portable code alone.
set(QV_BLAKE3_HINTS /usr/share/cargo/registry)
file(GLOB QV_BLAKE3_DIRS LIST_DIRECTORIES true ${QV_BLAKE3_HINTS}/blake3-*/c)
set(QV_BLAKE3_DIR "")
foreach(d ${QV_BLAKE3_DIRS})
  if(EXISTS ${d}/blake3.h AND EXISTS ${d}/blake3_dispatch.c)
    set(QV_BLAKE3_DIR ${d}) # the last one: the highest version
  endif()
endforeach()
set(QV_BLAKE3_DIR ${QV_BLAKE3_DIR} CACHE PATH "BLAKE3's C sources (the blake3 crate's c/ folder)")
if(NOT QV_BLAKE3_DIR OR NOT EXISTS ${QV_BLAKE3_DIR}/blake3.h)
  message(FATAL_ERROR "BLAKE3's C sources not found under ${QV_BLAKE3_HINTS}/blake3-*/c: "
                      "install the Debian package librust-blake3-dev (scripts/setup-deps.sh), "
                      "or set QV_BLAKE3_DIR to the blake3 crate's c/ folder")
endif()
message(STATUS "BLAKE3 C sources: ${QV_BLAKE3_DIR}")

set(QV_BLAKE3_SOURCES ${QV_BLAKE3_DIR}/blake3.c ${QV_BLAKE3_DIR}/blake3_dispatch.c
                      ${QV_BLAKE3_DIR}/blake3_portable.c)
set(QV_BLAKE3_DEFS "")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$" AND UNIX)
  set(QV_BLAKE3_ASM
      ${QV_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S ${QV_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
      ${QV_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S ${QV_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
  # The assembler through the C compiler driver, which preprocesses .S files.
  enable_language(ASM)
  list(APPEND QV_BLAKE3_SOURCES ${QV_BLAKE3_ASM})
else()
  set(QV_BLAKE3_DEFS BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()

add_library(qv_blake3 STATIC ${QV_BLAKE3_SOURCES})
target_include_directories(qv_blake3 SYSTEM PUBLIC ${QV_BLAKE3_DIR})
target_compile_definitions(qv_blake3 PRIVATE ${QV_BLAKE3_DEFS})
# Not our code: its warnings are not ours to fix. Position independent, as
# libvelt64.so links it.
target_compile_options(qv_blake3 PRIVATE -w)
set_target_properties(qv_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON C_STANDARD 99)
