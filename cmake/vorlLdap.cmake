# vorlLdap.cmake - the LDAP client library as imported targets.
#
# The URL layer reads LDAP URLs through the LDAP client library (libldap,
# with liblber beside it), which it loads at the first LDAP call.  This
# file finds both and gives them as the imported targets vorl::ldap and
# vorl::lber (vorl::ldap brings vorl::lber with it), for the library's
# build (its headers and the soname it loads) and for the tests and
# benchmarks that call libldap themselves.  libldap loads libsasl2 itself;
# nothing here links libsasl2.
#
# Results: VORL_LDAP_LIBRARY and VORL_LBER_LIBRARY (cache entries, NOTFOUND
# when missing); the two targets exist only when both were found.

find_library(VORL_LDAP_LIBRARY NAMES ldap)
find_library(VORL_LBER_LIBRARY NAMES lber)
mark_as_advanced(VORL_LDAP_LIBRARY VORL_LBER_LIBRARY)

if(VORL_LDAP_LIBRARY AND VORL_LBER_LIBRARY AND NOT TARGET vorl::ldap)
  add_library(vorl::lber UNKNOWN IMPORTED)
  set_target_properties(vorl::lber PROPERTIES IMPORTED_LOCATION "${VORL_LBER_LIBRARY}")
  add_library(vorl::ldap UNKNOWN IMPORTED)
  set_target_properties(vorl::ldap PROPERTIES IMPORTED_LOCATION "${VORL_LDAP_LIBRARY}"
    INTERFACE_LINK_LIBRARIES vorl::lber)
endif()
