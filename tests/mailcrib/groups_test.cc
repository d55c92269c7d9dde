// groups_test.cc - the store's management groups: the group records and
// their database answers, closures held against a model of random group
// graphs, and which groups and accounts a manager may manage.
#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <list>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mailcrib/session_fixture.h"
#include "vorl/api/database.h"
#include "vorl/mailcrib/groups.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/userdb.h"
#include "vorl/status.h"

namespace vorl::test {
namespace {

int32_t len(const std::string &s) { return static_cast<int32_t>(s.size()); }

class Groups : public AccountStore {
  protected:
    static int32_t add(const std::string &group, const std::string &value, int32_t replace = 0,
                       const std::string &domain = "") {
        return MAILCRIB_group_add(domain.data(), len(domain), group.data(), len(group), value.data(), len(value),
                                  replace);
    }
    // The member list of group, or the status when reading fails.
    static std::string get(const std::string &group, const std::string &domain = "") {
        char value[300];
        int32_t vlen = sizeof value;
        const int32_t status = MAILCRIB_group_get(domain.data(), len(domain), group.data(), len(group), value, &vlen);
        if (status != 0) return "status " + std::to_string(status);
        EXPECT_EQ(strlen(value), static_cast<size_t>(vlen));
        return std::string(value, static_cast<size_t>(vlen));
    }
    static std::vector<std::string> names(const MAILCRIB_group_data &g) {
        std::vector<std::string> out;
        for (int i = 0; i < g.count; ++i) out.emplace_back(g.vals[i], static_cast<size_t>(g.lens[i]));
        return out;
    }
};

using Names = std::vector<std::string>;

TEST(GroupRecords, LengthChecksComeBeforeTheDatabase) {
    // No store is started: a check that passed would reach the database.
    const std::string v237(237, 'a');
    struct Case {
        int32_t dlen, glen, vlen, add, del, get;
    } cases[] = {
        {-1, 3, 0, 10, 10, 10}, {0, -1, 0, 10, 10, 10}, {65, 3, 0, 88, 88, 88},
        {0, 17, 0, 88, 88, 88}, {0, 3, 237, 88, 0, 0},  {0, 0, 5, 0, 0, 0},
    };
    const std::string domain(70, 'd'), group(20, 'g');
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.dlen << "/" << c.glen << "/" << c.vlen);
        EXPECT_EQ(MAILCRIB_group_add(domain.data(), c.dlen, group.data(), c.glen, v237.data(), c.vlen, 0), c.add);
        if (c.vlen == 237) continue;  // delete and get take no value
        EXPECT_EQ(MAILCRIB_group_delete(domain.data(), c.dlen, group.data(), c.glen), c.del);
        char out[240] = "x";
        int32_t olen = sizeof out;
        EXPECT_EQ(MAILCRIB_group_get(domain.data(), c.dlen, group.data(), c.glen, out, &olen), c.get);
        if (c.get == 0) {
            EXPECT_EQ(olen, 0) << "glen 0 empties the outputs";
        }
    }
    char small[235];
    int32_t slen = sizeof small;
    EXPECT_EQ(MAILCRIB_group_get(nullptr, 0, "sales", 5, small, &slen), 10);
}

TEST_F(Groups, RecordsAndTheirDatabaseAnswers) {
    EXPECT_EQ(get("sales"), "status 110") << "no database yet: nothing found";
    EXPECT_EQ(MAILCRIB_group_delete(nullptr, 0, "sales", 5), 112);
    EXPECT_EQ(add("sales", ",Support,,HELP-Desk,"), 0);
    EXPECT_EQ(get("sales"), ",support,,help-desk,") << "folded to lower case as it stands";
    EXPECT_EQ(add("sales", ",x"), 122);
    EXPECT_EQ(get("sales"), ",support,,help-desk,");
    EXPECT_EQ(add("sales", ",x", 1), 0);
    EXPECT_EQ(get("sales"), ",x");
    EXPECT_EQ(add("lonely", ""), 0);
    EXPECT_EQ(get("lonely"), "");
    EXPECT_EQ(get("nosuch"), "status 110");
    for (const char *world : {"world", "World", "WORLD", "wOrLd"}) {
        EXPECT_EQ(add(world, ",a,b"), 0) << world;
        EXPECT_EQ(get("world"), "status 110") << world;
    }
    // The same name in another domain is another record.
    EXPECT_EQ(get("sales", "x.y"), "status 110");
    EXPECT_EQ(add("sales", ",y", 0, "x.y"), 0);
    EXPECT_EQ(get("sales", "x.y"), ",y");
    EXPECT_EQ(get("sales"), ",x");
    EXPECT_EQ(MAILCRIB_group_delete(nullptr, 0, "sales", 5), 0);
    EXPECT_EQ(MAILCRIB_group_delete(nullptr, 0, "sales", 5), 110);
    EXPECT_EQ(get("sales"), "status 110");
    EXPECT_EQ(get("sales", "x.y"), ",y");
}

