# The text facility's portable code: validation by the DFA alone, as it runs
# where there is no SSE2. x86-64 builds compile it too, so that it is tested
# there. The definition that selects it is written here only; a target asks
# for it with testkit_text_portable().
include_guard(GLOBAL)

# Compiles testkit/text.cpp, wherever it is among the sources of `target`,
# without its SSE2 code.
function(testkit_text_portable target)
  target_compile_definitions(${target} PRIVATE TESTKIT_TEXT_NO_SSE2)
endfunction()
