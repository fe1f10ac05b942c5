# What `cmake --install` puts into the prefix, split into three components that map one to one
# onto the Debian packages (see OstrelPackaging.cmake):
#
#   runtime  libOstrel-SDK.so                                   -> libostrel-sdk1
#   dev      headers, CMake package, pkg-config files, the      -> libostrel-sdk-dev
#            static host, transport and conformance libraries
#   tools    the ostrel host tool and the simulated camera      -> ostrel-tools
#            (and the GStreamer element, when built)
#
# Everything installed is relocatable: the CMake package finds itself relative to its own file,
# the pkg-config files are written with the prefix the install actually runs with, the tool and
# plug-ins find the library through an $ORIGIN-relative run path, and a host finds the plug-ins
# from where the library was loaded (host/CMakeLists.txt). No installed file names the build tree.

include(CMakePackageConfigHelpers)
# The folders, relative to the prefix: OSTREL_SDK_INSTALL_CMAKEDIR, OSTREL_SDK_INSTALL_PLUGINDIR.
include(OstrelLayout)

# --- runtime: the library ------------------------------------------------------------------------
# The soname is the file name itself (no version suffix), so there is no name link: the one file
# libOstrel-SDK.so is both what the loader looks for and what the linker finds with -lOstrel-SDK.
set_target_properties(OstrelSDK PROPERTIES EXPORT_NAME SDK)
install(TARGETS OstrelSDK
    EXPORT OstrelSDKTargets
    LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT runtime
    INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")

# --- dev: headers, CMake package, pkg-config -----------------------------------------------------
# The SDK's headers, and those of the plug-in kit (Ostrel/PluginKit), its header-only target
# Ostrel::PluginKit exported beside Ostrel::SDK, which it links.
set_target_properties(OstrelPluginKit PROPERTIES EXPORT_NAME PluginKit)
install(TARGETS OstrelPluginKit EXPORT OstrelSDKTargets COMPONENT dev)
foreach(ostrel_sdk_headers IN ITEMS include plugins/kit/include)
    install(DIRECTORY "${PROJECT_SOURCE_DIR}/${ostrel_sdk_headers}/Ostrel/"
        DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/Ostrel"
        COMPONENT dev
        FILES_MATCHING PATTERN "*.h")
endforeach()

install(EXPORT OstrelSDKTargets
    NAMESPACE Ostrel::
    FILE OstrelSDKTargets.cmake
    DESTINATION "${OSTREL_SDK_INSTALL_CMAKEDIR}"
    COMPONENT dev)

# --- dev: the host, transport and conformance libraries -------------------------------------------
# Static archives, each with its headers and its own file of imported targets, which the package
# reads only when that component is asked for (find_package(OstrelSDK COMPONENTS Host Transport)),
# so that building a plug-in never needs the transport's dependencies. Their private text helpers
# go along as libOstrelText.a, imported as Ostrel::Text for their link lines only. No ABI promise
# (README): an application is rebuilt with each release.
set(ostrel_sdk_components "")
foreach(component IN ITEMS Host Transport Conformance)
    if(TARGET Ostrel${component})
        list(APPEND ostrel_sdk_components ${component})
    endif()
endforeach()
if(ostrel_sdk_components)
    set_target_properties(OstrelText PROPERTIES EXPORT_NAME Text)
    install(TARGETS OstrelText EXPORT OstrelTextTargets
        ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT dev)
    install(EXPORT OstrelTextTargets
        NAMESPACE Ostrel::
        FILE OstrelTextTargets.cmake
        DESTINATION "${OSTREL_SDK_INSTALL_CMAKEDIR}"
        COMPONENT dev)
endif()
# The transport and the conformance checks link the wire format's check, Ostrel::WireFormat (no
# ZeroMQ in it), installed with its own file of imported targets, which the package reads for
# either.
if("Transport" IN_LIST ostrel_sdk_components OR "Conformance" IN_LIST ostrel_sdk_components)
    set_target_properties(OstrelWireFormat PROPERTIES EXPORT_NAME WireFormat)
    install(TARGETS OstrelWireFormat EXPORT OstrelWireFormatTargets
        ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT dev)
    install(EXPORT OstrelWireFormatTargets
        NAMESPACE Ostrel::
        FILE OstrelWireFormatTargets.cmake
        DESTINATION "${OSTREL_SDK_INSTALL_CMAKEDIR}"
        COMPONENT dev)
endif()
foreach(component IN LISTS ostrel_sdk_components)
    string(TOLOWER "${component}" ostrel_sdk_folder)
    set_target_properties(Ostrel${component} PROPERTIES EXPORT_NAME ${component})
    install(TARGETS Ostrel${component} EXPORT Ostrel${component}Targets
        ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT dev)
    install(DIRECTORY "${PROJECT_SOURCE_DIR}/${ostrel_sdk_folder}/include/Ostrel/"
        DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/Ostrel"
        COMPONENT dev
        FILES_MATCHING PATTERN "*.h")
    install(EXPORT Ostrel${component}Targets
        NAMESPACE Ostrel::
        FILE Ostrel${component}Targets.cmake
        DESTINATION "${OSTREL_SDK_INSTALL_CMAKEDIR}"
        COMPONENT dev)
endforeach()

configure_package_config_file(
    "${CMAKE_CURRENT_LIST_DIR}/OstrelSDKConfig.cmake.in"
    "${PROJECT_BINARY_DIR}/OstrelSDKConfig.cmake"
    INSTALL_DESTINATION "${OSTREL_SDK_INSTALL_CMAKEDIR}"
    PATH_VARS CMAKE_INSTALL_INCLUDEDIR OSTREL_SDK_INSTALL_PLUGINDIR)
# A plug-in built against 1.x loads in every later 1.y: the major version is the v1 namespace.
write_basic_package_version_file(
    "${PROJECT_BINARY_DIR}/OstrelSDKConfigVersion.cmake"
    VERSION "${PROJECT_VERSION}"
    COMPATIBILITY SameMajorVersion)
install(FILES
    "${PROJECT_BINARY_DIR}/OstrelSDKConfig.cmake"
    "${PROJECT_BINARY_DIR}/OstrelSDKConfigVersion.cmake"
    "${CMAKE_CURRENT_LIST_DIR}/OstrelAddPlugin.cmake"
    DESTINATION "${OSTREL_SDK_INSTALL_CMAKEDIR}"
    COMPONENT dev)

# The pkg-config files (ostrel-sdk, and ostrel-host, ostrel-transport and ostrel-conformance with
# their libraries) hold absolute paths, so their prefix is filled in when the install runs: the
# prefix of `cmake --install --prefix ...` or of CPack's staging install is the one that counts,
# not the prefix the build tree was configured with. Everything else is filled in now, and the
# prefix placeholder is carried through to the second pass. file(INSTALL) adds DESTDIR and
# records the files in the install manifest.
foreach(ostrel_sdk_dir IN ITEMS LIBDIR INCLUDEDIR PLUGINDIR)
    if(ostrel_sdk_dir STREQUAL "PLUGINDIR")
        set(ostrel_sdk_value "${OSTREL_SDK_INSTALL_PLUGINDIR}")
    else()
        set(ostrel_sdk_value "${CMAKE_INSTALL_${ostrel_sdk_dir}}")
    endif()
    if(IS_ABSOLUTE "${ostrel_sdk_value}")
        set(OSTREL_SDK_PC_${ostrel_sdk_dir} "${ostrel_sdk_value}")
    else()
        set(OSTREL_SDK_PC_${ostrel_sdk_dir} "\${prefix}/${ostrel_sdk_value}")
    endif()
endforeach()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(OSTREL_SDK_PC_DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
else()
    set(OSTREL_SDK_PC_DESTINATION "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()
set(OSTREL_SDK_PC_PREFIX "@OSTREL_SDK_PC_PREFIX@")
# The dynamic loader's library, which the host links (host/CMakeLists.txt), as linker flags.
list(TRANSFORM CMAKE_DL_LIBS PREPEND "-l" OUTPUT_VARIABLE OSTREL_SDK_PC_DL)
list(JOIN OSTREL_SDK_PC_DL " " OSTREL_SDK_PC_DL)
set(ostrel_sdk_pc_files ostrel-sdk)
foreach(component IN LISTS ostrel_sdk_components)
    string(TOLOWER "ostrel-${component}" ostrel_sdk_pc_file)
    list(APPEND ostrel_sdk_pc_files ${ostrel_sdk_pc_file})
endforeach()
foreach(ostrel_sdk_pc_file IN LISTS ostrel_sdk_pc_files)
    set(ostrel_sdk_pc_stage "${PROJECT_BINARY_DIR}/pkgconfig/${ostrel_sdk_pc_file}.pc")
    configure_file("${CMAKE_CURRENT_LIST_DIR}/${ostrel_sdk_pc_file}.pc.in"
                   "${ostrel_sdk_pc_stage}.stage" @ONLY)
    install(CODE "
        set(OSTREL_SDK_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
        configure_file(\"${ostrel_sdk_pc_stage}.stage\" \"${ostrel_sdk_pc_stage}\" @ONLY)
        file(INSTALL DESTINATION \"${OSTREL_SDK_PC_DESTINATION}\"
             TYPE FILE FILES \"${ostrel_sdk_pc_stage}\")
        "
        COMPONENT dev)
endforeach()

# --- tools: the host tool and the simulated camera -----------------------------------------------
# The tool installs here; the shipped plug-ins carry their own install rule (ostrel_add_plugin's
# INSTALL: component "tools", into OSTREL_SDK_INSTALL_PLUGINDIR, the folder the host's loader
# searches). Both get run paths from the installed file to the installed library, so an install
# into any prefix works without LD_LIBRARY_PATH ($ORIGIN is the folder of the file being loaded).
#
# Run paths in the build tree: CMake's usual way, a build-tree run path rewritten in place at
# install time, pads the build-tree run path with ":" to make room for the rewrite, and the
# dynamic loader reads each empty entry as the current folder: a build-tree ostrel run in a
# folder holding a planted libOstrel-SDK.so (or any library it needs) would load it. So these
# targets are linked once with their final list instead (BUILD_WITH_INSTALL_RPATH): the
# absolute folder of the build's library first, then the installed $ORIGIN-relative path. The
# install step sets the installed file's run path to the $ORIGIN-relative path alone; it always
# fits in place, being a part of the list the file was linked with.
file(RELATIVE_PATH OSTREL_SDK_BIN_TO_LIB
    "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
file(RELATIVE_PATH OSTREL_SDK_PLUGIN_TO_LIB
    "/prefix/${OSTREL_SDK_INSTALL_PLUGINDIR}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
get_target_property(ostrel_sdk_build_library_dir OstrelSDK LIBRARY_OUTPUT_DIRECTORY)
if(NOT ostrel_sdk_build_library_dir)
    get_target_property(ostrel_sdk_build_library_dir OstrelSDK BINARY_DIR)
endif()

# ostrel_sdk_installed_run_path(<target> <install folder> <path from there to the library>)
# Gives <target>, installed into <install folder> (relative to the prefix, or absolute), the run
# paths described above. Call it after the target's install(TARGETS) rule.
function(ostrel_sdk_installed_run_path target destination to_library)
    set(installed "\$ORIGIN/${to_library}")
    set_target_properties(${target} PROPERTIES
        BUILD_WITH_INSTALL_RPATH ON
        INSTALL_RPATH "${ostrel_sdk_build_library_dir};${installed}")
    if(IS_ABSOLUTE "${destination}")
        set(folder "\$ENV{DESTDIR}${destination}")
    else()
        set(folder "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}")
    endif()
    install(CODE "file(RPATH_SET FILE \"${folder}/$<TARGET_FILE_NAME:${target}>\"
                                NEW_RPATH \"${installed}\")"
            COMPONENT tools)
endfunction()

if(TARGET ostrel)
    install(TARGETS ostrel RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT tools)
    ostrel_sdk_installed_run_path(ostrel "${CMAKE_INSTALL_BINDIR}" "${OSTREL_SDK_BIN_TO_LIB}")
endif()
if(TARGET ostrel-plugin-host)
    # The helper that runs a plug-in in its own process, at <library folder>/ostrel/, where the
    # host library looks for it.
    get_filename_component(ostrel_sdk_helper_folder
        "${CMAKE_INSTALL_LIBDIR}/${OSTREL_SDK_LIBRARY_TO_HELPER}" DIRECTORY)
    file(RELATIVE_PATH ostrel_sdk_helper_to_lib
        "/prefix/${ostrel_sdk_helper_folder}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
    install(TARGETS ostrel-plugin-host RUNTIME DESTINATION "${ostrel_sdk_helper_folder}"
            COMPONENT tools)
    ostrel_sdk_installed_run_path(ostrel-plugin-host "${ostrel_sdk_helper_folder}"
                                  "${ostrel_sdk_helper_to_lib}")
endif()
# The camera plug-ins shipped with the SDK, each built when its folder and dependencies are there.
foreach(ostrel_sdk_plugin IN ITEMS ostrel-simcam ostrel-gst ostrel-genicam ostrel-replay)
    if(TARGET ${ostrel_sdk_plugin})
        ostrel_sdk_installed_run_path(${ostrel_sdk_plugin} "${OSTREL_SDK_INSTALL_PLUGINDIR}"
                                      "${OSTREL_SDK_PLUGIN_TO_LIB}")
    endif()
endforeach()
if(TARGET ostrelsrc)
    file(RELATIVE_PATH ostrel_sdk_gst_to_lib
        "/prefix/${OSTREL_SDK_INSTALL_GSTPLUGINDIR}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
    ostrel_sdk_installed_run_path(ostrelsrc "${OSTREL_SDK_INSTALL_GSTPLUGINDIR}"
                                  "${ostrel_sdk_gst_to_lib}")
endif()
