# What a user can take without building: cpack, from a build folder, makes
# the 32-bit Windows program with its texts as a zip (the win32 preset; the
# 64-bit build is for the suite alone and makes no package), and the Linux
# program as a Debian package (the linux preset). tools/package.sh makes
# both. Packages land in BUILD/packages/; PACKAGE_FILE names this build's
# (unset where the build makes none). The texts are in tools/package/.
set(PACKAGE_SOURCE ${PROJECT_SOURCE_DIR}/tools/package)
# cpack installs what is built already, and builds nothing more: a build
# for its packages alone makes the program and its texts, not the suite.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(GENERATED ${CMAKE_BINARY_DIR}/generated)

# A text for Windows users: the version put in, with a rule as long as
# the title under it, Windows line ends.
function(windows_text source target)
    file(READ ${source} text)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
    string(LENGTH "ffrelay ${PROJECT_VERSION}" title_length)
    string(REPEAT "=" ${title_length} rule)
    string(REPLACE "@PROJECT_VERSION@" "${PROJECT_VERSION}" text "${text}")
    string(REPLACE "@TITLE_RULE@" "${rule}" text "${text}")
    string(REPLACE "\n" "\r\n" text "${text}")
    file(WRITE ${GENERATED}/${target} "${text}")
endfunction()

# The changelog for Windows users, as CHANGES.txt: each entry headed by
# the version alone and closed by the day it was made, Windows line ends.
function(windows_changes source target)
    file(READ ${source} text)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
    string(REGEX REPLACE "ffrelay \\(([^)]*)\\) [^\n]*" "ffrelay \\1" text "${text}")
    string(REGEX REPLACE " -- [^\n]*>  [A-Za-z]+, ([0-9]+ [A-Za-z]+ [0-9]+) [^\n]*" "  Released \\1." text "${text}")
    string(REPLACE "\n" "\r\n" text "${text}")
    file(WRITE ${GENERATED}/${target} "${text}")
endfunction()

# Every build has README.txt as the zip holds it: the suite runs its
# controllers, the C one under Wine with the Windows builds and the C#
# and Python ones with the Linux relay.
windows_text(${PACKAGE_SOURCE}/README.txt README.txt)
if(WIN32)
    windows_text(${PROJECT_SOURCE_DIR}/LICENSE LICENSE.txt)
    windows_text(${PACKAGE_SOURCE}/THIRD-PARTY-NOTICES.txt THIRD-PARTY-NOTICES.txt)
    windows_changes(${PACKAGE_SOURCE}/changelog CHANGES.txt)
    # Nothing to make: the texts are made as the build is configured.
    add_custom_target(package_texts)
    if(NOT WINDOWS_BITS EQUAL 32)
        return()
    endif()
    install(TARGETS ffrelay RUNTIME DESTINATION .)
    install(FILES ${GENERATED}/README.txt ${GENERATED}/CHANGES.txt ${GENERATED}/LICENSE.txt
                  ${GENERATED}/THIRD-PARTY-NOTICES.txt
            DESTINATION .)
else()
    # The manual page names the version it describes.
    configure_file(${PACKAGE_SOURCE}/ffrelay.1 ${GENERATED}/ffrelay.1 @ONLY)
    # The manual page and the changelog as Debian ships them: compressed
    # at the highest level, with no name or time stamp inside.
    set(compressed)
    foreach(source ${GENERATED}/ffrelay.1 ${PACKAGE_SOURCE}/changelog ${PROJECT_SOURCE_DIR}/docs/controllers.md)
        get_filename_component(text ${source} NAME)
        add_custom_command(OUTPUT ${GENERATED}/${text}.gz
                           COMMAND sh -c "gzip -9 -n -c \"$1\" >\"$2\"" sh ${source} ${GENERATED}/${text}.gz
                           DEPENDS ${source} VERBATIM)
        list(APPEND compressed ${GENERATED}/${text}.gz)
    endforeach()
    add_custom_target(package_texts ALL DEPENDS ${compressed})

    # The README's controller, taken from it at each configure so that the
    # copy a user runs is always the one the suite runs: the first Python
    # block of its section on controlling processes. Small, so it stays
    # uncompressed and runs as it is.
    set(readme ${PROJECT_SOURCE_DIR}/README.md)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${readme})
    file(READ ${readme} text)
    string(FIND "${text}" "\n## Using it from a controlling process\n" section)
    if(section EQUAL -1)
        message(FATAL_ERROR "README.md has no section on controlling processes")
    endif()
    string(SUBSTRING "${text}" ${section} -1 text)
    set(fence "\n```python\n")
    string(FIND "${text}" "${fence}" start)
    if(start EQUAL -1)
        message(FATAL_ERROR "README.md's section on controlling processes has no Python block")
    endif()
    string(LENGTH "${fence}" fence_length)
    math(EXPR start "${start} + ${fence_length}")
    string(SUBSTRING "${text}" ${start} -1 text)
    string(FIND "${text}" "\n```" end)
    if(end EQUAL -1)
        message(FATAL_ERROR "README.md's controller has no end")
    endif()
    math(EXPR end "${end} + 1")  # the block's last line end
    string(SUBSTRING "${text}" 0 ${end} text)
    file(WRITE ${GENERATED}/examples/controller.py "${text}")

    install(TARGETS ffrelay RUNTIME DESTINATION bin)
    # As Debian's dh_strip leaves a program: besides its symbols (stripped
    # for the package, CPACK_STRIP_FILES), the compilers' version strings
    # in .comment and .note, which nothing reads at run time.
    install(CODE "execute_process(COMMAND ${CMAKE_OBJCOPY} --remove-section=.comment --remove-section=.note
                                          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/ffrelay\"
                                  COMMAND_ERROR_IS_FATAL ANY)")
    install(FILES ${GENERATED}/ffrelay.1.gz DESTINATION share/man/man1)
    install(FILES ${PACKAGE_SOURCE}/copyright ${GENERATED}/changelog.gz ${GENERATED}/controllers.md.gz
            DESTINATION share/doc/ffrelay)
    install(FILES ${GENERATED}/examples/controller.py DESTINATION share/doc/ffrelay/examples)
endif()

set(CPACK_PACKAGE_NAME ffrelay)
set(CPACK_PACKAGE_VENDOR "The ffrelay project")
set(CPACK_PACKAGE_CONTACT "The ffrelay project <packages@ffrelay.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
if(WIN32)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_FILE_NAME ffrelay-${PROJECT_VERSION}-win32)
    # Its files in a folder of the package's name, as a user unzips it.
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
    set(PACKAGE_FILE ${CPACK_OUTPUT_FILE_PREFIX}/${CPACK_PACKAGE_FILE_NAME}.zip)
else()
    set(CPACK_GENERATOR DEB)
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(PACKAGE_FILE
        ${CPACK_OUTPUT_FILE_PREFIX}/ffrelay_${PROJECT_VERSION}_${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}.deb)
    # ffmpeg, and the shared libraries the program is linked with, as
    # dpkg-shlibdeps finds them.
    set(CPACK_DEBIAN_PACKAGE_DEPENDS ffmpeg)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_SECTION video)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    # The summary above is the first line; this is the rest.
    set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
        "A controlling process starts ffrelay with ffmpeg's arguments and writes raw
frames to it. ffrelay runs ffmpeg as its child, forwards each chunk (a raw
picture, as ffmpeg's arguments describe it) to ffmpeg's input and
acknowledges it with an exclamation mark on its standard output, copies
ffmpeg's messages to its standard error and ends with ffmpeg's exit code.")
endif()
include(CPack)
