// dir_convert.cc - converting one address at a directory domain: the
// address parsed with repair, its directory found or opened, the name
// variants built and looked up by the domain's method.  The keyed-database
// method lives here; LDAP and CCSO in dir_ldap.cc and dir_ccso.cc.
//
// Interface (vorl/directory/directory.h): dir_convert_address.
// Diagnostics (debug above 0, to the debug output): "Working with envelope
// address ...", "Directory for ... already open" / "not yet open",
// "Determined to be:" and the method, "Looking up variant #n = ..." with
// the search's outcome, the "*%*", "*!*" and "*" look-ups, the duplicate
// check and "  Error accessing ... database".
#include <stdlib.h>
#include <string.h>

#include <string>

#include "directory/dir_internal.h"
#include "vorl/address/parse.h"
#include "vorl/build_config.h"
#include "vorl/config/channel.h"
#include "vorl/config/channel_options.h"
#include "vorl/config/master.h"
#include "vorl/os/tailor.h"
#include "vorl/unixdb/database.h"
#include "vorl/util/debug.h"
#include "vorl/util/strings.h"

namespace vorl::directory {
namespace {

// Turns one envelope address into a directory result in a fixed order: split it, find or open the
// record for its domain, build the name variants, then run the lookup of the record's method. A
// Conversion carries the state through these steps, while the open records live in the context and
// are reused by later calls. Opening comes before the variants, so a failed open returns with no
// lookup tried. For the database method the file is reached only through search_key, whose
// negative results become a temporary failure. Choice lines gather in the Conversion and pass to
// the caller at the end.
int len(std::string_view t) { return static_cast<int>(t.size()); }

// Splits start into local part and domain (step 2).
void split_address(const dir_context *context, const vstring *start, std::string *local, vstring *host) {
    // The host is emptied first because the branch for an unparsable address never sets it: there
    // the whole text becomes the local part and the domain stays empty.
    host->length = 0;
    host->body[0] = '\0';
    bigvstring text;
    biginitstring(&text, start->body, start->length);
    vstring official;
    if (context->dir_chan != nullptr) {
        copyvstring(&official, &context->dir_chan->official_hostname);
    } else {
        official.length = 0;
        official.body[0] = '\0';
    }
    ap_address_list *list = ap_fixup_parse(&text, nullptr, 0, &official, &official, ap_null_fixup);
    const ap_mailbox *mbox = list != nullptr ? ap_addr_list_ref_to_mbox_ref(list) : nullptr;
    if (mbox == nullptr) {
        local->assign(view(*start));
    } else {
        vstring part;
        ap_mailbox_ref_to_vstring(&part, mbox, FALSE, AP_PART_LOCAL);
        local->assign(view(part));
        ap_mailbox_ref_to_vstring(&part, mbox, FALSE, AP_PART_DOMAIN);
        std::string_view d = view(part);
        // A domain rendered as "@example.com" is stored as "example.com", the form in which
        // records and option keys are compared.
        if (!d.empty() && d.front() == '@') d.remove_prefix(1);
        set_text(host, d);
    }
    // The mailbox is a reference taken from this list, so the list may go only after both parts
    // have been copied out.
    ap_dispose_address_list(list);
}

char subaddress_char() {
    if (mm_master_table == nullptr) return '\0';
    const char c = mm_master_table->mailer_configuration.subaddress_char[0];
    // A blank means that no separator is configured; it is reported as NUL, which build_variants
    // takes as subaddresses being off.
    return c == ' ' ? '\0' : c;
}

// The name variants of step 5.
void build_variants(Conversion &c, vstring *mbox_subaddress) {
    // The order matters, as the lookups stop at the first variant that gives an answer. With "+"
    // as separator and a transfer level of 2, "~joe+lists" gives "~joe+lists", "joe+lists",
    // "joe+*" and "joe", and the subaddress becomes "lists".
    c.variants.push_back(c.local_part);
    vstring quoted, plain;
    set_text(&quoted, c.local_part);
    ap_dequote_vstring(&plain, &quoted);
    c.plain_local.assign(view(plain));
    // The unquoted form is added only when it differs, so a plain name is not searched twice.
    if (c.plain_local != c.local_part) c.variants.push_back(c.plain_local);
    if (c.variants.back().size() > 1 && c.variants.back()[0] == '~') c.variants.push_back(c.variants.back().substr(1));
    const int32_t transfer = c.context->dir_chan != nullptr ? c.context->dir_chan->subaddresstransfer : 0;
    const char sep = subaddress_char();
    // A copy is needed here: push_back may move the vector's strings, and a reference to the last
    // one would then dangle.
    const std::string last = c.variants.back();
    if (transfer >= 1 && sep != '\0' && last.size() > 2) {
        // The search starts at 1 and a hit on the final character is ignored, so both the name and
        // the subaddress have at least one character. The shortest name that splits is of the form
        // "a+b".
        const size_t at = last.find(sep, 1);
        if (at != std::string::npos && at < last.size() - 1) {
            set_text(mbox_subaddress, std::string_view(last).substr(at + 1));
            c.variants.push_back(last.substr(0, at + 1) + "*");
            // Level 1 stops at the "*" form; from level 2 on the bare name is tried as well.
            if (transfer >= 2) c.variants.push_back(last.substr(0, at));
        }
    }
}

// Finds the context's record for host (step 3).
dir_open_db *find_open(dir_context *context, std::string_view host) {
    // The record used last is tried first, which spares the walk when addresses of one domain
    // follow each other. A hit in the list below becomes the new last record.
    if (context->last_db != nullptr && same_text_nocase(view(context->last_db->host), host)) return context->last_db;
    for (dir_open_db *db = context->open_dbs; db != nullptr; db = db->link)
        if (same_text_nocase(view(db->host), host)) return context->last_db = db;
    return nullptr;
}

// The option key is the domain itself, with no prefix. If it is absent or not a number, the
// context's default method stands.
int32_t method_of(const dir_context *context, option *options, std::string_view host) {
    int32_t method = context->default_method;
    (void)option_number(options, "", std::string(host).c_str(), &method, false);
    return method;
}

// The database file of a domain: the VORL_DIRECTORIES directory followed by
// the domain in lower case.
void database_name(std::string_view host, vstring *name) {
    std::string domain(host);
    // Lower case makes "Example.COM" and "example.com" lead to the same file name, in line with
    // the caseless match in find_open.
    for (char &ch : domain) ch = static_cast<char>(lower_case(static_cast<unsigned char>(ch)));
    vstring probe;
    std::string path;
    if (os_get_tailors("VORL_DIRECTORIES", &probe)) {
        set_text(&probe, "VORL_DIRECTORIES:" + domain);
        (void)os_get_tailor(&probe, &probe);
        path.assign(view(probe));
    } else {
        // The default directory and the domain are joined with nothing in between.
        path = std::string(VORL_DIRECTORIES_DIR_DEFAULT) + domain;
    }
    set_text(name, path);
}

// Opens the directory for the address's domain (step 4); 1 ready, -1
// temporary failure, -2 CCSO outside the directory channel, 0 out of memory.
int32_t open_directory(Conversion &c, std::string_view host) {
    dir_context *context = c.context;
    const int32_t method = method_of(context, c.options, host);
    if (c.debug > 0) {
        debug_write_line("Determined to be:\n");
        debug_write_line("%s", method == DIR_METHOD_DATABASE ? "database method.\n"
                               : method == DIR_METHOD_LDAP   ? "LDAP method.\n"
                               : method == DIR_METHOD_CCSO   ? "CCSO method.\n"
                                                             : "unknown method.\n");
    }
    // This check precedes any change to the record list, so a refused call leaves the context as
    // it was.
    if (method == DIR_METHOD_CCSO && !c.in_dir_chan) {
        set_text(c.reason, "CCSO directory method only supported in directory channel");
        return DIR_CCSO_OUTSIDE_CHANNEL;
    }
    // A context's CCSO domains share one record: the latest is taken over whatever its host, and
    // renamed below. The loop after it keeps other methods away from that record.
    dir_open_db *db = method == DIR_METHOD_CCSO ? context->last_ccso : nullptr;
    // A record left behind by a failed open is taken up again.
    for (dir_open_db *d = context->open_dbs; db == nullptr && d != nullptr; d = d->link)
        if (d->host.length == 0 && d != context->last_ccso) db = d;
    if (db == nullptr) {
        db = static_cast<dir_open_db *>(calloc(1, sizeof(dir_open_db)));
        if (db == nullptr) {
            set_text(c.reason, "out of memory");
            return DIR_NOT_CONVERTED;
        }
        // The new record joins the list before it is opened, so dir_end frees it even when the
        // open fails.
        db->link = context->open_dbs;
        context->open_dbs = db;
    }
    set_text(&db->host, host);
    db->method = method;
    context->last_db = db;
    if (method == DIR_METHOD_CCSO) context->last_ccso = db;
    c.db = db;
    // Stays 1 for the database method, where no file is opened yet, and for an unknown method,
    // which dir_convert_address turns down later.
    int32_t status = 1;
    if (method == DIR_METHOD_LDAP) {
        status = ldap_open(c);
    } else if (method == DIR_METHOD_CCSO) {
        status = ccso_open(c);
    } else if (method == DIR_METHOD_DATABASE) {
        vstring name;
        database_name(host, &name);
        // A record taken up again may still hold the handle of another domain's file. It is closed
        // when the names differ; otherwise searches would go on in the old file.
        if (view(name) != view(db->database)) {
            if (db->db_context != nullptr) os_close_database_r(directory_database, &db->db_context);
            copyvstring(&db->database, &name);
        }
    }
    // An empty host marks the record as not open: the next address of this domain misses it in
    // find_open and the open is tried again.
    if (status == DIR_TEMPORARY_FAILURE) db->host.length = 0;
    return status;
}

const char *search_outcome(int r) {
    switch (r) {
    case 1: return "  - found\n";
    case 0: return "  - not found\n";
    case -1: return "  - file does not exist\n";
    case -2: return "  - open error\n";
    case -3: return "  - internal error\n";
    default: return "  - unknown return code\n";
    }
}

// One exact look-up in the record's database; the os_search_database_r result.
int search_key(Conversion &c, std::string_view key, vstring *value, os_search_types how, os_search_context ctx) {
    vstring k;
    set_text(&k, key);
    os_status_bits bits = 0;
    return os_search_database_r(directory_database, &c.db->database, &c.db->db_context, &k, value, &bits, how, ctx);
}

// Each "*" of a value found under a fallback key becomes the local part.
std::string fill_stars(std::string_view value, std::string_view local) {
    std::string out;
    for (const char ch : value) {
        if (ch == '*') {
            out += local;
        } else {
            out += ch;
        }
    }
    return out;
}

bool holds_inside(std::string_view s, char ch) {
    // The first and last characters do not count: "a%b" qualifies, "%ab" and "ab%" do not.
    return s.size() > 2 && s.substr(1, s.size() - 2).find(ch) != std::string_view::npos;
}

int32_t database_failure(Conversion &c) {
    if (c.debug > 0) debug_write_line("  Error accessing %.*s database\n", c.db->database.length, c.db->database.body);
    return DIR_TEMPORARY_FAILURE;
}

// Method 0 (step 6).
int32_t database_lookup(Conversion &c) {
    vstring value;
    os_search_context ctx;
    int r = 0;
    size_t found = c.variants.size();
    for (size_t i = 0; i < c.variants.size(); ++i) {
        const std::string &v = c.variants[i];
        if (c.debug > 0) debug_write_line("Looking up variant #%d = %.*s\n", static_cast<int>(i), len(v), v.data());
        r = search_key(c, v, &value, search_first, ctx);
        if (c.debug > 0) debug_write_line("%s", search_outcome(r));
        // Both a hit and an error end the loop; only "not found" goes on to the next variant. An
        // error on an early variant is thus not hidden by a later one.
        if (r != 0) {
            found = i;
            break;
        }
    }
    if (r < 0) return database_failure(c);
    if (r == 1) {
        if (c.debug > 0) debug_write_line("  - see if there is more than one entry with the same name\n");
        const std::string first(view(value));
        vstring more;
        // A hit is accepted only once the same key proves to have no second entry, so duplicates
        // are not settled by file order.
        int next = search_key(c, c.variants[found], &more, search_next, ctx);
        if (next < 0) return database_failure(c);
        if (next == 0) {
            set_text(c.result, first);
            return DIR_CONVERTED;
        }
        if (c.debug > 0) debug_write_line("  - found an entry\n");
        // The first two entries are added together, because a list of choices makes sense only
        // from the second one on.
        if (!c.lines.add(first) || !c.lines.add(view(more))) {
            set_text(c.reason, "out of memory");
            return DIR_NOT_CONVERTED;
        }
        for (;;) {
            if (c.debug > 0) debug_write_line("  - see if there is another\n");
            next = search_key(c, c.variants[found], &more, search_next, ctx);
            if (next != 1) break;
            if (c.debug > 0) debug_write_line("  - found an entry\n");
            // When memory runs out here the lines gathered so far are kept, and the name is still
            // reported as ambiguous, since next is 1 at this point.
            if (!c.lines.add(view(more))) break;
        }
        if (next < 0) return database_failure(c);
        return c.ambiguous("Ambiguous, choose one of:\n");
    }
    // Nothing under a variant: the fallback keys.
    const std::string_view local = c.local_part;
    struct Fallback {
        const char *key, *trace;
        char inside;
    } fallbacks[] = {{"*%*", "Looking up *%*\n", '%'}, {"*!*", "Looking up *!*\n", '!'}, {"*", "Looking up *\n", 0}};
    // The narrower patterns come before the bare "*", whose zero in the last field means it has no
    // condition. For "joe%site" the keys tried are "*%*" and then "*"; "*!*" is skipped. The keys
    // are looked up literally, stars included.
    for (const Fallback &f : fallbacks) {
        if (f.inside != 0 && !holds_inside(local, f.inside)) continue;
        if (c.debug > 0) debug_write_line("%s", f.trace);
        r = search_key(c, f.key, &value, search_first, ctx);
        if (c.debug > 0) debug_write_line("%s", search_outcome(r));
        if (r < 0) return database_failure(c);
        if (r == 1) {
            // The stars are filled from the local part as rendered, not from an unquoted or
            // shortened variant.
            set_text(c.result, fill_stars(view(value), local));
            return DIR_CONVERTED;
        }
    }
    set_text(c.reason, "Not found in directory");
    return DIR_NOT_CONVERTED;
}

}  // namespace
}  // namespace vorl::directory

