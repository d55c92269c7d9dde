/*
 * sasl_test_layout.h - the fields of the records a password source
 * compiles against (saslplug.h), in their order, as lists for a macro X
 * (record, field).  The source built apart from the library
 * (sasl_test_source.c) lays them out with the C compiler and hands out
 * each field's offset, size and alignment; the ABI test lays them out with
 * the C++ compiler and compares, and checks that each field directly
 * follows the one before it.
 */
#ifndef VORL_TESTS_PLUGINS_SASL_TEST_LAYOUT_H
#define VORL_TESTS_PLUGINS_SASL_TEST_LAYOUT_H

#define SASL_TEST_UTILS_FIELDS(X)                                                                          \
    X(sasl_utils_t, version) X(sasl_utils_t, conn) X(sasl_utils_t, rpool) X(sasl_utils_t, getopt_context)  \
    X(sasl_utils_t, getopt) X(sasl_utils_t, malloc) X(sasl_utils_t, calloc) X(sasl_utils_t, realloc)       \
    X(sasl_utils_t, free) X(sasl_utils_t, mutex_alloc) X(sasl_utils_t, mutex_lock)                         \
    X(sasl_utils_t, mutex_unlock) X(sasl_utils_t, mutex_free) X(sasl_utils_t, MD5Init)                     \
    X(sasl_utils_t, MD5Update) X(sasl_utils_t, MD5Final) X(sasl_utils_t, hmac_md5)                         \
    X(sasl_utils_t, hmac_md5_init) X(sasl_utils_t, hmac_md5_final) X(sasl_utils_t, hmac_md5_precalc)       \
    X(sasl_utils_t, hmac_md5_import) X(sasl_utils_t, mkchal) X(sasl_utils_t, utf8verify)                   \
    X(sasl_utils_t, rand) X(sasl_utils_t, churn) X(sasl_utils_t, checkpass) X(sasl_utils_t, decode64)      \
    X(sasl_utils_t, encode64) X(sasl_utils_t, erasepass) X(sasl_utils_t, getprop) X(sasl_utils_t, setprop) \
    X(sasl_utils_t, getcallback) X(sasl_utils_t, log) X(sasl_utils_t, seterror) X(sasl_utils_t, connalloc) \
    X(sasl_utils_t, spare_fptr1) X(sasl_utils_t, spare_fptr2) X(sasl_utils_t, spare_fptr3)                 \
    X(sasl_utils_t, spare_fptr4)

#define SASL_TEST_SERVER_PARAMS_FIELDS(X)                                                                  \
    X(sasl_server_params_t, service) X(sasl_server_params_t, appname) X(sasl_server_params_t, serverFQDN)  \
    X(sasl_server_params_t, user_realm) X(sasl_server_params_t, iplocalport)                               \
    X(sasl_server_params_t, ipremoteport) X(sasl_server_params_t, servicelen)                              \
    X(sasl_server_params_t, applen) X(sasl_server_params_t, slen) X(sasl_server_params_t, urlen)           \
    X(sasl_server_params_t, iploclen) X(sasl_server_params_t, ipremlen) X(sasl_server_params_t, log_level) \
    X(sasl_server_params_t, utils) X(sasl_server_params_t, callbacks) X(sasl_server_params_t, props)       \
    X(sasl_server_params_t, external_ssf) X(sasl_server_params_t, transition)                              \
    X(sasl_server_params_t, canon_user) X(sasl_server_params_t, proplist)                                  \
    X(sasl_server_params_t, spare_ptr1) X(sasl_server_params_t, spare_ptr2)                                \
    X(sasl_server_params_t, spare_ptr3) X(sasl_server_params_t, spare_ptr4)                                \
    X(sasl_server_params_t, spare_fptr1) X(sasl_server_params_t, spare_fptr2)                              \
    X(sasl_server_params_t, spare_int1) X(sasl_server_params_t, spare_int2)                                \
    X(sasl_server_params_t, spare_int3) X(sasl_server_params_t, spare_int4)                                \
    X(sasl_server_params_t, param_version)

#define SASL_TEST_SERVER_PLUG_FIELDS(X)                                                                    \
    X(sasl_server_plug_t, mech_name) X(sasl_server_plug_t, max_ssf) X(sasl_server_plug_t, security_flags)  \
    X(sasl_server_plug_t, features) X(sasl_server_plug_t, glob_context) X(sasl_server_plug_t, mech_new)    \
    X(sasl_server_plug_t, mech_step) X(sasl_server_plug_t, mech_dispose) X(sasl_server_plug_t, mech_free)  \
    X(sasl_server_plug_t, setpass) X(sasl_server_plug_t, user_query) X(sasl_server_plug_t, idle)           \
    X(sasl_server_plug_t, spare_fptr1) X(sasl_server_plug_t, spare_fptr2)

/* One field as a compiler laid it out. */
struct sasl_test_field {
    unsigned long offset, size, align;
};

#endif
