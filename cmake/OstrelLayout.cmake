# Where the SDK's files go, relative to the install prefix and to each other. Included by every
# CMakeLists.txt that needs one of these folders.
#
# The plug-in folder lies below the library folder, in the install and in the build tree alike
# (host/CMakeLists.txt links it there), so a host finds the plug-ins that belong to the
# libOstrel-SDK.so it has loaded, wherever that library's prefix was installed or moved to.
set(OSTREL_SDK_LIBRARY_TO_PLUGINS "ostrel/plugins")
# The helper program that runs a plug-in in its own process lies beside the plug-in folder.
set(OSTREL_SDK_LIBRARY_TO_HELPER "ostrel/ostrel-plugin-host")
set(OSTREL_SDK_INSTALL_PLUGINDIR "${CMAKE_INSTALL_LIBDIR}/${OSTREL_SDK_LIBRARY_TO_PLUGINS}")
# The GStreamer elements go where GStreamer looks for plug-ins in the prefix.
set(OSTREL_SDK_INSTALL_GSTPLUGINDIR "${CMAKE_INSTALL_LIBDIR}/gstreamer-1.0")
set(OSTREL_SDK_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/OstrelSDK")
