# The text facility's portable code: validation by the DFA alone, as it runs
# where there is no SSE2. x86-64 builds compile it too, so that it is tested
# there. The definition that selects it is written here only; a target asks
# for it with testkit_text_portable(). Every target that compiles
# testkit/text/text.cpp takes the platform's files with it, from
# testkit_text_platform_sources().
include_guard(GLOBAL)
include("${CMAKE_CURRENT_LIST_DIR}/testkit_platform.cmake")

# Adds the text facility's platform files to `target`, which compiles
# testkit/text/text.cpp: mapping in the decoder's output buffer at once
# (testkit/text/internal/prefault.hpp) and the search of contains()
# (testkit/text/internal/occurs.hpp).
function(testkit_text_platform_sources target)
  set(dir "${PROJECT_SOURCE_DIR}/testkit/text/internal")
  testkit_platform_sources(${target} LINUX "${dir}/prefault_linux.cpp"
    PORTABLE "${dir}/prefault_portable.cpp" WINDOWS "${dir}/prefault_portable.cpp")
  testkit_platform_sources(${target} POSIX "${dir}/occurs_posix.cpp"
    WINDOWS "${dir}/occurs_windows.cpp")
endfunction()

# Compiles testkit/text/text.cpp, wherever it is among the sources of `target`,
# without its SSE2 code.
function(testkit_text_portable target)
  target_compile_definitions(${target} PRIVATE TESTKIT_TEXT_NO_SSE2)
endfunction()

# Sets `out` to whether the testkit's own text.cpp is the portable code: with
# AUTO_PICK_PORTABLE, which stands for the systems without the Linux paths,
# and where the processor has no SSE2. Its tests then test the portable code
# already.
function(testkit_text_portable_only out)
  if(AUTO_PICK_PORTABLE OR NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
    set(${out} ON PARENT_SCOPE)
  else()
    set(${out} OFF PARENT_SCOPE)
  endif()
endfunction()
