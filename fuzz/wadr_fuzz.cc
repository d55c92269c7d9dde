// wadr_fuzz.cc - recipients of a message on site-a taken through mmc_wadr
// with their text and original-address text from the input: no crash,
// loop or leak, and bounded work per recipient.
//
// site-a (tests/support/site_a.h) is laid out once, with its alias file,
// lists and mappings, and the library started on it; its system and
// personal alias databases are then written from the fixture's entries,
// as the test kit writes them.  Its directory server is given a loopback port where
// nobody listens, so a lookup fails at once and nothing leaves the
// machine; operator messages go to a socket path where nobody listens and
// the sleep routine is plugged and does nothing.  One submission context
// serves every input: mmc_winit from tcp_local, the recipients, mmc_waend,
// then mmc_wkill.
//
// Input: three control bytes, then lines: the original address (first
// line) and up to four recipients, each cut at 252 characters.
//  byte 0: mm_wadr_picky (15), the Cc list added (16), the Bcc list added
//    (32), a blank original-address type (64, else "rfc822"), debug output
//    at level 3 into /dev/null (128);
//  byte 1: ALIAS_MAGIC, one of eight (7), ALIAS_DOMAINS (56), the local
//    channel's subaddresstransfer (192);
//  byte 2: MAX_ALIAS_LEVELS (15: 0 to 8 as given, above 8 forty), the
//    context's aliases allowed the default 111 or all of 63 (16), keep
//    order (32), the local channel's validatelocal 1 (64), the source the
//    local channel (128, else tcp_local).
//
// After each recipient: the reply value lies in 0..255 and its text within
// its capacity; a text without "@" ends with ": " and the address (unless
// cut at the capacity); the lookups the engine counted for the recipient
// are within its budget (20,000 here, set through the engine's hook).
// After the message: every record's address and host lie inside their
// value nodes; every node of the To, Cc and Bcc lists within its capacity;
// every URL context back on its free list (so every list file opened
// during an expansion was closed).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "enqueue/wadr_internal.h"
#include "enqueue/wadr_machine_internal.h"
#include "os/fixed_paths.h"
#include "support/site_a.h"
#include "vorl/address/lookaside.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/config/url.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/end_recipients.h"
#include "vorl/enqueue/intake.h"
#include "vorl/enqueue/settings.h"
#include "vorl/enqueue/start.h"
#include "vorl/os/environment.h"
#include "vorl/unixdb/database.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

namespace {

constexpr int32_t kMagic[8] = {98764321, 4, 3, 1, 431, 0, 5, 134};
constexpr size_t kMaxRecipients = 4;
// The lookups one recipient may make here: far more than any expansion of
// site-a's aliases and lists needs, few enough that a spent budget ends
// an input at once.
constexpr int64_t kLookupBudget = 20000;

std::string root;
mm_context *context = nullptr;
int32_t free_at_start = 0;

void no_sleep(unsigned int) {}

void check(bool ok, const char *what) {
    if (ok) return;
    fprintf(stderr, "wadr_fuzz: %s\n", what);
    abort();
}

int32_t free_contexts() {
    int32_t n = 0;
    for (int32_t t = 0; t < MM_URL_LISTS; ++t)
        for (int32_t j = mm_url_lists[t]; j != 0 && n <= MM_URL_CONTEXTS; j = mm_url_contexts[j].url_next) ++n;
    return n;
}

bool start() {
    static const bool ok = [] {
        std::string templ = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/wadr_fuzz.XXXXXX");
        if (mkdtemp(templ.data()) == nullptr) return false;
        root = templ;
        vorl::test::SiteAOptions options;
        options.ldap_port = vorl::test::free_port();
        vorl::test::SiteA site = vorl::test::write_site_a(root, options);
        if (site.tailor_file.empty()) return false;
        site.tailor.emplace_back("VORL_ALIAS_DATABASE", root + "/table/aliasesdb");
        site.tailor.emplace_back("VORL_PERSONAL_ALIAS_DATABASE", root + "/table/personal_aliasesdb");
        if (!vorl::test::write_tailor_file(site.tailor_file, site.tailor)) return false;
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, site.tailor_file.c_str());
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::syslog_socket, "/nonexistent/wadr_fuzz");
        unsetenv("VORL_CONFIG_DATA");
        os_environment.centi_sleep_routine = no_sleep;
        vorl::enqueue::wadr_set_lookup_budget(kLookupBudget);
        ap_init_lookaside_caches();
        if (mm_init() != RP_OK) {
            fprintf(stderr, "wadr_fuzz: start-up failed: %.*s\n", mm_global_reply.rp_line.length,
                    mm_global_reply.rp_line.body);
            return false;
        }
        if (!vorl::test::fill_site_a_database("system_alias_entries", alias_database, false, root, options.ldap_port) ||
            !vorl::test::fill_site_a_database("personal_alias_entries", personal_alias_database, false, root, options.ldap_port)) {
            fprintf(stderr, "wadr_fuzz: site-a's alias databases could not be written\n");
            return false;
        }
        os_environment.output_file = fopen("/dev/null", "w");
        if (mmc_sbinit(&context) != RP_OK || context == nullptr) return false;
        free_at_start = free_contexts();
        atexit([] {
            mmc_sbend(&context);
            std::error_code ignored;
            std::filesystem::remove_all(root, ignored);
        });
        return true;
    }();
    return ok;
}

