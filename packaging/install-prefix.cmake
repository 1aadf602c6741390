# Included by the install rules. Under an explicit install prefix, the
# installed configuration and unit name the directories of that prefix: the
# paths of the default layout (/opt/VornickServices, /etc/opt/..., /var/opt/...
# and the documentation under /usr/share/doc) gain the prefix in front.
# Only whole paths at the start of a value or after a blank or a parenthesis
# change, so that /var/opt/VornickServices does not become /var<prefix>/opt/...

function(vornick_apply_install_prefix file)
    if(CMAKE_INSTALL_PREFIX STREQUAL "")
        return()
    endif()
    file(READ "${file}" text)
    string(REGEX REPLACE "([=( ])((/var|/etc)?/opt/VornickServices)" "\\1${CMAKE_INSTALL_PREFIX}\\2"
           text "${text}")
    string(REPLACE "file:/usr/share/doc/" "file:${CMAKE_INSTALL_PREFIX}/usr/share/doc/" text
           "${text}")
    file(WRITE "${file}" "${text}")
endfunction()
