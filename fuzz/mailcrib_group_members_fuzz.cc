// mailcrib_group_members_fuzz.cc - member lists from random bytes through
// the closure of management groups.
//
// Input: NUL-separated pieces; piece i (at most 20) is the member list of
// the group named by the letter 'a' + i, stored as it stands (cut to 236
// characters; an empty piece is a group without members, and a final NUL
// starts no piece); the groups past the last piece have no record.  Every letter's closure is then filled
// with and without recursion.
// Properties:
//   - the closure is the one a model of the member-list rules gives: the
//     group first, then depth first every name not met before, a list's
//     first byte its delimiter, empty names and names over 16 characters
//     left out, ASCII letters in lower case; each record met is reported
//     once, with its list as stored;
//   - the membership test answers by the model for every letter, and
//     "world" in a closure covers them all;
//   - the capacity is 16 on the inline arrays, then the next multiple of
//     16, and disposing returns the closure to its inline arrays.
// Anything else aborts; reads outside a buffer are the sanitizers'.
#include <stdint.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_installation.h"
#include "fuzz_pieces.h"
#include "pbl/pbl_journal.h"
#include "vorl/mailcrib/groups.h"

namespace {

using vorl::fuzz::check;

constexpr int kGroups = 20;

std::string fold(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

struct Model {
    const std::map<std::string, std::string> &lists;
    bool recur;
    std::vector<std::string> closure;
    std::vector<std::pair<std::string, std::string>> reported;

    bool has(const std::string &g) const { return std::find(closure.begin(), closure.end(), g) != closure.end(); }
    void expand(const std::string &g) {
        const auto it = lists.find(g);
        if (it == lists.end()) return;
        reported.emplace_back(g, it->second);
        const std::string &list = it->second;
        if (!recur || list.size() < 2) return;
        size_t start = 1;
        while (start <= list.size()) {
            size_t end = list.find(list[0], start);
            if (end == std::string::npos) end = list.size();
            const std::string name = list.substr(start, end - start);
            start = end + 1;
            if (name.empty() || name.size() > 16 || has(name)) continue;
            closure.push_back(name);
            expand(name);
        }
    }
};

using Seen = std::vector<std::pair<std::string, std::string>>;

int32_t note(void *ctx, const char *g, int32_t glen, const char *m, int32_t mlen) {
    check(glen >= 0 && glen <= 16 && mlen >= 0 && mlen <= MAILCRIB_GROUP_VALUE_MAX);
    static_cast<Seen *>(ctx)->emplace_back(std::string(g, static_cast<size_t>(glen)),
                                           std::string(m, static_cast<size_t>(mlen)));
    return 0;
}

void set_up() {
    static const bool done = [] {
        // Durability is not what is tried here: the journal's syncs cost a
        // disk round trip each, and its files are made in memory.
        vorl::pbl::pblJournalFsync = [](int) { return 0; };
        vorl::fuzz::make_table_dir("/dev/shm/mailcrib_group_fuzz.XXXXXX", "VORL_MAILCRIB_GROUP_DATABASE=%Dgroup\n");
        return true;
    }();
    (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    set_up();
    // The records of the run before.
    static std::map<std::string, std::string> lists;
    for (const auto &kv : lists) check(MAILCRIB_group_delete(nullptr, 0, kv.first.data(), 1) == 0);
    lists.clear();
    const uint8_t *at = data, *end = data + size;
    bool more = true;
    for (int i = 0; i < kGroups; ++i) {
        const char name[2] = {static_cast<char>('a' + i), 0};
        if (!more) continue;
        size_t len = 0;
        const uint8_t *piece = vorl::fuzz::piece(at, end, &len);
        more = at < end;
        len = std::min<size_t>(len, MAILCRIB_GROUP_VALUE_MAX);
        const std::string list(reinterpret_cast<const char *>(piece), len);
        check(MAILCRIB_group_add(nullptr, 0, name, 1, list.data(), static_cast<int32_t>(len), 1) == 0);
        lists[name] = fold(list);
    }
    for (int i = 0; i < kGroups; ++i) {
        const std::string top(1, static_cast<char>('a' + i));
        for (int recur = 0; recur <= 1; ++recur) {
            Model model{lists, recur != 0, {top}, {}};
            model.expand(top);
            MAILCRIB_group_data g;
            Seen seen;
            check(MAILCRIB_group_enumerate2(nullptr, 0, top.data(), 1, recur, &g, &seen, note) == 0);
            check(g.count == static_cast<int>(model.closure.size()));
            for (int k = 0; k < g.count; ++k)
                check(std::string(g.vals[k], static_cast<size_t>(g.lens[k])) == model.closure[static_cast<size_t>(k)]);
            check(seen == model.reported);
            check(g.maxcount == std::max(16, (g.count + 15) / 16 * 16));
            check((g.lens == g.lens_fixed) == (g.count <= 16) && (g.vals == g.vals_fixed) == (g.count <= 16));
            const bool world = model.has("world");
            for (int k = 0; k < kGroups; ++k) {
                const char asked = static_cast<char>('A' + k);
                const bool in = world || model.has(std::string(1, static_cast<char>('a' + k)));
                check(MAILCRIB_group_ismember2(&g, &asked, 1) == (in ? 0 : 64));
            }
            check(MAILCRIB_group_dispose(&g) == 0);
            check(g.lens == g.lens_fixed && g.vals == g.vals_fixed);
        }
    }
    return 0;
}
