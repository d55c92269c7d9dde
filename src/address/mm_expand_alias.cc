// mm_expand_alias.cc - expanding an address through every alias source
// into its final addresses.
//
// One level of the expansion takes one address: an address with a route
// or host part is first routed (and is an alias candidate only when its
// channel expands local addresses), its subaddress is split off, and the
// names it may stand under (with the host appended, the "*" wildcard of the
// host, the plain forms; each with and without a leading "~", with the
// subaddress replaced by "*" and without it) are looked up source by source
// in the order the digits of ALIAS_MAGIC give.  A found alias hands its
// members out one at a time, and each member is one level further down.
// An address that no source defines, that is not to be expanded, or that
// lies at the deepest level allowed, is a final address (except the address
// being expanded itself, when the caller gave no callback context).
//
// The levels are frames on the heap, so MAX_ALIAS_LEVELS bounds only the
// depth and never the stack.  An address already being expanded further up
// the current path (with the same sources allowed) is handed out rather
// than expanded again, which ends cycles of any length; a member that names
// the alias it belongs to is looked up again only in the other sources.
// A database that cannot be read counts as holding no alias for the rest
// of the expansion.  Every lookup counts against a budget; an expansion that spends it (a
// configuration whose shared sub-lists multiply without end) stops with
// MM_ALIAS_BUDGET_SPENT.
//
// The values the lookups set for the expanded addresses are not kept:
// header additions and filters that keywords load still go to the
// submission context.
//
// Interface (vorl/address/alias.h): mmc_expand_alias, mm_expand_alias,
// mm_process_expansion.
//
// Diagnostics (the context's debug level 2 or more): "Inner expand, level
// = %d, mailbox = %.*s", "  Reparsed mailbox: %.*s", "  Reparsed host:
// %.*s", "  Variant #%d = %.*s", "    - database does not exist", "    -
// not found or error"; the lookups' own lines at level 1 or more.
#include <algorithm>
#include <cstring>
#include <memory>
#include <strings.h>
#include <vector>

#include "address/alias_keyword_internal.h"
#include "vorl/address/alias.h"
#include "vorl/address/route.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/config/url.h"
#include "vorl/enqueue/context.h"
#include "vorl/os/environment.h"
#include "vorl/os/tailor.h"
#include "vorl/unixdb/database.h"
#include "vorl/util/strings.h"

namespace vorl::address {
namespace {

constexpr int32_t kAllSources = 111;
constexpr int kMaxVariants = 10;

bool same(const vstring &a, const vstring &b) {
    return a.length == b.length && std::memcmp(a.body, b.body, static_cast<size_t>(std::max(a.length, 0))) == 0;
}
bool holds_any(const vstring &v, const char *chars) {
    for (int32_t i = 0; i < v.length; ++i)
        if (std::strchr(chars, v.body[i]) != nullptr) return true;
    return false;
}
void empty(vstring *v) {
    v->length = 0;
    v->body[0] = '\0';
}

// One level being expanded: the alias found for its address and where its
// members are read from.
struct level_frame {
    vstring address{};    // the address of this level, after routing
    int32_t allowed = 0;  // the sources allowed when it was entered
    vstring matched{};    // the name variant the alias was found under
    vstring subaddress{}; // put into the members
    int32_t source_bit = 0;
    bool child_personal = false;
    int32_t restore_bit = 0;  // taken from the allowed sources for the member being expanded
    // where the members come from
    int32_t alias_entry = 0, alias_last = 0, alias_index = 0, alias_using = mm_using_line, alias_lineptr = 1;
    bigvstring alias_line;
    bool name_table = false;
    int32_t name_index = 0;
    vstring name_table_name{}, name{};