// The output pointers and results must not be null; orig_start may be, and serves only the trace.
// The caller receives the chain in results and should look at it whatever the status, as lines can
// accompany a name that was not converted.
int32_t dir_convert_address(dir_context *context, const vstring *orig_start, const vstring *start, vstring *result,
                            vstring *mbox_subaddress, bigvstringl **results, vstring *reason, vstring *host,
                            int32_t mm_debug, boolean in_dir_chan) {
    using namespace vorl::directory;
    // Emptied before any check, so that early returns leave no text from a previous call behind.
    for (vstring *v : {result, mbox_subaddress, reason, host}) {
        v->length = 0;
        v->body[0] = '\0';
    }
    *results = nullptr;
    if (context == nullptr || start == nullptr) {
        set_text(reason, "Unsupported directory method");
        return DIR_NOT_CONVERTED;
    }
    Conversion c{context, nullptr, mm_channel_options_get(context->dir_chan_index), 0, in_dir_chan != FALSE,
                 {},      {},      {},     result, reason, {}};
    // Inside the directory channel its own debug level replaces the one passed in.
    c.debug = in_dir_chan && context->dir_chan != nullptr ? context->dir_chan->master_debug : mm_debug;
    if (c.debug > 0) {
        const vstring *orig = orig_start != nullptr ? orig_start : start;
        debug_write_line("Working with envelope address %.*s (original address %.*s)\n", start->length, start->body,
                         orig->length, orig->body);
    }
    split_address(context, start, &c.local_part, host);
    int32_t status = 1;
    c.db = find_open(context, view(*host));
    if (c.db != nullptr) {
        if (c.debug > 0) debug_write_line("Directory for %.*s already open\n", host->length, host->body);
    } else {
        if (c.debug > 0) debug_write_line("Directory for %.*s not yet open\n", host->length, host->body);
        status = open_directory(c, view(*host));
    }
    // Host is already filled in at this point, while the subaddress and the choice lines are still
    // empty.
    if (status != 1) return status;
    build_variants(c, mbox_subaddress);
    switch (c.db->method) {
    case DIR_METHOD_DATABASE: status = database_lookup(c); break;
    case DIR_METHOD_LDAP: status = ldap_lookup(c); break;
    case DIR_METHOD_CCSO: status = ccso_lookup(c); break;
    default:
        // Methods 1, 3 and above 4 have no lookup: not converted, never an
        // empty success.
        set_text(reason, "Unsupported directory method");
        status = DIR_NOT_CONVERTED;
        break;
    }
    // The CCSO method's lines are left exactly as it built them. For the others, add ends a line
    // only when another follows, so the last one is completed here; with no lines this does
    // nothing.
    if (c.db->method != DIR_METHOD_CCSO) c.lines.end_last_line();
    *results = c.lines.release();
    return status;
}
