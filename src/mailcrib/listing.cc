// listing.cc - expansion of element lists over profiles, a user's
// messages, or no object.
//
// One pass over the whole list is made for every object; the objects of a
// profile listing are fetched one ahead, so that the last one is known.
// Everything an expansion opens (the user listing, sessions, the group
// filter) is released before it returns, whatever the outcome.
//
// Interface (vorl/mailcrib/listing.h): MAILCRIB_format_profile,
// MAILCRIB_format_profiles, MAILCRIB_format_profiles_d,
// MAILCRIB_format_profiles_dd, MAILCRIB_format_profiles_stype,
// MAILCRIB_format_messages, MAILCRIB_format_generic.  Diagnostics: none.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "mailcrib/listing_expand.h"
#include "vorl/mailcrib/groups.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/session.h"
#include "vorl/mailcrib/userdb.h"

namespace {

constexpr int32_t kPatternMax = 252;

// The profiles of a user listing, one ahead of the one shown.
class ProfileSource {
  public:
    ProfileSource(const char *pattern, int32_t patlen, const char *domain, int32_t dlen,
                  MAILCRIB_user_context *mgr, MAILCRIB_group_data *ginfo, int32_t stype)
        : pattern_(pattern), patlen_(patlen), domain_(domain), dlen_(dlen), mgr_(mgr), ginfo_(ginfo),
          stype_(stype) {}
    ~ProfileSource() {
        if (list_ != nullptr) MAILCRIB_user_list_abort(&list_);
    }
    ProfileSource(const ProfileSource &) = delete;
    ProfileSource &operator=(const ProfileSource &) = delete;

    // The next profile into out: 0, 38 at the end, or the listing's status.
    int32_t next(MAILCRIB_user_data *out, MAILCRIB_userdb_data *udb) {
        for (;;) {
            char user[40];
            int32_t ulen = 0;
            MAILCRIB_userdb_data record{};
            const int32_t status = MAILCRIB_user_list_inner(&list_, MAILCRIB_USERDB_NUMBER, pattern_, patlen_,
                                                            domain_, dlen_, user, &ulen, sizeof user - 1, &record,
                                                            mgr_, ginfo_);
            if (status != 0) return status;
            MAILCRIB_user_context *u = nullptr;
            if (MAILCRIB_user_begin_dd(&u, domain_, dlen_, user, ulen, 0, "format", 6, MAILCRIB_BEGIN_HEAD_ONLY) !=
                0)
                continue;
            const bool have = u->profile != nullptr;
            if (have) *out = *u->profile;
            *udb = record;
            MAILCRIB_user_end(u);
            if (!have || (stype_ != -1 && out->store_type != stype_)) continue;
            return 0;
        }
    }

  private:
    const char *pattern_;
    int32_t patlen_;
    const char *domain_;
    int32_t dlen_;
    MAILCRIB_user_context *mgr_;
    MAILCRIB_group_data *ginfo_;
    int32_t stype_;
    MAILCRIB_list_context *list_ = nullptr;
};

struct GroupFilter {
    MAILCRIB_group_data *ginfo = nullptr;
    ~GroupFilter() {
        if (ginfo != nullptr) {
            MAILCRIB_group_dispose(ginfo);
            free(ginfo);
        }
    }
};

int32_t profiles(const MAILCRIB_format_element *e, const char *domain, int32_t dlen, const char *group,
                 int32_t glen, const char *user, int32_t ulen, MAILCRIB_user_context *mgr, void *ctx,
                 MAILCRIB_format_output_t write_output, int32_t stype) {
    if (write_output == nullptr) return MAILCRIB_ERR_BADARG;
    if (e == nullptr) return 0;
    if (ulen > kPatternMax) return MAILCRIB_ERR_TOOLONG;
    if (user == nullptr || ulen < 0) ulen = 0;
    if (domain == nullptr || dlen < 0) dlen = 0;
    GroupFilter filter;
    if (group != nullptr && glen > 0) {
        filter.ginfo = static_cast<MAILCRIB_group_data *>(calloc(1, sizeof(MAILCRIB_group_data)));
        if (filter.ginfo == nullptr) return MAILCRIB_ERR_NOMEMORY;
        const int32_t status = MAILCRIB_group_enumerate2(domain, dlen, group, glen, 1, filter.ginfo, nullptr, nullptr);
        if (status != 0) return status;
    }
    listing_state s = listing_start(ctx, write_output, domain, dlen);
    ProfileSource source(ulen > 0 ? user : "*", ulen > 0 ? ulen : 1, domain, dlen, mgr, filter.ginfo, stype);
    auto bufs = std::make_unique<MAILCRIB_user_data[]>(2);
    MAILCRIB_userdb_data udb[2] = {};
    int cur = 0;
    int32_t status = source.next(&bufs[0], &udb[0]);
    if (status == MAILCRIB_ERR_EOF) s.none = true;
    else if (status != 0) return status;
    bool more = false;
    if (!s.none) {
        status = source.next(&bufs[1], &udb[1]);
        if (status != 0 && status != MAILCRIB_ERR_EOF) return status;
        more = status == 0;
        s.bits = more ? 1 : 3;
        s.slot[kSlotProfile] = &bufs[0];
        s.slot[kSlotUserdb] = &udb[0];
    }
    for (;;) {
        status = listing_pass(s, e);
        if (status != 0 || s.none || !more) return status;
        ++s.pass;
        cur ^= 1;
        s.slot[kSlotProfile] = &bufs[cur];
        s.slot[kSlotUserdb] = &udb[cur];
        status = source.next(&bufs[cur ^ 1], &udb[cur ^ 1]);
        if (status != 0 && status != MAILCRIB_ERR_EOF) return status;
        more = status == 0;
        s.bits = more ? 0 : 2;
    }
}

// The state of a view of one open session; false (with *status) when
// there is nothing to expand.
bool session_view(listing_state &s, const MAILCRIB_format_element *e, const MAILCRIB_user_context *usr_ctx,
                  MAILCRIB_format_output_t write_output, int32_t *status) {
    *status = write_output == nullptr ? MAILCRIB_ERR_BADARG : 0;
    if (write_output == nullptr || e == nullptr || usr_ctx == nullptr) return false;
    if (usr_ctx->profile == nullptr) {
        *status = MAILCRIB_ERR_NULLPROFILE;
        return false;
    }
    s.slot[kSlotProfile] = usr_ctx->profile;
    s.domain = usr_ctx->domain;
    s.dlen = usr_ctx->dlen;
    return true;
}

}  // namespace