std::string_view take_line(std::string_view *rest) {
    const size_t at = rest->find('\n');
    const std::string_view line = rest->substr(0, at);
    *rest = at == std::string_view::npos ? std::string_view() : rest->substr(at + 1);
    return line.substr(0, VSTRING_CAPACITY);
}

void check_reply(const mm_context *c, std::string_view address) {
    rp_bufstruct r{};
    mmc_rrply(c, &r);
    check(r.rp_val >= 0 && r.rp_val <= 255, "reply value out of range");
    check(r.rp_line.length >= 0 && r.rp_line.length <= VSTRING_CAPACITY, "reply text out of its capacity");
    const std::string_view text(r.rp_line.body, static_cast<size_t>(r.rp_line.length));
    if (!text.empty() && text.find('@') == std::string_view::npos && r.rp_line.length < VSTRING_CAPACITY) {
        const std::string tail = ": " + std::string(address);
        check(text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail,
              "a reply text without \"@\" does not end with the address");
    }
    // A spent budget is marked one above it.
    const int64_t lookups = vorl::enqueue::wadr_last_lookups();
    check(lookups >= 0 && lookups <= kLookupBudget + 1, "a recipient made more lookups than its budget");
}

bool inside(const segstring &s) {
    if (s.link == nullptr) return s.length <= 0;
    return s.base >= 0 && s.length >= 0 && s.base + s.length <= s.link->val.length &&
           s.link->val.length <= VSTRING_CAPACITY;
}

void check_records(const mm_context *c) {
    std::vector<const mm_address *> stack;
    for (int32_t i = 1; i < c->mm_channel_addresses_count; ++i) {
        const mm_address *head = c->mm_channel_addresses[i];
        if (head == nullptr) continue;
        for (const mm_address *a = head->right; a != c->mm_zero_address || !stack.empty();) {
            while (a != c->mm_zero_address) {
                check(a != nullptr, "a null link in a recipient tree");
                stack.push_back(a);
                a = a->left;
            }
            a = stack.back();
            stack.pop_back();
            check(inside(a->val) && inside(a->host), "a record's address or host outside its value node");
            a = a->right;
        }
    }
    for (const bigvstringl *first : {c->mm_to_line_first, c->mm_cc_line_first, c->mm_bcc_line_first})
        for (const bigvstringl *n = first; n != nullptr; n = n->link)
            check(n->val.length >= 0 && n->val.length <= BIGVSTRING_CAPACITY, "a header list node out of capacity");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!start()) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4 || !start()) return 0;
    const uint8_t a = data[0], b = data[1], d = data[2];
    mm_master_table->alias_magic = kMagic[b & 7];
    mm_master_table->alias_domains = (b >> 3) & 7;
    mm_master_table->max_alias_levels = (d & 15) > 8 ? 40 : (d & 15);
    mm_channel *local = mm_local_channel;
    const int32_t saved_transfer = local != nullptr ? local->subaddresstransfer : 0;
    const int32_t saved_validate = local != nullptr ? local->validatelocal : 0;
    if (local != nullptr) {
        local->subaddresstransfer = (b >> 6) & 3;
        local->validatelocal = (d & 64) ? 1 : saved_validate;
    }

    mm_context *c = context;
    char channel[33];
    snprintf(channel, sizeof channel, "%-32s", (d & 128) ? "l" : "tcp_local");
    vstring ret, envelope_id{};
    initstrings(&ret, "fuzz-sender@site-a.example");
    c->mm_context_debug = (a & 128) ? 3 : 0;
    if (mmc_winit(c, channel, &ret, &envelope_id) == RP_OK) {
        c->mm_wadr_picky = a & 15;
        mmc_set_add(c, 1, (a & 16) ? 1 : 0, (a & 32) ? 1 : 0, 0, 1);
        if (d & 16) c->mm_aliases_allowed = 63;
        c->mm_keep_order = (d & 32) ? TRUE : FALSE;
        memset(c->mm_orig_adr_type, ' ', sizeof c->mm_orig_adr_type);
        if ((a & 64) == 0) memcpy(c->mm_orig_adr_type, "rfc822", 6);

        std::string_view rest(reinterpret_cast<const char *>(data + 3), size - 3);
        const std::string_view orig_text = take_line(&rest);
        vstring orig;
        initstring(&orig, orig_text.data(), static_cast<int32_t>(orig_text.size()));
        for (size_t i = 0; i < kMaxRecipients && !rest.empty(); ++i) {
            const std::string_view text = take_line(&rest);
            vstring address;
            initstring(&address, text.data(), static_cast<int32_t>(text.size()));
            check(mmc_wadr(c, &orig, &address) == RP_OK, "mmc_wadr did not answer 9");
            check_reply(c, text);
        }
        mmc_waend(c);
        check_records(c);
    }
    mmc_wkill(c);
    c->mm_context_debug = 0;
    if (local != nullptr) {
        local->subaddresstransfer = saved_transfer;
        local->validatelocal = saved_validate;
    }
    check(free_contexts() == free_at_start, "a URL context was not given back");
    return 0;
}
