# `docs`: the API reference of the public headers, made with Doxygen (optional: without Doxygen
# the target is simply missing). Every Doxygen warning is an error, so a contract documented
# with a broken reference or an undocumented public member fails the build of the docs.
find_package(Doxygen QUIET)
if(DOXYGEN_FOUND)
    set(OSTREL_SDK_DOCS_OUTPUT "${PROJECT_BINARY_DIR}/docs")
    configure_file("${PROJECT_SOURCE_DIR}/docs/Doxyfile.in" "${OSTREL_SDK_DOCS_OUTPUT}/Doxyfile" @ONLY)
    file(GLOB_RECURSE OSTREL_SDK_PUBLIC_HEADERS CONFIGURE_DEPENDS
         "${PROJECT_SOURCE_DIR}/include/Ostrel/*.h")
    add_custom_command(
        OUTPUT "${OSTREL_SDK_DOCS_OUTPUT}/html/index.html"
        COMMAND Doxygen::doxygen "${OSTREL_SDK_DOCS_OUTPUT}/Doxyfile"
        DEPENDS "${OSTREL_SDK_DOCS_OUTPUT}/Doxyfile" ${OSTREL_SDK_PUBLIC_HEADERS}
        WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
        COMMENT "Generating the API reference in ${OSTREL_SDK_DOCS_OUTPUT}/html"
        VERBATIM)
    add_custom_target(docs DEPENDS "${OSTREL_SDK_DOCS_OUTPUT}/html/index.html")
endif()
