# The numeric file version of a build, which Windows' installers and
# file-version checks compare: MAJOR,MINOR,DAY,HALF, where DAY is the
# commit's day counted from 2026-01-01 as day 1 and HALF its time of day
# in two-second steps (both UTC), so that every later commit has a greater
# number, in the order of the text version. A build without a commit id is
# MAJOR,MINOR,0,0, before every build of one.
#
# As a script: cmake -DSOURCE_ID=YYYYMMDDhhmmss.hash -DMAJOR=0 -DMINOR=1 -P
# file_version.cmake prints the version with dots.

# Days since 1970-01-01 of a civil date (Howard Hinnant's algorithm).
function(pelmotrine_days_of_date year month day out)
    if(month LESS_EQUAL 2)
        math(EXPR year "${year} - 1")
    endif()
    math(EXPR era "${year} / 400")
    math(EXPR year_of_era "${year} - ${era} * 400")
    math(EXPR day_of_year "(153 * ((${month} + 9) % 12) + 2) / 5 + ${day} - 1")
    math(EXPR day_of_era "${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + ${day_of_year}")
    math(EXPR days "${era} * 146097 + ${day_of_era} - 719468")
    set(${out} ${days} PARENT_SCOPE)
endfunction()

function(pelmotrine_file_version source_id major minor out)
    set(digits "([0-9][0-9])")
    if(NOT source_id MATCHES "^([0-9][0-9][0-9][0-9])${digits}${digits}${digits}${digits}${digits}\\.")
        set(${out} "${major},${minor},0,0" PARENT_SCOPE)
        return()
    endif()
    # Two digits with a leading zero, read as decimals.
    foreach(field 2 3 4 5 6)
        math(EXPR part_${field} "1${CMAKE_MATCH_${field}} - 100")
    endforeach()
    pelmotrine_days_of_date(${CMAKE_MATCH_1} ${part_2} ${part_3} days)
    pelmotrine_days_of_date(2026 1 1 start)
    math(EXPR day "${days} - ${start} + 1")
    math(EXPR half "(${part_4} * 3600 + ${part_5} * 60 + ${part_6}) / 2")
    if(day LESS 1 OR day GREATER 65535)
        message(FATAL_ERROR "the commit's day ${day} has no numeric file version")
    endif()
    set(${out} "${major},${minor},${day},${half}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    pelmotrine_file_version("${SOURCE_ID}" "${MAJOR}" "${MINOR}" version)
    string(REPLACE "," "." version "${version}")
    message(NOTICE "${version}")
endif()
