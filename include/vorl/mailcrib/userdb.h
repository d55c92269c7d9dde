/*
 * userdb.h - what the store knows of accounts without a session: the
 * user-database record of each account (written, read with repair,
 * copied, deleted), the existence test, the per-type account counters,
 * sorted listings of accounts and groups, billing, single-field access to
 * the quota fields, the read-only queries on an open session, and the
 * wildcard matcher of name patterns.  Every access to the user database
 * (18) and the counters runs under mailcrib_db_user_mutex.
 */
#ifndef VORL_MAILCRIB_USERDB_H
#define VORL_MAILCRIB_USERDB_H

#include "vorl/base.h"
#include "vorl/mailcrib/profile.h"

VORL_BEGIN_DECLS

/* ---- user-database records ---- */
VORL_API int32_t put_userdb(const char *domain, int32_t dlen, const char *user, int32_t ulen,
                            const MAILCRIB_userdb_data *record);
/* The record of head's account (rebuilt from head and written when
 * missing) in record, or in one from the pool when record is null (give
 * it back with release_userdb); null with *err set on failure. */
VORL_API MAILCRIB_userdb_data *get_userdb(const char *domain, int32_t dlen, MAILCRIB_userdb_data *record,
                                          const MAILCRIB_user_data *head, int32_t *err);
VORL_API void release_userdb(MAILCRIB_userdb_data *record);
VORL_API void del_userdb(const char *domain, int32_t dlen, const char *user, int32_t ulen);
VORL_API int32_t copy_userdb(const char *old_domain, int32_t old_dlen, const MAILCRIB_user_data *old_head,
                             const char *new_domain, int32_t new_dlen, const char *new_user, int32_t new_ulen,
                             const char *group, int32_t glen);

/* ---- existence and counters ---- */
/* 90 when the profile exists, 68 when not, or the naming status; fspec
 * and dirlen (either may be null) get the profile's path. */
VORL_API int32_t user_exists(const char *domain, int32_t dlen, const char *user, int32_t ulen, vstring *fspec,
                             int32_t *dirlen);
VORL_API int32_t MAILCRIB_user_exists_d(const char *domain, int32_t dlen, const char *user, int32_t ulen);
VORL_API int32_t MAILCRIB_user_exists(const char *user, int32_t ulen);
/* Moves the counter of store_type (0, 1, 2) by inc under the mutex. */
VORL_API int32_t adjust_user_count(int32_t store_type, int32_t inc);
VORL_API int32_t decrement_user_count(int32_t store_type);
VORL_API int32_t MAILCRIB_user_count(int32_t store_type, int32_t *result);
VORL_API int32_t MAILCRIB_user_get_userdb(MAILCRIB_user_context *ctx);

/* ---- listings ---- */
VORL_API int32_t MAILCRIB_user_list_d(MAILCRIB_list_context **ctx, const char *pattern, int32_t patlen,
                                      const char *domain, int32_t dlen, const char *group, int32_t glen, char *user,
                                      int32_t *ulen, int32_t maxulen);
VORL_API int32_t MAILCRIB_user_list(MAILCRIB_list_context **ctx, const char *pattern, int32_t patlen, char *user,
                                    int32_t *ulen, int32_t maxulen);
VORL_API int32_t MAILCRIB_user_list_inner(MAILCRIB_list_context **ctx, int32_t dbtype, const char *pattern,
                                          int32_t patlen, const char *domain, int32_t dlen, char *user,
                                          int32_t *ulen, int32_t maxulen, MAILCRIB_userdb_data *record,
                                          MAILCRIB_user_context *mgr_ctx, MAILCRIB_group_data *ginfo);
VORL_API int32_t MAILCRIB_user_list_abort(MAILCRIB_list_context **ctx);

/* ---- billing and field access ---- */
VORL_API int32_t MAILCRIB_user_billing_d(const char *domain, int32_t dlen, const char *user, int32_t ulen,
                                         uint32_t last_billing, MAILCRIB_user_data *out);
VORL_API int32_t MAILCRIB_user_billing(const char *user, int32_t ulen, uint32_t last_billing,
                                       MAILCRIB_user_data *out);
VORL_API int32_t MAILCRIB_user_prof_access_begin(MAILCRIB_access_context *actx, const char *domain, int32_t dlen,
                                                 const char *user, int32_t ulen);
VORL_API int32_t MAILCRIB_user_prof_update(MAILCRIB_access_context *actx, int32_t field, int32_t in_value,
                                           int32_t *out_value, int32_t value_type);
VORL_API int32_t MAILCRIB_user_prof_access_end(MAILCRIB_access_context *actx);

/* ---- queries on an open session ---- */
VORL_API int32_t MAILCRIB_user_get_flags(MAILCRIB_user_context *uctx, uint16_t *flags);
VORL_API int32_t MAILCRIB_user_get_quota(MAILCRIB_user_context *uctx, uint32_t *quota, uint32_t *quota_used);
VORL_API int32_t MAILCRIB_user_get_store_type(MAILCRIB_user_context *uctx, uint8_t *store_type);
VORL_API int32_t MAILCRIB_user_is_manager(MAILCRIB_user_context *ctx);
VORL_API int32_t MAILCRIB_user_is_global_manager(MAILCRIB_user_context *uctx);
VORL_API int32_t MAILCRIB_user_get_last_con_dlt(MAILCRIB_user_context *uctx, uint32_t newtime, uint32_t *secs);
VORL_API int32_t MAILCRIB_user_get_message_uidl(MAILCRIB_user_context *uctx, int32_t id, const char **uidl,
                                                int32_t *uidl_len);
VORL_API int32_t MAILCRIB_user_get_message_count(MAILCRIB_user_context *uctx, uint32_t *msgcount);
VORL_API int32_t MAILCRIB_user_get_message_size(MAILCRIB_user_context *uctx, int32_t id, uint32_t *msgsize);
VORL_API int32_t MAILCRIB_user_get_message_fname(MAILCRIB_user_context *uctx, int32_t id, vstring *fname,
                                                 int32_t *dlen);

/* ---- name patterns ---- */
/* 1 when str (slen) matches pat (plen): "*" any run, "?" and "%" one
 * character, anything else itself. */
VORL_API int32_t MAILCRIB_strmatch(const char *pat, int32_t plen, const char *str, int32_t slen);

VORL_END_DECLS

#endif
