# Debian packages (scripts/make-packages.sh builds them with dpkg-deb from
# this project's install tree): the service's system files, and the package
# metadata taken from this build's version and target architecture.

option(ZORVIK_PACKAGING
  "Install the system files of the Debian packages (systemd unit, service configuration)"
  OFF)
set(ZORVIK_PACKAGE_REVISION 1 CACHE STRING "Debian revision of the packages")
set(ZORVIK_PACKAGE_MAINTAINER "Zorvik developers <zorvik-dev@example.org>")

# Packages whose data the service loads at run time: no binary links them,
# so dpkg-shlibdeps cannot find them. service/CMakeLists.txt names them
# beside the code that loads them.
get_property(zorvik_service_data GLOBAL PROPERTY ZORVIK_SERVICE_DATA_PACKAGES)
list(REMOVE_DUPLICATES zorvik_service_data)
string(REPLACE ";" ", " ZORVIK_SERVICE_DATA_DEPENDS "${zorvik_service_data}")
if(ZORVIK_SERVICE_DATA_DEPENDS)
  set(ZORVIK_SERVICE_DATA_DEPENDS ", ${ZORVIK_SERVICE_DATA_DEPENDS}")
endif()

# Debian's name of the target architecture (arm64 for aarch64-linux-gnu).
set(ZORVIK_DEB_ARCH "")
find_program(ZORVIK_DPKG_ARCHITECTURE dpkg-architecture)
if(ZORVIK_DPKG_ARCHITECTURE AND CMAKE_LIBRARY_ARCHITECTURE)
  execute_process(
    COMMAND ${ZORVIK_DPKG_ARCHITECTURE} -t${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
    OUTPUT_VARIABLE ZORVIK_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
endif()

# Where systemd looks for units on this distribution (/lib/systemd/system on
# Debian 12).
set(ZORVIK_SYSTEMD_UNIT_DIR /lib/systemd/system)
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_get_variable(zorvik_unit_dir systemd systemdsystemunitdir)
  if(zorvik_unit_dir)
    set(ZORVIK_SYSTEMD_UNIT_DIR ${zorvik_unit_dir})
  endif()
endif()

set(ZORVIK_SERVICE_CONF_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/zorvik-service)
set(ZORVIK_SERVICE_STATE_DIR ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib/zorvik-service)
set(ZORVIK_SERVICE_BIN ${CMAKE_INSTALL_FULL_SBINDIR}/zorvik-service)

# The Python package depends on the Python version its module is built for.
set(ZORVIK_PYTHON_DEPENDS "python3")
if(ZORVIK_PYTHON_VERSION)
  string(REGEX REPLACE "^([0-9]+)\\.([0-9]+)$" "\\2" zorvik_python_minor ${ZORVIK_PYTHON_VERSION})
  math(EXPR zorvik_python_next "${zorvik_python_minor} + 1")
  set(ZORVIK_PYTHON_DEPENDS
    "python3 (>= ${ZORVIK_PYTHON_VERSION}~), python3 (<< 3.${zorvik_python_next})")
endif()

set(zorvik_pkg_dir ${CMAKE_BINARY_DIR}/packaging)
configure_file(packaging/zorvik-service.service.in
  ${zorvik_pkg_dir}/zorvik-service.service @ONLY)
configure_file(packaging/control.in ${zorvik_pkg_dir}/control @ONLY)
configure_file(packaging/package.env.in ${zorvik_pkg_dir}/package.env @ONLY)
foreach(script postinst prerm postrm)
  configure_file(packaging/zorvik-service.${script}.in
    ${zorvik_pkg_dir}/zorvik-service.${script} @ONLY)
endforeach()

if(ZORVIK_PACKAGING)
  # The packaged demo finds the SDK in the system's library folder; the
  # relative RUNPATH of a movable install tree is not wanted there.
  set_target_properties(zorvikDemo PROPERTIES INSTALL_RPATH "")
  if(TARGET convsdk_python)
    set_target_properties(convsdk_python PROPERTIES INSTALL_RPATH "")
  endif()
  install(FILES ${zorvik_pkg_dir}/zorvik-service.service
    DESTINATION ${ZORVIK_SYSTEMD_UNIT_DIR})
  install(FILES packaging/zorvik-service.conf DESTINATION ${ZORVIK_SERVICE_CONF_DIR})
endif()
