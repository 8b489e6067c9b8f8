# Checks a built installer database against the golden files: every table as
# msiinfo exports it (rows in any order), its streams, the cabinet's one
# compressed file, the icon, and that building again gives the same bytes.
#   cmake <the build's arguments, the icon among them> -DDATABASE=... -DGOLDEN=...
#         -DBUILDER=build-database.cmake -DSCRATCH=dir -P check-database.cmake
cmake_minimum_required(VERSION 3.25)

set(failures 0)
macro(fail text)
  message(SEND_ERROR "${text}")
  math(EXPR failures "${failures} + 1")
endmacro()

# Text as a list of its lines. Characters that CMake lists treat specially
# are written as <semicolon>, <open> and <close>.
function(split_lines out text)
  string(REPLACE "\r" "" text "${text}")
  string(REPLACE ";" "<semicolon>" text "${text}")
  string(REPLACE "[" "<open>" text "${text}")
  string(REPLACE "]" "<close>" text "${text}")
  string(REPLACE "\n" ";" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The lines a tool prints.
function(tool out)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${SCRATCH} RESULT_VARIABLE rc OUTPUT_VARIABLE text
    ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${rc}): ${err}")
  endif()
  split_lines(text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Lines of an exported table or golden file: the three header lines as they
# are, then the rows sorted; blank lines at the end dropped.
function(table_lines out text)
  string(REGEX REPLACE "(;)+$" "" text "${text}")
  list(LENGTH text n)
  if(n GREATER 3)
    list(SUBLIST text 0 3 head)
    list(SUBLIST text 3 -1 rows)
    list(SORT rows)
    set(text ${head} ${rows})
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})

# What the goldens leave open: the payload's size and MD5 digest (as four
# little-endian signed 32-bit numbers), and the two derived codes, which must
# be GUIDs and differ.
file(SIZE ${PAYLOAD} FILE_SIZE)
file(MD5 ${PAYLOAD} md5)
foreach(i 1 2 3 4)
  set(value 0)
  foreach(k 3 2 1 0)
    math(EXPR offset "(${i} - 1) * 8 + ${k} * 2")
    string(SUBSTRING ${md5} ${offset} 2 byte)
    math(EXPR value "${value} * 256 + 0x${byte}")
  endforeach()
  if(value GREATER 2147483647)
    math(EXPR value "${value} - 4294967296")
  endif()
  set(HASH_PART${i} ${value})
endforeach()
set(guid "^{[0-9A-F]+-[0-9A-F]+-[0-9A-F]+-[0-9A-F]+-[0-9A-F]+}$")
tool(property msiinfo export ${DATABASE} Property)
list(FILTER property INCLUDE REGEX "^ProductCode\t")
string(REGEX REPLACE "^ProductCode\t" "" PRODUCT_CODE "${property}")
tool(summary msiinfo export ${DATABASE} _SummaryInformation)
list(FILTER summary INCLUDE REGEX "^9\t")
string(REGEX REPLACE "^9\t" "" PACKAGE_CODE "${summary}")
string(LENGTH "${PRODUCT_CODE}" product_length)
string(LENGTH "${PACKAGE_CODE}" package_length)
if(NOT PRODUCT_CODE MATCHES "${guid}" OR NOT product_length EQUAL 38)
  fail("the product code ${PRODUCT_CODE} is not a GUID")
endif()
if(NOT PACKAGE_CODE MATCHES "${guid}" OR NOT package_length EQUAL 38 OR PACKAGE_CODE STREQUAL PRODUCT_CODE)
  fail("the package code ${PACKAGE_CODE} is not a GUID of its own")
endif()

