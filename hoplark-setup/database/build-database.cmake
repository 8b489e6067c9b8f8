# Builds the installer database from the text tables beside this script, with
# msitools and gcab, in script mode:
#   cmake -DPAYLOAD=Hoplark.exe -DICON=Hoplark.ico -DVERSION=0.4.3 -DUPGRADE_CODE={...}
#         -DCOMPONENT_CODE={...} -DBUILD_TIME="2025/06/02 12:00:00"
#         -DOUTPUT=Hoplark-0.4.3.msi -P build-database.cmake
# The same inputs give the same bytes: times are fixed and the product and
# package codes are derived from the inputs instead of drawn at random.
cmake_minimum_required(VERSION 3.25)

foreach(v PAYLOAD ICON VERSION UPGRADE_CODE COMPONENT_CODE BUILD_TIME OUTPUT)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "build-database: ${v} is not set")
  endif()
endforeach()
set(here ${CMAKE_CURRENT_LIST_DIR})
set(work ${OUTPUT}.work)

function(run)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${ARGN} WORKING_DIRECTORY ${work}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "build-database: ${command} failed (${rc}):\n${out}")
  endif()
endfunction()

# The file hash row: the MD5 digest as four signed 32-bit numbers, each read
# from four bytes in little-endian order.
file(SIZE ${PAYLOAD} FILE_SIZE)
file(MD5 ${PAYLOAD} md5)
foreach(i 1 2 3 4)
  math(EXPR at "(${i} - 1) * 8")
  set(le "")
  foreach(b 3 2 1 0)
    math(EXPR byte_at "${at} + ${b} * 2")
    string(SUBSTRING ${md5} ${byte_at} 2 byte)
    string(APPEND le ${byte})
  endforeach()
  math(EXPR part "0x${le}")
  if(part GREATER_EQUAL 2147483648)
    math(EXPR part "${part} - 4294967296")
  endif()
  set(HASH_PART${i} ${part})
endforeach()

# The product code follows the version; the package code changes whenever
# anything that goes into the package does.
string(REGEX REPLACE "[{}]" "" namespace ${UPGRADE_CODE})
string(UUID product NAMESPACE ${namespace} NAME "product ${VERSION}" TYPE SHA1 UPPER)
set(PRODUCT_CODE "{${product}}")
file(GLOB tables ${here}/tables/*)
list(SORT tables)
set(inputs "${VERSION} ${COMPONENT_CODE} ${BUILD_TIME}")
foreach(f ${PAYLOAD} ${ICON} ${tables})
  file(SHA256 ${f} h)
  string(APPEND inputs " ${h}")
endforeach()
string(UUID package NAMESPACE ${namespace} NAME "package ${inputs}" TYPE SHA1 UPPER)
set(PACKAGE_CODE "{${package}}")

file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work}/Icon ${work}/cab)
file(COPY_FILE ${ICON} ${work}/Icon/Hoplark.ico)
set(idts)
foreach(f ${tables})
  get_filename_component(name ${f} NAME)
  if(name MATCHES "\\.idt$")
    configure_file(${f} ${work}/${name} @ONLY)
    list(APPEND idts ${name})
  endif()
endforeach()

# The cabinet keeps each file's time: give the program the fixed one.
file(COPY_FILE ${PAYLOAD} ${work}/cab/HoplarkExe)
string(REPLACE "/" "-" touch_time "${BUILD_TIME}")
run(touch -d "${touch_time}" cab/HoplarkExe)
run(gcab --create --zip --nopath Hoplark.cab cab/HoplarkExe)

set(msi ${work}/database.msi)
run(msibuild ${msi} -i ${idts})
# msibuild cannot import an empty table with a stream column.
file(READ ${here}/tables/Binary.sql create_binary)
string(STRIP "${create_binary}" create_binary)
run(msibuild ${msi} -q "${create_binary}")
run(msibuild ${msi} -a Hoplark.cab Hoplark.cab)

file(COPY_FILE ${msi} ${OUTPUT}.new)
file(RENAME ${OUTPUT}.new ${OUTPUT})
file(REMOVE_RECURSE ${work})
