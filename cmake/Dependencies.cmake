find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
# Debian's CMake package of the image library names its command-line tools, which live in
# another package, so the pkg-config description is used instead.
pkg_check_modules(OIIO REQUIRED IMPORTED_TARGET OpenImageIO)

add_library(ki_deps INTERFACE)
target_link_libraries(ki_deps INTERFACE PkgConfig::OIIO ZLIB::ZLIB Threads::Threads ${CMAKE_DL_LIBS})

# The library carries tcmalloc as the process allocator, except in the sanitizer builds,
# whose runtimes bring allocators of their own.
set(KI_USE_TCMALLOC OFF)
if(NOT KI_SANITIZE)
  pkg_check_modules(TCMALLOC REQUIRED IMPORTED_TARGET libtcmalloc_minimal)
  find_library(KI_TCMALLOC_LIBRARY NAMES tcmalloc_minimal HINTS ${TCMALLOC_LIBRARY_DIRS} REQUIRED)
  set(KI_USE_TCMALLOC ON)
  target_compile_definitions(ki_deps INTERFACE KI_HAVE_TCMALLOC=1)
  target_include_directories(ki_deps INTERFACE ${TCMALLOC_INCLUDE_DIRS})
endif()

if(KI_TESTS)
  find_package(GTest REQUIRED)
endif()
if(KI_BENCH AND NOT KI_SANITIZE)
  find_package(benchmark REQUIRED)
endif()
