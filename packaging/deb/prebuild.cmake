# Finishes the package's staging tree as debhelper would for a Debian build:
# the executable stripped of its symbols and of the compilers' notes, the
# lintian overrides for what the package does on purpose, and every mode the
# usual one (directories and programs 0755, other files 0644, as dh_fixperms
# sets them), whatever the umask of the build and the modes of the checkout.
set(usr "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
execute_process(COMMAND "${CPACK_MARLOWKEST_STRIP}" --remove-section=.comment
                        --remove-section=.note "${usr}/bin/marlowkest"
                COMMAND_ERROR_IS_FATAL ANY)
# Written directly: DESTDIR, which file(INSTALL) would add, is still set here.
file(MAKE_DIRECTORY "${usr}/share/lintian/overrides")
file(COPY_FILE "${CPACK_MARLOWKEST_SOURCE_DIR}/packaging/deb/lintian-overrides"
     "${usr}/share/lintian/overrides/marlowkest")
execute_process(COMMAND chmod -R u=rwX,go=rX "${CPACK_TEMPORARY_DIRECTORY}"
                COMMAND_ERROR_IS_FATAL ANY)