    level_frame() { alias_line.length = 0; }
    // Ready for another address (frames are reused).
    void reset() {
        empty(&address);
        empty(&matched);
        empty(&subaddress);
        allowed = source_bit = restore_bit = 0;
        child_personal = false;
        alias_entry = alias_last = alias_index = 0;
        alias_using = mm_using_line;
        alias_lineptr = 1;
        alias_line.length = 0;
        name_table = false;
        name_index = 0;
    }
    void close() {
        if (alias_using == mm_using_file && alias_index > 0) mmc_close_url(alias_index, mm_url_same);
        alias_index = 0;
        if (name_table) os_lookup_name_close(&name_table_name);
        name_table = false;
    }
};

// The values a lookup sets for the addresses of an alias, not kept.
struct lookup_values {
    int32_t status_bits = 0, sequence_number = 0, delivery_receipt = 0, read_receipt = 0, holdit = 0;
    vstring envelope_from{}, reply_to{}, errors_to{}, warnings_to{}, comments{}, username{}, list_tag{};
    vstring private_name{}, list_name{}, digest_delta{};
    boolean receivedfor = FALSE, receivedfrom = FALSE;
    mm_sieve *sieve = nullptr;
    mm_header_addition_record *header_addition = nullptr;
    mm_alias_arguments arguments{};
};

// The names one address is looked up under: name(i) is either the
// address itself or a text built here.
struct name_variants {
    const vstring *ref[kMaxVariants];
    vstring own[kMaxVariants];
    int count = 0;
    int wildcard = -1;  // the index of "*@host", or -1

    const vstring &name(int i) const { return *ref[i]; }
    void clear() {
        count = 0;
        wildcard = -1;
    }
    // The whole of address, as it is.
    void add_whole(const vstring &address) {
        if (count < kMaxVariants) ref[count++] = &address;
    }
    // Adds the n characters at p, then "*" when star is set and "@" and
    // host when host is given; a name that would not fit is left out.
    void add(const char *p, int32_t n, bool star, const vstring *host) {
        if (count == kMaxVariants) return;
        const int32_t total = n + (star ? 1 : 0) + (host != nullptr ? 1 + host->length : 0);
        if (total > VSTRING_CAPACITY) return;
        vstring &out = own[count];
        std::memcpy(out.body, p, static_cast<size_t>(n));
        int32_t len = n;
        if (star) out.body[len++] = '*';
        if (host != nullptr) {
            out.body[len++] = '@';
            std::memcpy(out.body + len, host->body, static_cast<size_t>(host->length));
            len += host->length;
        }
        out.length = len;
        if (len < VSTRING_CAPACITY) out.body[len] = '\0';
        ref[count] = &out;
        ++count;
    }
};

enum class outcome { found, nothing, failed, spent };

class expansion {
  public:
    expansion(mm_context *context, const vstring *mbox, void *pcontext1, mm_expansion_callback callback)
        : context_(context), pcontext1_(pcontext1), callback_(callback) {
        copyvstring(&mbox_, mbox);
        allowed_ = context_ != nullptr ? context_->mm_aliases_allowed : kAllSources;
        const mm_master_record *m = mm_master_table;
        personal_ = !os_environment.jacket_access && m->use_personal_aliases;
    }
    int32_t run();

  private:
    void enter(const vstring &address, bool personal);
    outcome search(level_frame &f, const name_variants &names, const vstring &subaddress, bool personal);
    outcome search_database(level_frame &f, const name_variants &names, const vstring &subaddress, int32_t db);
    outcome search_file(level_frame &f, const name_variants &names, const vstring &subaddress);
    outcome search_name_table(level_frame &f, const name_variants &names);
    bool next_member(level_frame &f, vstring *member, vstring *raw);
    void variants(const vstring &address, const mm_channel *routing, const vstring &host, int32_t sub_at,
                  name_variants *names) const;
    void hand_out(const vstring &address);
    bool spend() {
        if (++lookups_ <= MM_ALIAS_LOOKUP_BUDGET) return true;
        spent_ = true;
        return false;
    }
    void lower(int32_t r) { worst_ = std::min(worst_, r); }

