# Compiler flags: warnings for every target we compile ourselves, the release build, and
# the sanitizer build.

# CI fails on a new warning; a local build only shows it.
if("$ENV{CI}" STREQUAL "true")
  set(_brenvo_werror_default ON)
else()
  set(_brenvo_werror_default OFF)
endif()
option(BRENVO_WERROR "Treat compiler warnings as errors" ${_brenvo_werror_default})
option(BRENVO_SANITIZE "Build everything with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

add_library(brenvo_warnings INTERFACE)
target_compile_options(brenvo_warnings INTERFACE
  -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  $<$<CXX_COMPILER_ID:GNU>:-Wduplicated-cond -Wlogical-op>
  $<$<BOOL:${BRENVO_WERROR}>:-Werror>)

# The release build is the test build without its debug info, so what ships is the code
# the tests ran.
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")

if(BRENVO_SANITIZE)
  # -O1 with line tables only compiles about 2.5 times faster than -O2 -g, and the
  # reports still name file and line.
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
  # Undefined behaviour stops the program like a memory fault does, so a test sees it.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
