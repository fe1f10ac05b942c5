# `docs`: the API reference of the public headers, made with Doxygen (optional: without Doxygen
# the target is simply missing). Every Doxygen warning is an error, so a contract documented
# with a broken reference or an undocumented public member fails the build of the docs.
find_package(Doxygen QUIET)
if(DOXYGEN_FOUND)
    set(OSTREL_SDK_DOCS_OUTPUT "${PROJECT_BINARY_DIR}/docs")
    # The installed headers: the SDK's, the plug-in kit's, the host library's, the transport's and
    # the conformance checks' (whether or not this build makes the libraries, their headers are
    # documented).
    set(ostrel_sdk_docs_include_dirs "${PROJECT_SOURCE_DIR}/include"
        "${PROJECT_SOURCE_DIR}/plugins/kit/include" "${PROJECT_SOURCE_DIR}/host/include"
        "${PROJECT_SOURCE_DIR}/transport/include" "${PROJECT_SOURCE_DIR}/conformance/include")
    # The getting-started page is the reference's main page, so the reference opens where a
    # newcomer starts; its links to other pages stay plain relative links.
    set(OSTREL_SDK_DOCS_MAINPAGE "${PROJECT_SOURCE_DIR}/docs/getting-started.md")
    set(OSTREL_SDK_DOCS_INPUT " \"${OSTREL_SDK_DOCS_MAINPAGE}\"")
    set(OSTREL_SDK_DOCS_INCLUDE_DIRS "")
    set(OSTREL_SDK_PUBLIC_HEADERS "")
    foreach(folder IN LISTS ostrel_sdk_docs_include_dirs)
        string(APPEND OSTREL_SDK_DOCS_INPUT " \"${folder}/Ostrel\"")
        string(APPEND OSTREL_SDK_DOCS_INCLUDE_DIRS " \"${folder}\"")
        file(GLOB_RECURSE headers CONFIGURE_DEPENDS "${folder}/Ostrel/*.h")
        list(APPEND OSTREL_SDK_PUBLIC_HEADERS ${headers})
    endforeach()
    configure_file("${PROJECT_SOURCE_DIR}/docs/Doxyfile.in" "${OSTREL_SDK_DOCS_OUTPUT}/Doxyfile" @ONLY)
    add_custom_command(
        OUTPUT "${OSTREL_SDK_DOCS_OUTPUT}/html/index.html"
        COMMAND Doxygen::doxygen "${OSTREL_SDK_DOCS_OUTPUT}/Doxyfile"
        DEPENDS "${OSTREL_SDK_DOCS_OUTPUT}/Doxyfile" "${OSTREL_SDK_DOCS_MAINPAGE}"
                ${OSTREL_SDK_PUBLIC_HEADERS}
        WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
        COMMENT "Generating the API reference in ${OSTREL_SDK_DOCS_OUTPUT}/html"
        VERBATIM)
    add_custom_target(docs DEPENDS "${OSTREL_SDK_DOCS_OUTPUT}/html/index.html")
endif()
