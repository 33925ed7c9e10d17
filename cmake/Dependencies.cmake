# Every dependency comes from a Debian package (scripts/install-deps).
find_package(Threads REQUIRED)

# BLAKE3: the official C library, built from the sources Debian ships in librust-blake3-dev.
file(GLOB _blake3_dirs LIST_DIRECTORIES true "/usr/share/cargo/registry/blake3-*/c")
if(NOT _blake3_dirs)
  message(FATAL_ERROR "BLAKE3 C sources not found; run scripts/install-deps (package librust-blake3-dev)")
endif()
list(SORT _blake3_dirs COMPARE NATURAL ORDER DESCENDING)
list(GET _blake3_dirs 0 BLAKE3_C_DIR)
message(STATUS "BLAKE3 C sources: ${BLAKE3_C_DIR}")
add_library(blake3 STATIC
  ${BLAKE3_C_DIR}/blake3.c ${BLAKE3_C_DIR}/blake3_dispatch.c ${BLAKE3_C_DIR}/blake3_portable.c
  ${BLAKE3_C_DIR}/blake3_sse2_x86-64_unix.S ${BLAKE3_C_DIR}/blake3_sse41_x86-64_unix.S
  ${BLAKE3_C_DIR}/blake3_avx2_x86-64_unix.S ${BLAKE3_C_DIR}/blake3_avx512_x86-64_unix.S)
# Only blake3.h is exposed, from a folder of its own, so nothing else under /usr/share leaks in.
set(_blake3_inc ${CMAKE_BINARY_DIR}/include/blake3)
file(MAKE_DIRECTORY ${_blake3_inc})
configure_file(${BLAKE3_C_DIR}/blake3.h ${_blake3_inc}/blake3.h COPYONLY)
target_include_directories(blake3 SYSTEM PUBLIC ${_blake3_inc})
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)

find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(CLI11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)

# Standalone asio, header-only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(asio INTERFACE)
target_include_directories(asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(asio INTERFACE Threads::Threads)

if(BRENLOW_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(BRENLOW_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