TEST_F(Groups, ListsAreCutToTheCaller) {
    const std::string full = "," + std::string(235, 'm');
    ASSERT_EQ(add("big", full), 0);
    char out[240];
    int32_t olen = 236;
    ASSERT_EQ(MAILCRIB_group_get(nullptr, 0, "big", 3, out, &olen), 0);
    EXPECT_EQ(olen, 235);
    EXPECT_EQ(std::string(out), full.substr(0, 235));
    olen = 237;
    ASSERT_EQ(MAILCRIB_group_get(nullptr, 0, "big", 3, out, &olen), 0);
    EXPECT_EQ(std::string(out, static_cast<size_t>(olen)), full);
    EXPECT_EQ(MAILCRIB_group_get(nullptr, 0, "big", 3, nullptr, nullptr), 0) << "read, nothing delivered";
}

TEST_F(Groups, AnUnopenableDatabaseGives112) {
    store_.tailor("VORL_MAILCRIB_GROUP_DATABASE", store_.inst.tmp() + "/missing/dir/group");
    start("");
    EXPECT_EQ(add("sales", ",a"), 112);
    EXPECT_EQ(MAILCRIB_group_delete(nullptr, 0, "sales", 5), 112);
    MAILCRIB_group_data g;
    EXPECT_EQ(MAILCRIB_group_enumerate2(nullptr, 0, "sales", 5, 1, &g, nullptr, nullptr), 0)
        << "a database failure ends only the expansion";
    EXPECT_EQ(names(g), Names{"sales"});
}

// ---- closures against a model ----

// The closure as the member lists describe it: the group itself, then
// depth first every named group not met before; a list's first character
// is its delimiter, empty names and names over 16 characters count for
// nothing.  report gets each group read, in the order read.
struct Model {
    std::map<std::string, std::string> lists;  // as stored: lower case
    std::vector<std::string> closure;
    std::vector<std::pair<std::string, std::string>> reported;

    bool has(const std::string &g) const {
        for (const auto &c : closure)
            if (c == g) return true;
        return false;
    }
    void expand(const std::string &g, bool recur) {
        auto it = lists.find(g);
        if (it == lists.end()) return;
        reported.emplace_back(g, it->second);
        const std::string &list = it->second;
        if (!recur || list.size() < 2) return;
        const char delimiter = list[0];
        size_t start = 1;
        while (start <= list.size()) {
            size_t end = list.find(delimiter, start);
            if (end == std::string::npos) end = list.size();
            const std::string name = list.substr(start, end - start);
            start = end + 1;
            if (name.empty() || name.size() > 16 || has(name)) continue;
            closure.push_back(name);
            expand(name, recur);
        }
    }
};

struct Reported {
    std::vector<std::pair<std::string, std::string>> seen;
    static int32_t note(void *ctx, const char *g, int32_t glen, const char *m, int32_t mlen) {
        static_cast<Reported *>(ctx)->seen.emplace_back(std::string(g, static_cast<size_t>(glen)),
                                                        std::string(m, static_cast<size_t>(mlen)));
        return 0;
    }
};

std::string lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

