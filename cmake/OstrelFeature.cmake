# Features on outside libraries: each is the cache string OSTREL_SDK_BUILD_<NAME>, one of
#   AUTO  built when what it needs is found; otherwise skipped with a status line saying why
#   ON    required: configuring fails naming what is missing and the Debian package to install
#   OFF   not built
# The values of the former boolean options still work: TRUE, YES, Y and 1 mean ON; FALSE, NO, N
# and 0 mean OFF (any case).

# ostrel_feature(<NAME> <DESCRIPTION>)
# Declares OSTREL_SDK_BUILD_<NAME> (AUTO by default) and sets the variable of that name, in the
# caller's scope, to its value as AUTO, ON or OFF; so `if(OSTREL_SDK_BUILD_<NAME>)` is true for AUTO
# and ON. Fails naming the variable and its value when it is none of the above.
function(ostrel_feature name description)
    set(variable OSTREL_SDK_BUILD_${name})
    set(${variable} AUTO CACHE STRING "${description}: AUTO (when found), ON (required) or OFF")
    # A build folder configured when it was a boolean option keeps its value, as a string now.
    set_property(CACHE ${variable} PROPERTY TYPE STRING)
    set_property(CACHE ${variable} PROPERTY STRINGS AUTO ON OFF)
    string(TOUPPER "${${variable}}" value)
    if(value MATCHES "^(ON|TRUE|YES|Y|1)$")
        set(value ON)
    elseif(value MATCHES "^(OFF|FALSE|NO|N|0)$")
        set(value OFF)
    elseif(NOT value STREQUAL "AUTO")
        message(FATAL_ERROR "${variable} is '${${variable}}': use AUTO, ON or OFF")
    endif()
    set(${variable} ${value} PARENT_SCOPE)
endfunction()

# ostrel_feature_missing(<NAME> <WHY> [PACKAGES <debian package>...] [SKIPPED <what is left out>])
# Says that the feature <NAME> cannot be built: <WHY> is a clause such as "Aravis 0.8 is not
# found", PACKAGES the Debian packages that provide what is missing. When the feature is ON, fails
# with both; when AUTO, prints them in a status line and the caller goes on without the feature
# (it returns or skips the part itself).
function(ostrel_feature_missing name why)
    cmake_parse_arguments(F "" "SKIPPED" "PACKAGES" ${ARGN})
    set(variable OSTREL_SDK_BUILD_${name})
    set(install "")
    if(F_PACKAGES)
        list(JOIN F_PACKAGES " " packages)
        set(install " (Debian: apt-get install ${packages})")
    endif()
    if(NOT F_SKIPPED)
        set(F_SKIPPED "it is not built")
    endif()
    if(${variable} STREQUAL "ON")
        message(FATAL_ERROR "${variable} is ON, but ${why}${install}. Configure with "
                            "-D${variable}=AUTO to build without it when it is missing, or OFF.")
    endif()
    message(STATUS "${why}${install}: ${F_SKIPPED} (${variable}=${${variable}})")
endfunction()

# ostrel_feature_needs(<NAME> <OPTION> [SKIPPED <what is left out>])
# The feature <NAME> is built inside the part that the boolean <OPTION> builds: when <OPTION> is
# off and the feature is not, ostrel_feature_missing says so.
function(ostrel_feature_needs name option)
    if(NOT ${option} AND NOT OSTREL_SDK_BUILD_${name} STREQUAL "OFF")
        ostrel_feature_missing(${name} "${option} is OFF" ${ARGN})
    endif()
endfunction()
