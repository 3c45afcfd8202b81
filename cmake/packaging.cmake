# What a user can take without building: cpack, from a build folder, makes
# the 32-bit Windows program with a text on its use as a zip (the win32
# preset), and the Linux program as a Debian package (the linux preset).
# tools/package.sh makes both. Packages land in BUILD/packages/; PACKAGE_FILE
# names this build's.

# How a controlling process uses the relay: the README's section, as a text
# beside the Windows program, with Windows line ends.
file(READ ${PROJECT_SOURCE_DIR}/README.md readme)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/README.md)
string(FIND "${readme}" "## Using it from a controlling process" usage_start)
string(SUBSTRING "${readme}" ${usage_start} -1 usage)
string(FIND "${usage}" "\n## " usage_end)
string(SUBSTRING "${usage}" 0 ${usage_end} usage)
string(REPLACE "\n" "\r\n" usage "ffrelay ${PROJECT_VERSION}\n\n${usage}\n")
set(USAGE_TEXT ${CMAKE_BINARY_DIR}/generated/ffrelay.txt)
file(WRITE ${USAGE_TEXT} "${usage}")

if(WIN32)
    install(TARGETS ffrelay RUNTIME DESTINATION .)
    install(FILES ${USAGE_TEXT} DESTINATION .)
else()
    install(TARGETS ffrelay RUNTIME DESTINATION bin)
endif()

set(CPACK_PACKAGE_NAME ffrelay)
set(CPACK_PACKAGE_VENDOR "The ffrelay project")
set(CPACK_PACKAGE_CONTACT "The ffrelay project <packages@ffrelay.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
if(WIN32)
    set(CPACK_GENERATOR ZIP)
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
        set(CPACK_PACKAGE_FILE_NAME ffrelay-${PROJECT_VERSION}-win32)
    else()
        set(CPACK_PACKAGE_FILE_NAME ffrelay-${PROJECT_VERSION}-win64)
    endif()
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
    set(PACKAGE_FILE ${CPACK_OUTPUT_FILE_PREFIX}/${CPACK_PACKAGE_FILE_NAME}.zip)
else()
    set(CPACK_GENERATOR DEB)
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(PACKAGE_FILE
        ${CPACK_OUTPUT_FILE_PREFIX}/ffrelay_${PROJECT_VERSION}_${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}.deb)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS ffmpeg)
    set(CPACK_DEBIAN_PACKAGE_SECTION video)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    # The summary above is the first line; this is the rest.
    set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
        "A controlling process starts ffrelay with ffmpeg's arguments and writes raw
frames to it. ffrelay runs ffmpeg as its child, forwards each chunk written
in one call to ffmpeg's input and acknowledges it with an exclamation mark
on its standard output, copies ffmpeg's messages to its standard error and
ends with ffmpeg's exit code.")
endif()
include(CPack)