TEST_F(Groups, ClosuresOfRandomGraphsFollowTheModel) {
    const char delimiters[] = {',', '\xa7', ' ', ';', 'x'};
    int grown = 0;
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937 rng(seed);
        auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
        const int ngroups = 4 + pick(seed % 3 == 0 ? 50 : 20);
        std::vector<std::string> group_names;
        for (int i = 0; i < ngroups; ++i) {
            std::string n = "g" + std::to_string(seed) + "-" + std::to_string(i);
            if (pick(6) == 0) n += std::string(13, 'l');  // over 16 characters: no record can be met
            group_names.push_back(n);
        }
        Model model;
        const std::string domain = seed % 2 ? "" : "dom.example";
        for (const std::string &g : group_names) {
            if (g.size() > 16 || pick(8) == 0) continue;  // some named groups have no record
            const char delimiter = delimiters[pick(sizeof delimiters)];
            std::string list(1, delimiter);
            const int members = pick(7);
            for (int m = 0; m < members; ++m) {
                if (pick(5) == 0) list += delimiter;  // an empty name
                std::string name = group_names[static_cast<size_t>(pick(ngroups))];
                if (pick(3) == 0) name[0] = 'G';      // stored folded
                if (pick(9) == 0) name = "world";
                list += name;
                if (m + 1 < members || pick(2) == 0) list += delimiter;
            }
            if (list.size() > MAILCRIB_GROUP_VALUE_MAX) list.resize(MAILCRIB_GROUP_VALUE_MAX);
            if (pick(10) == 0) list = list.substr(0, 1);  // the delimiter alone
            ASSERT_EQ(MAILCRIB_group_add(domain.data(), len(domain), g.data(), len(g), list.data(), len(list), 1), 0);
            model.lists[g] = lower(list);
        }
        for (const std::string &top : group_names) {
            if (top.size() > 16) continue;
            for (int recur = 0; recur <= 1; ++recur) {
                Model m = model;
                m.closure = {top};
                m.expand(top, recur != 0);
                MAILCRIB_group_data g;
                Reported r;
                ASSERT_EQ(MAILCRIB_group_enumerate2(domain.data(), len(domain), top.data(), len(top), recur, &g, &r,
                                                    Reported::note),
                          0);
                EXPECT_EQ(names(g), m.closure) << top;
                EXPECT_EQ(r.seen, m.reported) << top;
                EXPECT_EQ(g.maxcount, std::max(16, (g.count + 15) / 16 * 16));
                if (g.count > 16) ++grown;
                EXPECT_EQ(g.lens == g.lens_fixed, g.count <= 16);
                const bool world = m.has("world");
                for (const std::string &asked : group_names) {
                    if (asked.size() > 16) continue;
                    EXPECT_EQ(MAILCRIB_group_ismember2(&g, asked.data(), len(asked)),
                              world || m.has(asked) ? 0 : 64)
                        << top << " asked " << asked;
                }
                EXPECT_EQ(MAILCRIB_group_dispose(&g), 0);
                EXPECT_EQ(g.lens, g.lens_fixed);
            }
        }
    }
    EXPECT_GT(grown, 0) << "no closure outgrew its inline arrays";
}

TEST_F(Groups, ClosureEdges) {
    ASSERT_EQ(add("a", ",b,c"), 0);
    ASSERT_EQ(add("b", ";a"), 0);
    ASSERT_EQ(add("solo", ","), 0);
    MAILCRIB_group_data g;
    Reported r;
    ASSERT_EQ(MAILCRIB_group_enumerate2(nullptr, 0, "a", 1, 1, &g, &r, Reported::note), 0);
    EXPECT_EQ(names(g), (Names{"a", "b", "c"}));
    EXPECT_EQ(r.seen.size(), 2u) << "a and b read once each, c has no record";
    ASSERT_EQ(MAILCRIB_group_enumerate2(nullptr, 0, "SOLO", 4, 1, &g, nullptr, nullptr), 0);
    EXPECT_EQ(names(g), Names{"solo"});
    // A reporter's nonzero answer ends the whole enumeration with it.
    auto stop_at_b = [](void *, const char *grp, int32_t, const char *, int32_t) -> int32_t {
        return grp[0] == 'b' ? 7 : 0;
    };
    EXPECT_EQ(MAILCRIB_group_enumerate2(nullptr, 0, "a", 1, 1, &g, nullptr, stop_at_b), 7);
    EXPECT_EQ(names(g), (Names{"a", "b"}));
    // Without a group the closure is the root.
    EXPECT_EQ(MAILCRIB_group_enumerate2(nullptr, 0, nullptr, 0, 1, &g, nullptr, nullptr), 0);
    EXPECT_EQ(names(g), Names{"world"});
    EXPECT_EQ(MAILCRIB_group_ismember2(&g, "anything", 8), 0);
    const std::string n81(81, 'n'), d65(65, 'd');
    EXPECT_EQ(MAILCRIB_group_enumerate2(nullptr, 0, "a", 1, 1, nullptr, nullptr, nullptr), 118);
    EXPECT_EQ(MAILCRIB_group_enumerate2("d", -1, "a", 1, 1, &g, nullptr, nullptr), 10);
    EXPECT_EQ(MAILCRIB_group_enumerate2(nullptr, 0, n81.data(), 81, 1, &g, nullptr, nullptr), 88);
    EXPECT_EQ(MAILCRIB_group_enumerate2(d65.data(), 65, "a", 1, 1, &g, nullptr, nullptr), 88);
    EXPECT_EQ(MAILCRIB_group_init("x", 1, nullptr), 72);
    EXPECT_EQ(MAILCRIB_group_init(n81.data(), 17, &g), 0);
    EXPECT_EQ(g.count, 0) << "a name over 16 characters leaves the closure empty";
    EXPECT_EQ(MAILCRIB_group_ismember2(&g, nullptr, 0), 6);
    EXPECT_EQ(MAILCRIB_group_ismember2(nullptr, "a", 1), 118);
    EXPECT_EQ(MAILCRIB_group_ismember2(&g, n81.data(), 17), 88);
}

