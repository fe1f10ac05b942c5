# Debian packages, one per install component (see OstrelInstall.cmake):
#
#   libostrel-sdk1      runtime  libOstrel-SDK.so
#   libostrel-sdk-dev   dev      headers, CMake package, pkg-config files, the static host and
#                                transport libraries
#   ostrel-tools        tools    the ostrel host tool and the simulated camera plug-in
#
# Build them from a configured build tree with `cpack -G DEB` (scripts/package-test does that and
# installs them). Configure with -DCMAKE_INSTALL_PREFIX=/usr so that the library lands in
# Debian's multiarch folder; the packages install under /usr either way.

set(CPACK_PACKAGE_NAME "ostrel-sdk")
set(CPACK_PACKAGE_VENDOR "Ostrel SDK developers")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
# The licence: Apache-2.0, the text in LICENSE at the top of the source tree.
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_GENERATOR "DEB" CACHE STRING "CPack generators to run")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages" CACHE PATH
    "Where cpack writes the packages")
# Only our own components: third-party projects pulled into the build never end up in a package.
set(CPACK_COMPONENTS_ALL runtime dev tools)
set(CPACK_DEB_COMPONENT_INSTALL ON)
# The first line of each component's description is the package's one-line summary; an empty
# package-wide summary keeps CPack from putting the same line in front of all three.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_COMPONENTS_GROUPING IGNORE)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Ostrel SDK maintainers <maintainers@ostrel.invalid>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies (libc6, libstdc++6, libpng16-16, ...) come from dpkg-shlibdeps. Our own
# library has no shlibs entry (its soname carries no version), so dpkg-shlibdeps is pointed at the
# build tree to resolve it and the dependency on libostrel-sdk1 is written out below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
get_target_property(ostrel_sdk_library_dir OstrelSDK LIBRARY_OUTPUT_DIRECTORY)
if(NOT ostrel_sdk_library_dir)
    get_target_property(ostrel_sdk_library_dir OstrelSDK BINARY_DIR)
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${ostrel_sdk_library_dir}")
set(ostrel_sdk_exact_runtime "libostrel-sdk1 (= ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "libostrel-sdk1")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION "libs")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "Camera plug-in SDK - shared library
libOstrel-SDK.so: the camera base class, multi-part images with their
metadata, configuration records and the plug-in logger that camera plug-ins
and their hosts share.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME "libostrel-sdk-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION "libdevel")
# The transport's headers include cppzmq's, and its static library needs zlib at the
# application's link (OstrelInstall.cmake); the package's CMake and pkg-config files find both.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${ostrel_sdk_exact_runtime}")
if(TARGET OstrelTransport)
    string(APPEND CPACK_DEBIAN_DEV_PACKAGE_DEPENDS ", cppzmq-dev, zlib1g-dev")
endif()
set(CPACK_DEBIAN_DEV_PACKAGE_RECOMMENDS "g++ | c++-compiler, cmake | pkgconf")
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "ostrel-tools")
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_COMPONENT_DEV_DESCRIPTION "Camera plug-in SDK - development files
Headers of Ostrel::SDK, the CMake package (find_package(OstrelSDK) gives the
target Ostrel::SDK and the function ostrel_add_plugin) and the pkg-config file
ostrel-sdk.pc, for building camera plug-ins; and, for host applications, the
static plug-in loader and ZeroMQ image transport with their headers (CMake
components Host and Transport, pkg-config files ostrel-host and
ostrel-transport).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME "ostrel-tools")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${ostrel_sdk_exact_runtime}")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "Camera plug-in SDK - host tool and simulated camera
The ostrel command lists camera plug-ins, shows and changes camera settings and
grabs images to PNG and JSON files; the simulated camera plug-in offers test
cameras; the GStreamer element ostrelsrc brings any camera into a GStreamer
pipeline.")

# The Python package, when python/ is built: the package folder in Debian's dist-packages.
if(TARGET ostrel_python)
    list(APPEND CPACK_COMPONENTS_ALL python)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME "python3-ostrel")
    set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION "python")
    set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
        "${ostrel_sdk_exact_runtime}, ${OSTREL_SDK_PYTHON_DEPENDS}, python3-numpy")
    set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS "ostrel-tools")
    set(CPACK_COMPONENT_PYTHON_DESCRIPTION "Camera plug-in SDK - Python package
The module ostrel loads camera plug-ins, configures cameras with typed values,
grabs images whose parts are NumPy arrays over the image bytes (no copy) and
receives the images of 'ostrel stream' with the same checks as 'ostrel receive'.
Plug-in log lines go to Python's logging.")
endif()

# Each package carries the machine-readable copyright file Debian asks for, in its own doc folder.
configure_file("${CMAKE_CURRENT_LIST_DIR}/packaging/copyright.in"
               "${PROJECT_BINARY_DIR}/packaging/copyright" COPYONLY)
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
    string(TOUPPER "${component}" component_upper)
    install(FILES "${PROJECT_BINARY_DIR}/packaging/copyright"
            DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/${CPACK_DEBIAN_${component_upper}_PACKAGE_NAME}"
            COMPONENT "${component}")
endforeach()

include(CPack)
