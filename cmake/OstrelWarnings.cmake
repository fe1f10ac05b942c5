# ostrel_sdk_warnings(<target>): the project's warning set, applied to every target we own.
function(ostrel_sdk_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
    if(OSTREL_SDK_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()