int32_t MAILCRIB_format_profile(MAILCRIB_format_element *e, MAILCRIB_user_context *usr_ctx, int32_t flags, void *ctx,
                                MAILCRIB_format_output_t write_output) {
    listing_state s = listing_start(ctx, write_output);
    int32_t status;
    if (!session_view(s, e, usr_ctx, write_output, &status)) return status;
    s.slot[kSlotUserdb] = usr_ctx->userdb_data;
    s.bits = flags & 3;
    return listing_pass(s, e);
}

int32_t MAILCRIB_format_profiles(MAILCRIB_format_element *e, const char *user, int32_t ulen, void *ctx,
                                 MAILCRIB_format_output_t write_output) {
    return profiles(e, nullptr, 0, nullptr, 0, user, ulen, nullptr, ctx, write_output, -1);
}

int32_t MAILCRIB_format_profiles_d(MAILCRIB_format_element *e, const char *domain, int32_t dlen, const char *group,
                                   int32_t glen, const char *user, int32_t ulen, void *ctx,
                                   MAILCRIB_format_output_t write_output) {
    return profiles(e, domain, dlen, group, glen, user, ulen, nullptr, ctx, write_output, -1);
}

int32_t MAILCRIB_format_profiles_dd(MAILCRIB_format_element *e, const char *domain, int32_t dlen, const char *group,
                                    int32_t glen, const char *user, int32_t ulen, MAILCRIB_user_context *mgr_ctx,
                                    void *ctx, MAILCRIB_format_output_t write_output) {
    return profiles(e, domain, dlen, group, glen, user, ulen, mgr_ctx, ctx, write_output, -1);
}

int32_t MAILCRIB_format_profiles_stype(MAILCRIB_format_element *e, const char *domain, int32_t dlen,
                                       const char *group, int32_t glen, const char *user, int32_t ulen,
                                       MAILCRIB_user_context *mgr_ctx, void *ctx,
                                       MAILCRIB_format_output_t write_output, int32_t stype) {
    return profiles(e, domain, dlen, group, glen, user, ulen, mgr_ctx, ctx, write_output, stype);
}

int32_t MAILCRIB_format_messages(MAILCRIB_format_element *e, MAILCRIB_user_context *usr_ctx, void *ctx,
                                 MAILCRIB_format_output_t write_output) {
    listing_state s = listing_start(ctx, write_output);
    int32_t status;
    if (!session_view(s, e, usr_ctx, write_output, &status)) return status;
    s.list_len = usr_ctx->messages != nullptr ? static_cast<int32_t>(usr_ctx->profile->counters.message_count) : 0;
    s.msgs = usr_ctx->messages;
    if (s.list_len == 0) s.none = true;
    else s.slot[kSlotMessageRef] = &s.msgs[0];
    s.bits = s.list_len == 1 ? 3 : 1;
    for (;;) {
        status = listing_pass(s, e);
        if (status != 0 || s.none || s.pass >= s.list_len) return status;
        ++s.pass;
        s.slot[kSlotMessageRef] = &s.msgs[s.pass - 1];
        s.bits = s.pass == s.list_len ? 2 : 0;
    }
}

int32_t MAILCRIB_format_generic(MAILCRIB_format_element *e, void *ctx, MAILCRIB_format_output_t write_output) {
    if (write_output == nullptr) return MAILCRIB_ERR_BADARG;
    if (e == nullptr) return 0;
    listing_state s = listing_start(ctx, write_output);
    return listing_pass(s, e);
}
