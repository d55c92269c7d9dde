# vorlInstall.cmake - what `cmake --install` puts under the prefix.
#
# The shared library with its soname and version links, the static
# library, the public headers of include/vorl/ with the generated
# build_config.h, a pkg-config file (vorl.pc) and a CMake package
# (find_package(vorl) giving vorl::vorl and vorl::vorl_static).  Nothing is
# installed unless asked: the build and the tests never run these rules on
# the machine; the install test runs them into a scratch prefix.
#
# Components: vorl_runtime (the versioned shared object) and
# vorl_development (everything a program needs to build against it).

include(CMakePackageConfigHelpers)

set(VORL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vorl)

install(TARGETS vorl vorl_static EXPORT vorlTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT vorl_runtime NAMELINK_COMPONENT vorl_development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT vorl_development)

install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/vorl DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT vorl_development FILES_MATCHING PATTERN "*.h" PATTERN "*.def")
install(FILES ${CMAKE_BINARY_DIR}/generated/vorl/build_config.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vorl COMPONENT vorl_development)
# The version script a program linking the static library is linked with.
install(FILES ${CMAKE_SOURCE_DIR}/src/vorl_program.map DESTINATION ${CMAKE_INSTALL_DATADIR}/vorl
  COMPONENT vorl_development)

# The CMake package: relocatable, it finds its prefix from where it lies.
install(EXPORT vorlTargets NAMESPACE vorl:: DESTINATION ${VORL_CMAKE_DIR}
  COMPONENT vorl_development)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/vorlConfig.cmake.in
  ${CMAKE_BINARY_DIR}/cmake/vorlConfig.cmake INSTALL_DESTINATION ${VORL_CMAKE_DIR})
# Compatibility follows the soname: another major version is another soname.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/vorlConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/cmake/vorlConfig.cmake
  ${CMAKE_BINARY_DIR}/cmake/vorlConfigVersion.cmake
  DESTINATION ${VORL_CMAKE_DIR} COMPONENT vorl_development)

# The pkg-config file.  A static link needs what the library links
# (VORL_LINK_LIBS): zlib and OpenSSL through their own pkg-config files;
# libcrypt and the dynamic loader (which loads libldap at the first LDAP
# call, so libldap is not on the link line); the thread flag; and the C++
# runtime, which the C compiler's driver does not add; and the version
# script that keeps a system SASL library's callers on that library.
set(VORL_PC_REQUIRES_PRIVATE "zlib openssl")
set(VORL_PC_LIBS_PRIVATE "-Wl,--version-script=\${datadir}/vorl/vorl_program.map" -lcrypt ${CMAKE_THREAD_LIBS_INIT})
foreach(lib IN LISTS CMAKE_DL_LIBS)
  list(APPEND VORL_PC_LIBS_PRIVATE -l${lib})
endforeach()
foreach(lib IN LISTS CMAKE_CXX_IMPLICIT_LINK_LIBRARIES)
  if(NOT lib IN_LIST CMAKE_C_IMPLICIT_LINK_LIBRARIES AND NOT "-l${lib}" IN_LIST VORL_PC_LIBS_PRIVATE)
    list(APPEND VORL_PC_LIBS_PRIVATE -l${lib})
  endif()
endforeach()
list(JOIN VORL_PC_LIBS_PRIVATE " " VORL_PC_LIBS_PRIVATE)
foreach(dir LIBDIR INCLUDEDIR DATADIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(VORL_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(VORL_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
# The prefix is the one given at install time (cmake --install --prefix),
# so it is filled in then; every other field now.
set(VORL_PC_PREFIX "@VORL_PC_PREFIX@")
configure_file(${CMAKE_SOURCE_DIR}/cmake/vorl.pc.in ${CMAKE_BINARY_DIR}/cmake/vorl.pc.in @ONLY)
install(CODE "set(vorl_pc_template \"${CMAKE_BINARY_DIR}/cmake/vorl.pc.in\")
set(vorl_pc_libdir \"${CMAKE_INSTALL_LIBDIR}\")" COMPONENT vorl_development)
install(CODE [[
  set(VORL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  if(IS_ABSOLUTE "${vorl_pc_libdir}")
    set(vorl_pc "${vorl_pc_libdir}/pkgconfig/vorl.pc")
  else()
    set(vorl_pc "${CMAKE_INSTALL_PREFIX}/${vorl_pc_libdir}/pkgconfig/vorl.pc")
  endif()
  message(STATUS "Installing: $ENV{DESTDIR}${vorl_pc}")
  configure_file("${vorl_pc_template}" "$ENV{DESTDIR}${vorl_pc}" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${vorl_pc}")
]] COMPONENT vorl_development)
