/*
 * groups.h - the store's management groups.
 *
 * Every account carries a group of up to 16 characters; a group's record
 * in the group database (database 19: key the domain prefix of init_entry
 * and the group name, value 16 zero bytes and the member list folded to
 * lower case, at most 236 characters) lists the groups it manages, its
 * first character being the delimiter.  A manager manages the accounts
 * whose group lies in the closure of its own group; the root group
 * "world" is never stored and covers every group.  Every call into the
 * group database runs under mailcrib_db_group_mutex.
 */
#ifndef VORL_MAILCRIB_GROUPS_H
#define VORL_MAILCRIB_GROUPS_H

#include "vorl/base.h"
#include "vorl/mailcrib/profile.h"

#define MAILCRIB_GROUPDB_NUMBER 19
#define MAILCRIB_GROUP_VALUE_MAX 236
#define MAILCRIB_GROUP_FIXED 16

/* The closure of groups of one manager. */
struct MAILCRIB_group_data {
    int count;
    int maxcount;                     /* 16 on the inline arrays, then grown by 16 */
    int *lens;
    char (*vals)[MAILCRIB_GROUP_MAX]; /* names, not NUL-ended */
    int lens_fixed[MAILCRIB_GROUP_FIXED];
    char vals_fixed[MAILCRIB_GROUP_FIXED][MAILCRIB_GROUP_MAX];
};

/* The reporter of MAILCRIB_group_enumerate2: 0 goes on, anything else
 * ends the enumeration with that value. */
typedef int32_t (*MAILCRIB_group_report_t)(void *ctx, const char *group, int32_t glen, const char *members,
                                           int32_t mlen);

VORL_BEGIN_DECLS

VORL_API int32_t MAILCRIB_group_add(const char *domain, int32_t dlen, const char *group, int32_t glen,
                                    const char *value, int32_t vlen, int32_t replace);
VORL_API int32_t MAILCRIB_group_delete(const char *domain, int32_t dlen, const char *group, int32_t glen);
/* *gvlen: the capacity of gvalue in, the member list's length out. */
VORL_API int32_t MAILCRIB_group_get(const char *domain, int32_t dlen, const char *group, int32_t glen, char *gvalue,
                                    int32_t *gvlen);
VORL_API int32_t MAILCRIB_group_list(MAILCRIB_list_context **ctx, const char *pattern, int32_t patlen,
                                     const char *domain, int32_t dlen, char *group, int32_t *glen, int32_t maxglen);
VORL_API int32_t MAILCRIB_group_list_abort(MAILCRIB_list_context **ctx);
VORL_API int32_t MAILCRIB_group_init(const char *group, int32_t glen, MAILCRIB_group_data *ginfo);
VORL_API int32_t MAILCRIB_group_enumerate2(const char *domain, int32_t dlen, const char *group, int32_t glen,
                                           int32_t recur, MAILCRIB_group_data *ginfo, void *ctx,
                                           MAILCRIB_group_report_t report);
VORL_API int32_t MAILCRIB_group_enumerate(MAILCRIB_user_context *ctx);
VORL_API int32_t MAILCRIB_group_dispose(MAILCRIB_group_data *ginfo);
VORL_API int32_t MAILCRIB_group_ismember2(const MAILCRIB_group_data *ginfo, const char *group, int32_t glen);
VORL_API int32_t MAILCRIB_group_ismember(MAILCRIB_user_context *mgr_ctx, const char *domain, int32_t dlen,
                                         const char *group, int32_t glen);
VORL_API int32_t MAILCRIB_group_user_ismember(MAILCRIB_user_context *mgr_ctx, const char *domain, int32_t dlen,
                                              const char *user, int32_t ulen);

VORL_END_DECLS

#endif
