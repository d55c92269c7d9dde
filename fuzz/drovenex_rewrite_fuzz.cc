// drovenex_rewrite_fuzz.cc - random addresses through the store's rewrite
// routines and its existence test, on site-a with a small store.
//
// Input: byte 0 picks the routine (mod 7: the six rewrite routines, then
// DROVENEX_user_exists); the rest is the address.  The store holds john,
// dis (no new mail) and full (at its quota), a forwarding entry for jack,
// and ann's profile is a link to itself (cannot be opened).
// Properties, after every call:
//   - the effective uid is the real uid again;
//   - a rewrite answer of 0 leaves the output empty; a nonzero answer is
//     one of the fixed texts, "$u%" and the local host, or the address
//     (its first 252 characters) with "$" and "%" escaped by "$" and "@"
//     made "%", then "@" and the reprocess channel's host; the output
//     never exceeds 252 characters;
//   - the input length is unchanged, or -4,005,000 with the full-mailbox
//     text, the two server texts or the reprocess form;
//   - the existence test gives a store status (0 or above).
// Anything else aborts.
#include <stdint.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "fuzz_pieces.h"
#include "fuzz_site_engine.h"
#include "vorl/api/channel.h"
#include "vorl/api/database.h"
#include "vorl/api/information.h"
#include "vorl/mailcrib/accounts.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/naming.h"
#include "vorl/mailcrib/profile.h"
#include "vorl/mailcrib/user.h"

namespace {

using vorl::fuzz::check;
using Routine = int32_t (*)(const char *, int32_t *, char *, int32_t *);

constexpr int32_t kTemporary = -4005000;
const Routine kRoutines[] = {MAILCRIB_rewrite, MAILCRIB_rewrite_roq, MAILCRIB_rewrite_l,
                             DROVENEX_rewrite, DROVENEX_rewrite_roq, DROVENEX_rewrite_l};

void add_account(const char *user, uint16_t flags, uint32_t quota, uint32_t used) {
    MAILCRIB_user_data head{};
    head.version = MAILCRIB_PROFILE_VERSION;
    head.flags = flags;
    head.ulen = static_cast<uint8_t>(strlen(user));
    memcpy(head.username, user, head.ulen);
    head.quota = quota;
    head.counters.quota_used = used;
    check(MAILCRIB_user_add_internal(&head, nullptr, 0) == MAILCRIB_OK);
}

struct Site {
    std::string host, reprocess;
};

const Site &site() {
    static const Site s = [] {
        static std::string root;
        if (!vorl::fuzz::start_site_engine("drovenex_rewrite_fuzz", {}, true, &root)) abort();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(root, ignored);
        });
        check(MAILCRIB_init(0, nullptr, "fuzz", 4) == MAILCRIB_OK);
        add_account("john", 0, 0, 0);
        add_account("dis", MAILCRIB_FLAG_DISMAIL, 0, 0);
        add_account("full", 0, 100, 100);
        const char key[] = "jack", value[] = "jack@elsewhere.example";
        check(VORLdatabaseAddEntry(13, key, 4, value, sizeof value - 1, 1, 1, 0, 0) == VORL__OK);
        vstring path{};
        check(MAILCRIB_user_to_file(nullptr, 0, "ann", 3, &path, nullptr) == MAILCRIB_OK);
        const std::filesystem::path ann(std::string(path.body, static_cast<size_t>(path.length)));
        std::filesystem::create_directories(ann.parent_path());
        std::filesystem::create_symlink(ann, ann);
        Site out;
        char text[253];
        int n = 252;
        check(VORLgetHostName(text, &n) == VORL__OK);
        out.host.assign(text, static_cast<size_t>(n > 249 ? 249 : n));
        n = 252;
        check(VORLchannelToHost("reprocess", 9, text, &n) == VORL__OK);
        out.reprocess.assign(text, static_cast<size_t>(n));
        return out;
    }();
    return s;
}

std::string reprocess_form(const std::string &address) {
    std::string out;
    for (char c : address.substr(0, 252)) {
        if (c == '$' || c == '%') out += '$';
        out += c == '@' ? '%' : c;
    }
    return out + "@" + site().reprocess;
}

void check_rewrite(Routine routine, const std::string &address) {
    char out[253];
    memset(out, 0x55, sizeof out);
    int32_t inlen = static_cast<int32_t>(address.size()), outlen = -7;
    const int32_t answer = routine(address.data(), &inlen, out, &outlen);
    check(geteuid() == getuid());
    check(inlen == static_cast<int32_t>(address.size()) || inlen == kTemporary);
    if (answer == 0) {
        check(inlen != kTemporary);
        check(outlen == 0 || (address.empty() && outlen == -7));
        return;
    }
    check(outlen > 0 && outlen <= 252);
    const std::string text(out, static_cast<size_t>(outlen));
    const bool temporary = text == "$?Recipient's mailbox is full" || text == "$?Server file quota problem" ||
                           text == "$?Server privilege problem" || text == reprocess_form(address);
    const bool lasting = text == "$?No such recipient" ||
                         text == "$?Recipient not allowed to receive new mail messages" || text == "$u%" + site().host;
    check(temporary || lasting);
    check(temporary == (inlen == kTemporary));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 600) return 0;
    site();
    const std::string address(reinterpret_cast<const char *>(data) + 1, size - 1);
    const unsigned pick = data[0] % 7;
    if (pick < 6) {
        check_rewrite(kRoutines[pick], address);
    } else {
        const int32_t st = DROVENEX_user_exists(address.data(), static_cast<int32_t>(address.size()));
        check(geteuid() == getuid());
        check(st >= 0);
        check(!address.empty() || st == MAILCRIB_ERR_BADARG);
    }
    return 0;
}