# Every table, and no other.
tool(tables msiinfo tables ${DATABASE})
list(FILTER tables EXCLUDE REGEX "^$")
file(GLOB goldens RELATIVE ${GOLDEN} ${GOLDEN}/*.idt)
string(REPLACE ".idt" "" expected_tables "${goldens}")
list(SORT tables)
list(SORT expected_tables)
if(NOT tables STREQUAL expected_tables)
  fail("tables: found ${tables}\nexpected ${expected_tables}")
endif()
foreach(table ${expected_tables})
  tool(exported msiinfo export ${DATABASE} ${table})
  file(READ ${GOLDEN}/${table}.idt golden)
  string(CONFIGURE "${golden}" golden @ONLY)
  split_lines(golden "${golden}")
  table_lines(found "${exported}")
  table_lines(wanted "${golden}")
  if(NOT found STREQUAL wanted)
    list(JOIN found "\n" found)
    list(JOIN wanted "\n" wanted)
    fail("table ${table} differs; found:\n${found}\nexpected:\n${wanted}")
  endif()
endforeach()

tool(streams msiinfo streams ${DATABASE})
string(ASCII 5 reserved)  # the summary stream's name begins with it
list(TRANSFORM streams REPLACE "${reserved}" "")
list(FILTER streams EXCLUDE REGEX "^$")
list(SORT streams)
file(STRINGS ${GOLDEN}/streams.txt expected_streams)
if(NOT streams STREQUAL expected_streams)
  fail("streams: found ${streams}, expected ${expected_streams}")
endif()

# The cabinet: one MSZip folder holding the payload under the key HoplarkExe.
execute_process(COMMAND msiinfo extract ${DATABASE} Hoplark.cab OUTPUT_FILE ${SCRATCH}/Hoplark.cab
  RESULT_VARIABLE rc)
file(READ ${SCRATCH}/Hoplark.cab compression OFFSET 42 LIMIT 2 HEX)
if(NOT compression STREQUAL "0100")
  fail("the cabinet's compression is ${compression}, not MSZip (0100)")
endif()
tool(listing gcab --list ${SCRATCH}/Hoplark.cab)
list(FILTER listing EXCLUDE REGEX "^$")
if(NOT listing STREQUAL "HoplarkExe")
  fail("the cabinet holds ${listing}, not HoplarkExe alone")
endif()
tool(ignored gcab --extract --directory ${SCRATCH}/cab ${SCRATCH}/Hoplark.cab)
file(SHA256 ${SCRATCH}/cab/HoplarkExe unpacked)
file(SHA256 ${PAYLOAD} payload)
if(NOT unpacked STREQUAL payload)
  fail("the cabinet's HoplarkExe is not the program")
endif()

# The icon: seven PNG images of 16 to 256 pixels.
execute_process(COMMAND msiinfo extract ${DATABASE} Icon.Hoplark.ico OUTPUT_FILE ${SCRATCH}/Hoplark.ico)
file(SHA256 ${SCRATCH}/Hoplark.ico stored)
file(SHA256 ${ICON} source)
if(NOT stored STREQUAL source)
  fail("the icon stream is not Hoplark.ico")
endif()
file(READ ${ICON} header LIMIT 6 HEX)
set(widths)
foreach(i RANGE 6)
  math(EXPR at "6 + ${i} * 16")
  file(READ ${ICON} width OFFSET ${at} LIMIT 1 HEX)
  list(APPEND widths ${width})
endforeach()
if(NOT header STREQUAL "000001000700" OR NOT widths STREQUAL "10;18;20;30;40;80;00")
  fail("the icon is not seven images of 16 to 256 pixels (${header}, ${widths})")
endif()

# Built again from the same inputs, the database is the same to the byte.
execute_process(COMMAND ${CMAKE_COMMAND} -DPAYLOAD=${PAYLOAD} -DICON=${ICON} -DVERSION=${VERSION} -DUPGRADE_CODE=${UPGRADE_CODE}
  -DCOMPONENT_CODE=${COMPONENT_CODE} "-DBUILD_TIME=${BUILD_TIME}" -DOUTPUT=${SCRATCH}/again.msi -P ${BUILDER}
  RESULT_VARIABLE rc)
file(SHA256 ${DATABASE} first)
file(SHA256 ${SCRATCH}/again.msi second)
if(NOT rc EQUAL 0 OR NOT first STREQUAL second)
  fail("a second build gave different bytes")
endif()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} check(s) failed")
endif()
file(REMOVE_RECURSE ${SCRATCH})
message(STATUS "the database matches its golden tables")
