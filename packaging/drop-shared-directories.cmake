# Run by cpack after it has written the .deb (CPACK_POST_BUILD_SCRIPTS).
#
# cpack's data archive lists every parent directory of the package's files,
# so dpkg would count /opt and /etc/opt among this package's own paths and
# remove them with it whenever nothing else is left inside. The base system
# makes both (base-files), so the archive does without them: this unpacks it,
# packs it again without those two entries, in the same order and with the
# same owners, modes and times, and puts it back into the .deb.

set(shared_directories "./opt/" "./etc/opt/" "./var/opt/")

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status ERROR_VARIABLE error)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "${ARGN}: ${status} ${error}")
    endif()
endfunction()

foreach(deb IN LISTS CPACK_PACKAGE_FILES)
    if(NOT deb MATCHES "\\.deb$")
        continue()
    endif()
    get_filename_component(name "${deb}" NAME)
    set(work "${CPACK_TOPLEVEL_DIRECTORY}/drop-shared-directories/${name}")
    file(REMOVE_RECURSE "${work}")
    file(MAKE_DIRECTORY "${work}/root")

    run(ar x "${deb}" data.tar.gz WORKING_DIRECTORY "${work}")
    execute_process(COMMAND tar -tzf data.tar.gz WORKING_DIRECTORY "${work}"
                    OUTPUT_VARIABLE listing RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "tar -tzf ${deb}: ${status}")
    endif()
    string(REGEX REPLACE "\n$" "" listing "${listing}")
    string(REPLACE "\n" ";" entries "${listing}")
    list(REMOVE_ITEM entries ${shared_directories})
    list(JOIN entries "\n" kept)
    file(WRITE "${work}/entries" "${kept}\n")

    run(tar -xpzf data.tar.gz -C root WORKING_DIRECTORY "${work}")
    run(tar --create --format=gnu --no-recursion --owner=root:0 --group=root:0
            -f data.tar -C root -T entries
        WORKING_DIRECTORY "${work}")
    file(REMOVE "${work}/data.tar.gz")
    run(gzip -9n data.tar WORKING_DIRECTORY "${work}")
    # Replaces the member in place: debian-binary, control, data stay in order.
    run(ar r "${deb}" data.tar.gz WORKING_DIRECTORY "${work}")
    file(REMOVE_RECURSE "${work}")
endforeach()
