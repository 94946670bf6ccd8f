# Build time of the tests, more than half of a clean build: their sources parse the heavy
# third-party headers once per target (a precompiled header) instead of once per source, and
# are compiled without optimisation (what they check is built as shipped; their own code
# mostly waits on it). Only headers that change with the system go into the precompiled
# header: a project header there would recompile every test source on each edit.
# The program's own sources stay without one: with it GCC 12 reports its false
# -Warray-bounds inside the standard library's strings, which CI treats as errors.
option(BRENVO_PCH "Precompile the heavy third-party headers" ON)

set(BRENVO_PCH_COMMON
  <algorithm> <chrono> <filesystem> <functional> <map> <memory> <mutex> <optional> <set>
  <sstream> <string> <string_view> <thread> <unordered_map> <utility> <vector>
  <fmt/format.h> <nlohmann/json.hpp>
  <SQLiteCpp/Database.h> <SQLiteCpp/Statement.h>)

function(brenvo_precompile target)
  if(BRENVO_PCH)
    target_precompile_headers(${target} PRIVATE ${BRENVO_PCH_COMMON} ${ARGN})
  endif()
endfunction()

# ccache caches sources built on a precompiled header only when told that it cannot see
# macros or time stamps through it; the header is passed with -include, as it requires.
if(BRENVO_PCH AND CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_CXX_COMPILER_LAUNCHER /usr/bin/env
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()
