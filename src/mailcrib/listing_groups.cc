// listing_groups.cc - the listing of a domain's management groups.
//
// The names matching the pattern are collected first; then each group is
// enumerated (with the groups nested in it when asked), every group met
// giving one record unless its name is already listed.  A member list
// begins with its delimiter and ends every member with it; the pretty
// form shows the members joined by ", ", the machine form the list as
// stored (at most 252 characters).
//
// Interface (vorl/mailcrib/listing.h): MAILCRIB_format_groups_d.
// Diagnostics: none.
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "mailcrib/listing_expand.h"
#include "vorl/mailcrib/groups.h"
#include "vorl/mailcrib/mailcrib.h"

namespace {

constexpr char kDelimiter = '\xa7';

struct Collected {
    std::list<group_member_s> members;
    bool pretty;
};

void fill(group_member_s &g, const char *group, int32_t glen, const char *list, int32_t llen, bool pretty) {
    g = group_member_s{};
    g.glen = glen > 16 ? 16 : (glen < 0 ? 0 : glen);
    memcpy(g.gname, group, static_cast<size_t>(g.glen));
    const std::string v(list != nullptr && llen > 0 ? list : "", list != nullptr && llen > 0 ? llen : 0);
    std::string out;
    if (pretty) {
        g.delim = v.empty() ? kDelimiter : v[0];
        bool run = false;
        for (size_t i = 1; i < v.size(); ++i) {
            if (v[i] == g.delim) {
                run = true;
                continue;
            }
            if (run && !out.empty()) out += ", ";
            run = false;
            out += v[i];
        }
    } else {
        out = v.substr(0, 252);
        g.delim = v.size() == 1 ? v[0] : kDelimiter;
    }
    if (out.size() > 520) out.resize(520);
    memcpy(g.value, out.data(), out.size());
    g.vlen = static_cast<int32_t>(out.size());
}

int32_t report(void *ctx, const char *group, int32_t glen, const char *members, int32_t mlen) {
    auto *c = static_cast<Collected *>(ctx);
    const int32_t n = glen > 16 ? 16 : glen;
    for (const group_member_s &g : c->members)
        if (g.glen == n && memcmp(g.gname, group, static_cast<size_t>(n)) == 0) return 0;
    c->members.emplace_back();
    fill(c->members.back(), group, glen, members, mlen, c->pretty);
    return 0;
}

}  // namespace

int32_t MAILCRIB_format_groups_d(MAILCRIB_format_element *e, MAILCRIB_user_context *, const char *domain,
                                 int32_t dlen, const char *group, int32_t glen, int32_t pretty, int32_t recur,
                                 void *ctx, MAILCRIB_format_output_t write_output) {
    if (write_output == nullptr) return MAILCRIB_ERR_BADARG;
    if (e == nullptr) return 0;
    listing_state s = listing_start(ctx, write_output, domain, dlen);
    std::vector<std::string> names;
    MAILCRIB_list_context *list = nullptr;
    for (;;) {
        char name[20];
        int32_t nlen = 0;
        const int32_t status = MAILCRIB_group_list(&list, group != nullptr && glen > 0 ? group : "*",
                                                   group != nullptr && glen > 0 ? glen : 1, domain, s.dlen, name,
                                                   &nlen, 17);
        if (status != 0) break;
        names.emplace_back(name, static_cast<size_t>(nlen > 16 ? 16 : nlen));
    }
    if (list != nullptr) MAILCRIB_group_list_abort(&list);
    Collected c{{}, pretty != 0};
    for (const std::string &n : names) {
        MAILCRIB_group_data ginfo{};
        MAILCRIB_group_enumerate2(domain, s.dlen, n.data(), static_cast<int32_t>(n.size()), recur, &ginfo, &c,
                                  report);
        MAILCRIB_group_dispose(&ginfo);
    }
    if (c.members.empty()) {
        s.none = true;
        return listing_pass(s, e);
    }
    size_t i = 0;
    for (const group_member_s &g : c.members) {
        s.bits = (i == 0 ? 1 : 0) | (i + 1 == c.members.size() ? 2 : 0);
        s.slot[kSlotGroup] = &g;
        const int32_t status = listing_pass(s, e);
        if (status != 0) return status;
        ++s.pass;
        ++i;
    }
    return 0;
}