// ---- managers ----

class Managers : public Groups {
  protected:
    void SetUp() override {
        Groups::SetUp();
        ASSERT_EQ(add("sales", ",support", 0, "x.y"), 0);
        ASSERT_EQ(add("boss", ",world", 0, "x.y"), 0);
    }
    void TearDown() override {
        for (auto &m : managers_) {
            MAILCRIB_group_dispose(m.ctx.groups);
            free(m.ctx.groups);
        }
        Groups::TearDown();
    }
    // A manager session of group in domain, its closure enumerated.
    MAILCRIB_user_context *manager(const std::string &domain, const std::string &group) {
        managers_.emplace_back();
        Manager &m = managers_.back();
        m.ctx.profile = &m.head;
        memcpy(m.ctx.domain, domain.data(), domain.size());
        m.ctx.dlen = len(domain);
        MAILCRIB_profile_set_group(&m.head, group.data(), len(group));
        EXPECT_EQ(MAILCRIB_group_enumerate(&m.ctx), 0);
        return &m.ctx;
    }
    struct Manager {
        MAILCRIB_user_data head{};
        MAILCRIB_user_context ctx{};
    };
    std::list<Manager> managers_;
};

TEST_F(Managers, WhoManagesWhichGroup) {
    MAILCRIB_user_context *global = manager("", "");
    MAILCRIB_user_context *local = manager("x.y", "");
    MAILCRIB_user_context *boss = manager("x.y", "boss");
    MAILCRIB_user_context *sales = manager("x.y", "Sales");
    EXPECT_EQ(names(*sales->groups), (Names{"sales", "support"}));
    struct Case {
        MAILCRIB_user_context *mgr;
        const char *domain, *group;
        int32_t want;
    } cases[] = {
        {global, "", "", 0},           {global, "a.b", "any", 0},   {global, "x.y", "sales", 0},
        {local, "x.y", "", 0},         {local, "x.y", "any", 0},    {local, "a.b", "any", 64},
        {local, "", "any", 64},        {local, "x.yz", "", 64},     {boss, "x.y", "anything", 0},
        {boss, "x.y", "", 0},          {boss, "a.b", "sales", 64},  {boss, "", "", 64},
        {sales, "x.y", "SUPPORT", 0},  {sales, "x.y", "sales", 0},  {sales, "x.y", "hr", 64},
        {sales, "x.y", "", 64},        {sales, "a.b", "sales", 64}, {sales, "X.Y", "sales", 64},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.mgr->dlen << "/" << c.mgr->profile->glen << " " << c.domain << " "
                                        << c.group);
        EXPECT_EQ(MAILCRIB_group_ismember(c.mgr, c.domain, len(c.domain), c.group, len(c.group)), c.want);
    }
    EXPECT_EQ(MAILCRIB_group_ismember(boss, "x.y", 3, nullptr, 0), 0) << "no group stands for the root";
    EXPECT_EQ(MAILCRIB_group_ismember(nullptr, "x.y", 3, "a", 1), 72);
    MAILCRIB_user_context headless{};
    EXPECT_EQ(MAILCRIB_group_ismember(&headless, "x.y", 3, "a", 1), 76);
}