    mm_context *context_;
    vstring mbox_{};
    void *pcontext1_;
    mm_expansion_callback callback_;
    int32_t level_ = 0, worst_ = 0, count_ = 0, allowed_ = 0;
    bool personal_ = false;
    int64_t lookups_ = 0;
    bool spent_ = false;
    // A database that could not be read is not asked again in this expansion.
    bool personal_unreadable_ = false, system_unreadable_ = false;
    std::vector<std::unique_ptr<level_frame>> path_;
    std::vector<std::unique_ptr<level_frame>> spare_;  // frames to reuse
    name_variants names_;
    lookup_values values_;
};

void expansion::hand_out(const vstring &address) {
    if (pcontext1_ == nullptr && same_text_nocase(address, mbox_)) return;
    if (callback_ != nullptr) callback_(pcontext1_, &address);
    ++count_;
}

// The plain forms of address: itself, without "~", with the subaddress
// (starting at sub_at, 0 for none) as "*", and without it.
void expansion::variants(const vstring &address, const mm_channel *routing, const vstring &host, int32_t sub_at,
                         name_variants *names) const {
    const int32_t transfer = routing != nullptr ? routing->subaddresstransfer : 0;
    // Each plain form is a prefix of the address (or of it without "~"),
    // the subaddress form with a "*" after it.
    struct form {
        const char *p;
        int32_t n;
        bool star;
    } forms[4];
    int nforms = 0;
    forms[nforms++] = {address.body, address.length, false};
    int32_t at = sub_at;  // 1-based position of the subaddress character, 0 none
    if (address.length > 1 && address.body[0] == '~') {
        forms[nforms++] = {address.body + 1, address.length - 1, false};
        if (at > 0) --at;
    }
    if (at > 0) {
        const char *base = forms[nforms - 1].p;
        forms[nforms++] = {base, at, true};
        if (transfer >= 2) forms[nforms++] = {base, at - 1, false};
    }
    const mm_master_record *m = mm_master_table;
    const bool no_at = std::memchr(address.body, '@', static_cast<size_t>(address.length)) == nullptr;
    if (context_ != nullptr && (m->alias_domains & 2) != 0 && host.length > 0 && no_at)
        for (int i = 0; i < nforms; ++i) names->add(forms[i].p, forms[i].n, forms[i].star, &host);
    if (context_ != nullptr && (m->alias_domains & 4) != 0 && no_at) {
        const int before = names->count;
        names->add("", 0, true, &host);
        if (names->count > before) names->wildcard = before;
    }
    const mm_channel *local = mm_local_channel;
    const bool local_host = routing != nullptr && routing == local && same_text_nocase(host, local->official_hostname);
    if ((m->alias_domains & 1) != 0 || local_host)
        for (int i = 0; i < nforms; ++i) {
            if (i == 0)
                names->add_whole(address);
            else
                names->add(forms[i].p, forms[i].n, forms[i].star, nullptr);
        }
    if (kw_debugging(context_))
        for (int i = 0; i < names->count; ++i)
            alias_debug(context_, 2, "  Variant #%d = %.*s\n", i + 1, names->name(i).length, names->name(i).body);
}

outcome expansion::search_database(level_frame &f, const name_variants &names, const vstring &subaddress,
                                   int32_t db) {
    const bool system = db == alias_database;
    bool &unreadable = system ? system_unreadable_ : personal_unreadable_;
    if (unreadable) return outcome::nothing;
    bool failed = false;
    for (int i = 0; i < names.count; ++i) {
        if (!spend()) return outcome::spent;
        lookup_values &v = values_;
        const int32_t r = mm_alias_lookup_database(
            context_, &names.name(i), &names.name(0), &subaddress, db, &v.status_bits, &f.alias_index, &f.alias_using,
            &f.alias_line, &f.alias_lineptr, &v.envelope_from, &v.reply_to, &v.errors_to, &v.warnings_to,
            &v.comments, &v.username, &v.list_tag, &v.sequence_number, &v.delivery_receipt, &v.read_receipt, TRUE,
            TRUE, &v.private_name, &v.list_name, &v.digest_delta, &v.receivedfor, &v.receivedfrom, &v.holdit,
            &v.sieve, &v.header_addition, &v.arguments);
        if (r == MM_ALIAS_FOUND) {
            copyvstring(&f.matched, &names.name(i));
            f.source_bit = system ? MM_ALIASES_SYSTEM : MM_ALIASES_PERSONAL;
            f.child_personal = !system;
            if (names.wildcard == i) copyvstring(&f.subaddress, &f.address);
            return outcome::found;
        }
        if (r == MM_ALIAS_DATABASE || (system && r == MM_ALIAS_DATABASE_TEMPORARY)) {
            if (system) alias_debug(context_, 2, "    - database does not exist\n");
            unreadable = true;
            return outcome::nothing;
        }
        if (system) alias_debug(context_, 2, "    - not found or error\n");
        if (r < 0) failed = true;
        lower(r);
    }
    return failed ? outcome::failed : outcome::nothing;
}

outcome expansion::search_file(level_frame &f, const name_variants &names, const vstring &subaddress) {
    bool failed = false;
    for (int i = 0; i < names.count; ++i) {
        if (!spend()) return outcome::spent;
        lookup_values &v = values_;
        const int32_t r = mm_alias_lookup_hash(
            context_, &names.name(i), &names.name(0), &subaddress, &v.status_bits, &f.alias_entry, &f.alias_last,
            &f.alias_index, &f.alias_using, &f.alias_line, &f.alias_lineptr, &v.envelope_from, &v.reply_to,
            &v.errors_to, &v.warnings_to, &v.comments, &v.username, &v.list_tag, &v.sequence_number,
            &v.delivery_receipt, &v.read_receipt, TRUE, TRUE, &v.private_name, &v.list_name, &v.digest_delta,
            &v.receivedfor, &v.receivedfrom, &v.holdit, &v.sieve, &v.header_addition, &v.arguments);
        if (r == MM_ALIAS_FOUND) {
            copyvstring(&f.matched, &names.name(i));
            f.source_bit = MM_ALIASES_FILE;
            f.child_personal = false;
            if (names.wildcard == i) copyvstring(&f.subaddress, &f.address);
            return outcome::found;
        }
        if (r < 0) failed = true;
        lower(r);
    }
    return failed ? outcome::failed : outcome::nothing;
}

// The name table holds equivalence values for a name; each is one member.
outcome expansion::search_name_table(level_frame &f, const name_variants &names) {
    if (names.count == 0) return outcome::nothing;
    const vstring &first = names.name(0);
    const vstring &name = first.length > 0 && first.body[0] == '~' && names.count > 1 ? names.name(1) : first;
    if (!spend()) return outcome::spent;
    copyvstring(&f.name_table_name, &mm_master_table->name_table_name);
    vstring equivalence{};
    int32_t index = 0;
    if (os_lookup_name(&f.name_table_name, &name, &equivalence, &index) <= 0) return outcome::nothing;
    copyvstring(&f.matched, &name);
    copyvstring(&f.name, &name);
    f.source_bit = MM_ALIASES_NAME_TABLE;
    f.child_personal = false;
    f.name_table = true;
    f.name_index = 0;
    return outcome::found;
}

outcome expansion::search(level_frame &f, const name_variants &names, const vstring &subaddress, bool personal) {
    const mm_master_record *m = mm_master_table;
    for (int32_t digits = m->alias_magic; digits > 0; digits /= 10) {
        outcome o = outcome::nothing;
        switch (digits % 10) {
        case 1:
            if ((allowed_ & MM_ALIASES_PERSONAL) != 0 && personal)
                o = search_database(f, names, subaddress, personal_alias_database);
            break;
        case 2:
            if ((allowed_ & MM_ALIASES_NAME_TABLE) != 0 && m->name_table_name.length > 0)
                o = search_name_table(f, names);
            break;
        case 3:
            if ((allowed_ & MM_ALIASES_SYSTEM) != 0 && m->use_alias_database != 0)
                o = search_database(f, names, subaddress, alias_database);
            break;
        case 4:
            if ((allowed_ & MM_ALIASES_FILE) != 0) o = search_file(f, names, subaddress);
            break;
        default:
            break;
        }
        if (o != outcome::nothing) return o;
    }
    return outcome::nothing;
}

// One level: routes the address, builds its names and looks them up; a
// found alias becomes a frame whose members the caller reads.
void expansion::enter(const vstring &address, bool personal) {
    std::unique_ptr<level_frame> f;
    if (spare_.empty()) {
        f = std::make_unique<level_frame>();
    } else {
        f = std::move(spare_.back());
        spare_.pop_back();
        f->reset();
    }
    copyvstring(&f->address, &address);
    bool expand = true;
    const mm_channel *routing = mm_local_channel;
    vstring host;
    host.length = 0;
    if (routing != nullptr) copyvstring(&host, &routing->official_hostname);
    alias_debug(context_, 2, "Inner expand, level = %d, mailbox = %.*s\n", level_, address.length, address.body);
    if (context_ != nullptr) {
        copyvstring(&context_->mm_host, &host);
        if (holds_any(address, "%@!:")) {
            expand = false;
            vstring text = address, display{}, mailbox{}, route1{}, route2{};
            const mm_channel *ch =
                mmc_parse_address(context_, &text, &display, &mailbox, &route1, &route2, TRUE, FALSE, 0, 0);
            alias_debug(context_, 2, "  Reparsed mailbox: %.*s\n", mailbox.length, mailbox.body);
            alias_debug(context_, 2, "  Reparsed host: %.*s\n", context_->mm_host.length, context_->mm_host.body);
            if (ch != nullptr) {
                routing = ch;
                if ((ch->localbehavior & MM_LOCAL_EXPAND_ALIASES) != 0) {
                    copyvstring(&f->address, &mailbox);
                    if (level_ == 0) copyvstring(&mbox_, &mailbox);
                    expand = true;
                }
            }
        }
        copyvstring(&host, &context_->mm_host);
    }
    ++level_;
    const vstring &addr = f->address;

    // The path rule: an address being expanded further up is final here.
    for (const auto &up : path_) {
        if (up->allowed == allowed_ && same_text_nocase(up->address, addr)) {
            hand_out(addr);
            --level_;
            spare_.push_back(std::move(f));
            return;
        }
    }

    const mm_master_record *m = mm_master_table;
    if (!expand || level_ >= m->max_alias_levels) {
        hand_out(addr);
        --level_;
        spare_.push_back(std::move(f));
        return;
    }
    // The subaddress: after the subaddress character, which neither starts
    // the name nor ends it.
    int32_t sub_at = 0;
    const char sub_char = m->mailer_configuration.subaddress_char[0];
    empty(&f->subaddress);
    if (routing != nullptr && routing->subaddresstransfer >= 1 && sub_char != '\0' && sub_char != ' ') {
        const void *p = std::memchr(addr.body, sub_char, static_cast<size_t>(std::max(addr.length, 0)));
        if (p != nullptr) {
            const int32_t at = static_cast<int32_t>(static_cast<const char *>(p) - addr.body);
            const int32_t first_allowed = addr.length > 0 && addr.body[0] == '~' ? 2 : 1;
            if (at >= first_allowed && at < addr.length - 1) {
                sub_at = at + 1;
                initstring(&f->subaddress, addr.body + at + 1, addr.length - at - 1);
            }
        }
    }
    names_.clear();
    variants(addr, routing, host, sub_at, &names_);
    f->allowed = allowed_;
    const outcome o = search(*f, names_, f->subaddress, personal);
    if (o == outcome::found) {
        path_.push_back(std::move(f));
        return;
    }
    if (o != outcome::spent && level_ >= 2) hand_out(addr);
    --level_;
    spare_.push_back(std::move(f));
}

bool expansion::next_member(level_frame &f, vstring *member, vstring *raw) {
    if (f.name_table) {
        int32_t index = f.name_index;
        if (os_lookup_name(&f.name_table_name, &f.name, member, &index) <= 0) return false;
        copyvstring(raw, member);
        ++f.name_index;
        return true;
    }
    return mmc_next_user(member, raw, &f.alias_entry, f.alias_last, context_, &f.alias_index, f.alias_using,
                         &f.alias_line, &f.alias_lineptr, &f.subaddress, TRUE) != 0;
}

int32_t expansion::run() {
    enter(mbox_, personal_);
    vstring member{}, raw{};
    while (!path_.empty() && !spent_) {
        level_frame &f = *path_.back();
        if (f.restore_bit != 0) {
            allowed_ |= f.restore_bit;
            f.restore_bit = 0;
        }
        if (!next_member(f, &member, &raw)) {
            f.close();
            spare_.push_back(std::move(path_.back()));
            path_.pop_back();
            --level_;
            continue;
        }
        // A member naming its own alias is looked up in the other sources.
        if ((same(member, f.matched) || same(raw, f.matched)) && (allowed_ & f.source_bit) != 0) {
            allowed_ &= ~f.source_bit;
            f.restore_bit = f.source_bit;
        }
        enter(member, f.child_personal);
    }
    if (spent_) {
        for (auto &f : path_) f->close();
        path_.clear();
        return MM_ALIAS_BUDGET_SPENT;
    }
    return count_ > 0 ? count_ : worst_;
}

}  // namespace
}  // namespace vorl::address

using namespace vorl::address;

int32_t mmc_expand_alias(struct mm_context *context_, const vstring *mbox_, void *pcontext1_,
                         mm_expansion_callback process_expansion_) {
    if (mbox_ == nullptr || mm_master_table == nullptr) return 0;
    auto e = std::make_unique<expansion>(context_, mbox_, pcontext1_, process_expansion_);
    return e->run();
}

int32_t mm_expand_alias(const vstring *mbox, void *pcontext1, mm_expansion_callback process_expansion) {
    return mmc_expand_alias(mm_context_default, mbox, pcontext1, process_expansion);
}

void mm_process_expansion(void *, const vstring *) {}
