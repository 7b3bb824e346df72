# The links check (docs_links.cmake) run on a small folder of its own (tests/fixtures/docs_links):
# it must fail, naming exactly the links there that lead nowhere, and none of those that hold
# (each anchor rule of GitHub's, relative paths, titles, images, other sites, reference
# definitions, a link whose text runs over two lines) nor any written inside code.
# Run with cmake -DNUSK_SOURCE_DIR=<repo> -P <this>.
cmake_minimum_required(VERSION 3.25)

set(fixture ${NUSK_SOURCE_DIR}/tests/fixtures/docs_links)
execute_process(COMMAND ${CMAKE_COMMAND} -DNUSK_DOCS_ROOT=${fixture} -P ${CMAKE_CURRENT_LIST_DIR}/docs_links.cmake
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(status EQUAL 0)
  message(FATAL_ERROR "the check passed on links that lead nowhere:\n${out}${err}")
endif()

set(expected
    "README.md: the link to '#twice-3' names no heading of README.md"
    "README.md: the link to 'docs/missing.md' leads to no file"
    "README.md: the link to 'docs/guide.md#not-there' names no heading of docs/guide.md"
    "README.md: the link to 'docs/plain.txt#L1' names a heading of a file that has none"
    "README.md: the link to '#nowhere' names no heading of README.md"
    "README.md: the link to '#fenced-not-a-heading' names no heading of README.md"
    "README.md: the link to 'docs/gone.md' leads to no file"
    "docs/guide.md: the link to '../README.md#gone' names no heading of README.md")

string(REPLACE ";" "," text "${err}")
string(REPLACE "\n" ";" lines "${text}")
set(reported "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]*([^ \t].*: the link to .*)$")
    list(APPEND reported "${CMAKE_MATCH_1}")
  endif()
endforeach()

list(SORT expected)
list(SORT reported)
if(NOT reported STREQUAL expected)
  string(REPLACE ";" "\n  " want "${expected}")
  string(REPLACE ";" "\n  " got "${reported}")
  message(FATAL_ERROR "the check named other links than the broken ones.\nExpected:\n  ${want}\nGot:\n  ${got}\n"
                      "Its output:\n${err}")
endif()