TEST_F(Managers, ASessionsClosureIsFilledAgainInPlace) {
    std::string list;
    for (int i = 0; i < 20; ++i) list += ",s" + std::to_string(i);
    ASSERT_EQ(add("wide", list, 0, "x.y"), 0);
    MAILCRIB_user_context *mgr = manager("x.y", "wide");
    MAILCRIB_group_data *first = mgr->groups;
    ASSERT_EQ(first->count, 21);
    EXPECT_EQ(first->maxcount, 32);
    EXPECT_EQ(MAILCRIB_group_enumerate(mgr), 0);
    EXPECT_EQ(mgr->groups, first);
    EXPECT_EQ(mgr->groups->count, 21) << "the grown arrays were given back first (the leak check sees it)";
    EXPECT_EQ(MAILCRIB_group_ismember(mgr, "x.y", 3, "s19", 3), 0);
    EXPECT_EQ(MAILCRIB_group_enumerate(nullptr), 72);
    MAILCRIB_user_context headless{};
    EXPECT_EQ(MAILCRIB_group_enumerate(&headless), 76);
}

TEST_F(Managers, WhoManagesWhichAccount) {
    // Account records written as the user database holds them.
    auto record = [](const std::string &user, const std::string &group, int size) {
        char key[81];
        int32_t klen = 0;
        ASSERT_EQ(MAILCRIB_userdb_key("x.y", 3, user.data(), len(user), key, &klen), 0);
        MAILCRIB_userdb_data r{};
        r.glen = static_cast<uint8_t>(group.size());
        memcpy(r.group, group.data(), group.size());
        char value[40] = {};
        memcpy(value, &r, sizeof r);
        ASSERT_EQ(VORLdatabaseAddEntry(MAILCRIB_USERDB_NUMBER, key, klen, value, size, 1, 1, 0, 0), VORL__OK);
    };
    record("ann", "support", 24);
    record("bob", "hr", 24);
    record("short", "support", 23);
    record("long", "support", 25);
    record("nogroup", "", 24);
    MAILCRIB_user_context *global = manager("", "");
    MAILCRIB_user_context *boss = manager("x.y", "boss");
    MAILCRIB_user_context *sales = manager("x.y", "sales");
    struct Case {
        MAILCRIB_user_context *mgr;
        const char *domain, *user;
        int32_t want;
    } cases[] = {
        {sales, "x.y", "ann", 0},       {sales, "x.y", "bob", 64},   {sales, "x.y", "short", 64},
        {sales, "x.y", "long", 64},     {sales, "x.y", "nobody", 64}, {sales, "x.y", "nogroup", 64},
        {sales, "a.b", "ann", 64},      {boss, "x.y", "bob", 0},     {boss, "x.y", "nogroup", 0},
        {boss, "x.y", "nobody", 64},    {global, "a.b", "nobody", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.mgr->profile->glen << " " << c.domain << " " << c.user);
        EXPECT_EQ(MAILCRIB_group_user_ismember(c.mgr, c.domain, len(c.domain), c.user, len(c.user)), c.want);
    }
    EXPECT_EQ(MAILCRIB_group_user_ismember(sales, "x.y", 3, nullptr, 0), 6);
    EXPECT_EQ(MAILCRIB_group_user_ismember(nullptr, "x.y", 3, "ann", 3), 72);
}

TEST_F(Groups, ListingsOfGroups) {
    for (const char *g : {"alps", "alpha", "beta", "al"}) ASSERT_EQ(add(g, ""), 0);
    ASSERT_EQ(add("alpine", "", 0, "x.y"), 0);
    MAILCRIB_list_context *ctx = nullptr;
    char name[40];
    int32_t nlen = 0;
    int32_t status = MAILCRIB_group_list(&ctx, "al*", 3, nullptr, 0, name, &nlen, sizeof name);
    if (status == MAILCRIB_STATUS_NOT_BUILT) GTEST_SKIP() << "the listing engine is not built yet";
    Names listed;
    for (; status == 0; status = MAILCRIB_group_list(&ctx, "al*", 3, nullptr, 0, name, &nlen, sizeof name))
        listed.emplace_back(name, static_cast<size_t>(nlen));
    EXPECT_EQ(status, 38);
    EXPECT_EQ(listed, (Names{"al", "alpha", "alps"}));
    EXPECT_EQ(ctx, nullptr);
    ASSERT_EQ(MAILCRIB_group_list(&ctx, "", 0, "x.y", 3, name, &nlen, sizeof name), 0);
    EXPECT_EQ(std::string(name), "alpine");
    EXPECT_EQ(MAILCRIB_group_list_abort(&ctx), 0);
    EXPECT_EQ(ctx, nullptr);
}

}  // namespace
}  // namespace vorl::test
