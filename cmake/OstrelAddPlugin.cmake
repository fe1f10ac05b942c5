# ostrel_add_plugin(<name> [TARGET <target>] [OUTPUT_DIRECTORY <folder>] [ALLOW_UNDEFINED]
#                   [VERSION <version>] [WARNINGS] [INSTALL] [SOURCES] <source>...)
#
# Builds the camera plug-in <name> from the given sources: a module library whose file is
# libostrel-<name>.so, the file a host looks for when asked for the plug-in "<name>". It links
# Ostrel::SDK and Ostrel::PluginKit (the header-only parameter table, <Ostrel/PluginKit/*.h>),
# hides every symbol but the entry function that OSTREL_SDK_PLUGIN exports, and is linked with
# --no-undefined, so that a missing symbol fails the link instead of the host's dlopen. Sanitized
# builds (-fsanitize in the compile or link flags) skip --no-undefined: clang keeps the sanitizer
# runtime in the executable, so a sanitized plug-in resolves those symbols only when it is loaded.
#
#   TARGET            the CMake target, "ostrel-<name>" when not given; add sources, libraries
#                     and options to it as to any target
#   OUTPUT_DIRECTORY  the folder the file is written to in the build tree
#   ALLOW_UNDEFINED   no --no-undefined, for a plug-in that takes symbols from its host program
#   VERSION           the compile definition OSTREL_PLUGIN_VERSION="<version>", for the plug-in's
#                     OSTREL_SDK_PLUGIN and Camera::setVersion
#   WARNINGS          the SDK's own warning set (ostrel_sdk_warnings); only in the SDK's source
#                     tree, which defines it (elsewhere a fatal error says so)
#   INSTALL           an install rule (component "tools") into the plug-in folder: the SDK's
#                     OSTREL_SDK_INSTALL_PLUGINDIR in its own tree, else OstrelSDK_PLUGIN_DIR, the
#                     folder of the installed SDK whose hosts look there
#
# The same helper serves the SDK's own tree and plug-ins built against the installed SDK
# (find_package(OstrelSDK) provides it).
include_guard(GLOBAL)

function(ostrel_add_plugin name)
    cmake_parse_arguments(PARSE_ARGV 1 plugin "ALLOW_UNDEFINED;WARNINGS;INSTALL"
                          "TARGET;OUTPUT_DIRECTORY;VERSION" "SOURCES")
    set(sources ${plugin_SOURCES} ${plugin_UNPARSED_ARGUMENTS})
    # A host takes a name with "/" or ending in ".so" for a path, so such a plug-in has no name.
    if(name STREQUAL "" OR name MATCHES "/" OR name MATCHES "\\.so$")
        message(FATAL_ERROR "ostrel_add_plugin: '${name}' cannot be a plug-in name "
                            "(it must not be empty, contain '/' or end in '.so')")
    endif()
    if(NOT sources)
        message(FATAL_ERROR "ostrel_add_plugin(${name}): no source files given")
    endif()
    set(target "ostrel-${name}")
    if(plugin_TARGET)
        set(target "${plugin_TARGET}")
    endif()

    add_library(${target} MODULE ${sources})
    target_link_libraries(${target} PRIVATE Ostrel::SDK Ostrel::PluginKit)
    set_target_properties(${target} PROPERTIES
        PREFIX "lib"
        OUTPUT_NAME "ostrel-${name}"
        SUFFIX ".so"
        C_VISIBILITY_PRESET hidden
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON)
    if(plugin_OUTPUT_DIRECTORY)
        set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY
                                                   "${plugin_OUTPUT_DIRECTORY}")
    endif()

    string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
    get_directory_property(compile_options COMPILE_OPTIONS)
    get_directory_property(link_options LINK_OPTIONS)
    set(flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${config}} ${CMAKE_MODULE_LINKER_FLAGS}"
              "${CMAKE_MODULE_LINKER_FLAGS_${config}}" ${compile_options} ${link_options})
    if(NOT plugin_ALLOW_UNDEFINED AND NOT flags MATCHES "-fsanitize=")
        target_link_options(${target} PRIVATE "LINKER:--no-undefined")
    endif()
    if(DEFINED plugin_VERSION)
        target_compile_definitions(${target} PRIVATE OSTREL_PLUGIN_VERSION="${plugin_VERSION}")
    endif()
    if(plugin_WARNINGS)
        if(NOT COMMAND ostrel_sdk_warnings)
            message(FATAL_ERROR "ostrel_add_plugin(${name}): WARNINGS needs ostrel_sdk_warnings, "
                                "which only the SDK's source tree defines; set the options "
                                "of the target ${target} instead")
        endif()
        ostrel_sdk_warnings(${target})
    endif()
    if(plugin_INSTALL)
        if(DEFINED OSTREL_SDK_INSTALL_PLUGINDIR)
            set(folder "${OSTREL_SDK_INSTALL_PLUGINDIR}")
        elseif(DEFINED OstrelSDK_PLUGIN_DIR)
            set(folder "${OstrelSDK_PLUGIN_DIR}")
        else()
            message(FATAL_ERROR "ostrel_add_plugin(${name}): INSTALL knows no plug-in folder "
                                "(neither OSTREL_SDK_INSTALL_PLUGINDIR nor OstrelSDK_PLUGIN_DIR)")
        endif()
        install(TARGETS ${target} LIBRARY DESTINATION "${folder}" COMPONENT tools)
    endif()
endfunction()

