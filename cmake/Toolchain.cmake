set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_C_STANDARD 99)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

find_program(CCACHE ccache)
if(CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE})
endif()

# Watertight edges, the NaN rules and the self-tests depend on strict IEEE arithmetic.
add_compile_options(-march=x86-64-v2 -ffp-contract=off -fno-fast-math -fno-strict-aliasing
                    -Wall -Wextra -Wno-unused-parameter)
# Clears of a known size (a shading context, a ray, a hit record) as a loop of vector stores:
# on the paths of every sample they are a few hundred bytes, where the string instruction's
# start-up costs more than the stores. Given to the link as well, which generates the code of
# the optimised builds. A GCC option; clang chooses by itself.
set(KI_MEMSET_STRATEGY -mmemset-strategy=vector_loop:2048:noalign,libcall:-1:noalign)
add_compile_options("$<$<COMPILE_LANG_AND_ID:CXX,GNU>:${KI_MEMSET_STRATEGY}>"
                    "$<$<COMPILE_LANG_AND_ID:C,GNU>:${KI_MEMSET_STRATEGY}>")
add_link_options("$<$<LINK_LANG_AND_ID:CXX,GNU>:${KI_MEMSET_STRATEGY}>")
# Source positions in messages and debug information are relative to the checkout, so that a
# built library names no path of the machine that built it.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)
if(KI_WERROR)
  add_compile_options(-Werror)
endif()

if(CMAKE_BUILD_TYPE STREQUAL "Release")
  set(CMAKE_INTERPROCEDURAL_OPTIMIZATION ON)
endif()

# Profile-guided optimisation, in two passes over one build folder (scripts/build.sh --pgo):
# "generate" instruments every object and a training run leaves the counts beside the objects,
# "use" compiles again from them. Functions the training never ran keep the ordinary
# optimisation rather than being optimised for size. The counts are updated atomically, since
# the training renders on many threads. Only the code's layout and inlining follow the profile:
# the arithmetic rules above are the same, so the images are the same bits.
set(KI_PGO "" CACHE STRING "profile-guided optimisation pass: generate, use, or empty for none")
if(KI_PGO STREQUAL "generate")
  add_compile_options(-fprofile-generate -fprofile-update=atomic)
  add_link_options(-fprofile-generate)
elseif(KI_PGO STREQUAL "use")
  # A function changed since the training is compiled without its counts, with a warning.
  add_compile_options(-fprofile-use -fprofile-partial-training -Wno-missing-profile
                      -Wno-error=coverage-mismatch)
  # Inlining by the profile at link time lets GCC's object-size checks reach paths of atomics
  # and strings that they cannot prove dead, and they warn of overflows that cannot happen.
  add_link_options(-fprofile-use -fprofile-partial-training -Wno-stringop-overflow)
elseif(KI_PGO)
  message(FATAL_ERROR "KI_PGO is generate, use or empty, not ${KI_PGO}")
endif()

if(KI_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(KI_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
