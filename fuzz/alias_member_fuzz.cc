// alias_member_fuzz.cc - alias members, lookups and expansions on bad
// input.  The first byte's two top bits pick one of three parts.
//
// Members (top bits 00 or 01): member patterns and subaddresses through
// mm_catsubaddress, checked against a small model of the insertion rules,
// and member lines through mmc_next_user in line mode.  Input: a control
// byte (the subaddress character, whether a subaddress is given, the
// mail-off test), a byte giving how much of addr is filled before the
// pattern is appended, then the subaddress, the pattern and the line,
// separated by line feeds.  The model keeps the look-behind as the text
// not written yet (a separator, a separator or nothing and a "*", perhaps
// a digit after it) and settles it as the rules say; its result cut at 252
// characters must equal ours.  Line mode must hand out at most one member
// per comma plus one, each of at most 252 characters.
//
// Lookups (top bits 10): the value of the alias "list" in the system or
// the personal alias database of a scratch installation comes from the
// input (keywords, "<" list templates, positional members, long and empty
// items, stray brackets and backslashes); it is looked up with
// mm_alias_lookup_database (expanding or not, with a submission context
// or without) and the members it found are drained with mmc_next_user.
// Input: two control bytes (below), the subaddress, a line feed, the value.
//
// Expansions (top bits 11): the values of "a", "b" and "c+*" in the system
// alias database and of "a" in the personal one come from the input, one
// line each, and an address (the line before them) is expanded with
// mmc_expand_alias.  The names are short, so members name other entries
// (and the alias file's, among them the wildcard "*@local.test") and
// cycles form; a value keeps at most six members and the level limit is at
// most five levels, so one input stays small.  Input: three control bytes
// (below), the address, then the values.
//
// Every lookup result lies in -13..1; an expansion's positive result is the
// number of addresses it handed out, a result of 0 or below hands out none
// (only a spent budget may have handed out some before); every address
// handed out has at most 252 characters; after each input every URL
// context is back on a free list.  Nothing may crash, overrun, leak or
// loop.
//
// Input text is made harmless before it reaches the library: "/" and ":"
// are left out (no absolute path, no URL scheme, no logical name) and "q"
// becomes "k" (no sequence-number keyword can be spelt, so no sequence
// file is written where the input says).  Three bytes stand for texts the
// input could not write itself: 0x01 n for n times 32 "x" (items near the
// 8192-character limit), 0x02 for the scratch directory with its slash
// (list, sender and header files laid out there) and 0x03 for a
// sequence-number keyword on the scratch sequence file.  Database entries
// are rewritten only when their value changed.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_installation.h"
#include "vorl/address/alias.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/config/url.h"
#include "vorl/enqueue/context.h"
#include "vorl/os/environment.h"
#include "vorl/pbl.h"
#include "vorl/sieve/filter_file.h"
#include "vorl/unixdb/database.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

namespace {

// ---- members ----

mm_master_record *member_record(char subaddress_char) {
    static mm_master_record *m = nullptr;
    if (m == nullptr) {
        m = static_cast<mm_master_record *>(calloc(1, sizeof(mm_master_record)));
        initstrings(&m->mail_off, "(NOMAIL)");
    }
    m->mailer_configuration.subaddress_char[0] = subaddress_char;
    return m;
}

bool separates(char ch, char sub_char) {
    return ch == '+' || ch == '/' || ch == '=' || (sub_char != '\0' && ch == sub_char);
}

// Element n (0-based) of text split at delim; empty when there is none.
std::string element(const std::string &text, int n, char delim) {
    size_t start = 0;
    for (int i = 0; i < n; ++i) {
        const size_t at = text.find(delim, start);
        if (at == std::string::npos) return "";
        start = at + 1;
    }
    const size_t end = text.find(delim, start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The insertion rules over strings, the look-behind held as text.
std::string model(const std::string &prefix, std::string_view pattern, const std::string &sub, char sub_char) {
    std::string out = prefix, held;
    bool component_start = true;
    const auto marked = [&] { return held.find('*') != std::string::npos; };
    const auto settle = [&] {
        if (marked()) {
            if (!sub.empty()) {
                if (held[0] != '*') out += held[0];
                const char last = held.back();
                out += last >= '0' && last <= '9' ? element(sub, last - '0', sub_char) : sub;
            }
        } else {
            out += held;
        }
        held.clear();
    };
    for (const char ch : pattern) {
        if (ch == '*') {
            if (marked()) {
                if (held[0] != '*') out += held[0];
                out += '*';
                held.clear();
            } else if (!held.empty() || component_start) {
                held += '*';
            } else {
                out += '*';
            }
            component_start = false;
            continue;
        }
        if (marked() && held.back() == '*' && ch >= '0' && ch <= '9') {
            held += ch;
            continue;
        }
        settle();
        component_start = false;
        if (ch == '!' || ch == '%' || ch == ':') {
            out += ch;
            component_start = true;
        } else if (separates(ch, sub_char)) {
            held = std::string(1, ch);
        } else {
            out += ch;
        }
    }
    settle();
    return out;
}

std::string_view take_part(std::string_view *rest) {
    const size_t at = rest->find('\n');
    std::string_view part = rest->substr(0, at);
    *rest = at == std::string_view::npos ? std::string_view() : rest->substr(at + 1);
    return part;
}

void members(const uint8_t *data, size_t size) {
    static const char kSubChars[8] = {'+', '-', '.', '\0', '*', '%', '1', '_'};
    const uint8_t control = data[0];
    const char sub_char = kSubChars[control & 7];
    const bool no_subaddress = (control & 8) != 0;
    const boolean mail_off = (control & 16) != 0 ? TRUE : FALSE;
    const size_t fill = data[1] % (VSTRING_CAPACITY + 1);
    std::string_view rest(reinterpret_cast<const char *>(data + 2), size - 2);
    const std::string_view sub_text = take_part(&rest);
    const std::string_view pattern = take_part(&rest);
    const std::string_view line_text = rest;

    mm_master_record *const started = mm_master_table;
    mm_master_table = member_record(sub_char);
    vstring sub;
    initstring(&sub, sub_text.data(), static_cast<int32_t>(sub_text.size()));

    // The pattern through mm_catsubaddress against the model.
    const std::string prefix(fill, 'a');
    vstring addr;
    initstring(&addr, prefix.data(), static_cast<int32_t>(prefix.size()));
    mm_catsubaddress(&addr, pattern.data(), static_cast<int32_t>(pattern.size()), &sub);
    if (addr.length < 0 || addr.length > VSTRING_CAPACITY) abort();
    const std::string want = model(prefix, pattern, std::string(sub.body, static_cast<size_t>(sub.length)), sub_char)
                                 .substr(0, VSTRING_CAPACITY);
    if (std::string_view(addr.body, static_cast<size_t>(addr.length)) != want) abort();

    // The line through mmc_next_user.
    if (no_subaddress) sub.length = -1;
    bigvstring line;
    biginitstring(&line, line_text.data(), static_cast<int32_t>(line_text.size()));
    size_t commas = 0;
    for (int32_t i = 0; i < line.length; ++i) commas += line.body[i] == ',' ? 1 : 0;
    int32_t lineptr = 1, entry = 0, index = 0;
    vstring raw;
    size_t count = 0;
    while (mmc_next_user(&addr, &raw, &entry, 0, nullptr, &index, mm_using_line, &line, &lineptr, &sub,
                         mail_off) == 1) {
        if (++count > commas + 1) abort();
        if (addr.length < 0 || addr.length > VSTRING_CAPACITY || raw.length < 0 || raw.length > VSTRING_CAPACITY)
            abort();
    }
    mm_master_table = started;
}

// ---- the scratch installation ----

constexpr const char kConfig[] =
    "local.test          $U@local.test\n"
    "other.test          $U@other.test$Mtcp_local\n"
    ".                   $U%$H@tcp-daemon.test\n"
    "\n"
    "l\n"
    "local.test\n"
    "\n"
    "tcp_local smtp\n"
    "tcp-daemon.test\n";

constexpr const char kOptions[] =
    "SUBADDRESS_CHAR=43\n"
    "MAX_URLS=8\n"
    "ALIAS_HASH_SIZE=16\n"
    "ALIAS_MEMBER_SIZE=32\n";

constexpr const char kMappings[] =
    "POSTERS\n"
    "  *|*@local.test|*    $Y\n"
    "  *                   $N\n"
    "\n"
    "MODERATORS\n"
    "  *mod@*              $Y\n";

// Files named through 0x02: lists (one locked), senders, moderators, header
// lines, a filter and the sequence file.
struct ScratchFile {
    const char *name;
    const char *text;
};
constexpr ScratchFile kFiles[] = {
    {"members", "a, b+*, c+*1 \\\n  , d\n\n,,,  (NOMAIL) e@other.test, \"x,y\"@local.test\n"},
    {"closed", "a\n"},
    {"closed-LOCKED", ""},
    {"senders", "mod@local.test\nother@other.test\n"},
    {"headers", "X-List: fuzz\nX-Long: a\n  b\n"},
    {"filter", "require \"fileinto\";\nif header :contains \"subject\" \"x\" { discard; }\n"},
    {"seq", "         41"},
};

// The alias file: plain members, a list kept in a file, a list whose
// file is locked, a moderated list and names of the databases.
constexpr const char kAliases[] =
    "fa: a, b+x, fb\n"
    "fb: <%Dmembers, [expandable], ^, &, *\n"
    "fc: <%Dclosed\n"
    "fd: <%Dmembers, [moderator_address] mod@local.test, [auth_list] %Dsenders\n"
    "fe: [header_addition] %Dheaders, fa, fe\n"
    "*@local.test: w+*@other.test\n";

std::string scratch;
int32_t free_at_start = 0;
mm_channel source_channel{};

std::string replaced(std::string text, const std::string &dir) {
    for (size_t at; (at = text.find("%D")) != std::string::npos;) text.replace(at, 2, dir);
    return text;
}

int32_t free_contexts() {
    int32_t n = 0;
    for (int32_t t = 0; t < MM_URL_LISTS; ++t)
        for (int32_t j = mm_url_lists[t]; j != 0 && n <= MM_URL_CONTEXTS; j = mm_url_contexts[j].url_next) ++n;
    return n;
}

void check_free_contexts(const char *where) {
    const int32_t n = free_contexts();
    if (n == free_at_start) return;
    fprintf(stderr, "alias_member_fuzz: %d URL contexts free after %s, %d at the start\n", n, where,
            free_at_start);
    abort();
}

// Input text made harmless, with the stand-in bytes replaced.
std::string harmless(std::string_view in, size_t limit) {
    std::string out;
    for (size_t i = 0; i < in.size() && out.size() < limit; ++i) {
        const char c = in[i];
        if (c == '/' || c == ':') continue;
        if (c == 'q' || c == 'Q') {
            out += 'k';
        } else if (c == '\x01') {
            const size_t n = i + 1 < in.size() ? static_cast<unsigned char>(in[++i]) : 0;
            out.append(n * 32, 'x');
        } else if (c == '\x02') {
            out += scratch;
        } else if (c == '\x03') {
            out += "[sequence_prefix] " + scratch + "seq";
        } else {
            out += c;
        }
    }
    if (out.size() > limit) out.resize(limit);
    return out;
}

// At most n members: the text up to its n-th comma.
std::string first_members(const std::string &value, int n) {
    size_t at = 0;
    for (int i = 0; i < n; ++i) {
        at = value.find(',', at);
        if (at == std::string::npos) return value;
        ++at;
    }
    return value.substr(0, at - 1);
}

// The value of name in database db (3 or 4), written when it changed.
void store(int32_t db, const char *name, const std::string &value, uint32_t bits) {
    struct Stored {
        int32_t db;
        std::string name, value;
        uint32_t bits;
    };
    static std::vector<Stored> stored;
    Stored *s = nullptr;
    for (Stored &one : stored)
        if (one.db == db && one.name == name) s = &one;
    if (s != nullptr && s->value == value && s->bits == bits) return;
    if (s == nullptr) s = &stored.emplace_back(Stored{db, name, "", 0});
    s->value = value;
    s->bits = bits;
    vstring n;
    initstrings(&n, name);
    bigvstring v;
    biginitstring(&v, value.data(), static_cast<int32_t>(value.size()));
    if (os_bigmake_database_entry(static_cast<os_databases>(db), &n, &v, TRUE, 1, TRUE, bits) != 1) {
        fprintf(stderr, "alias_member_fuzz: cannot store %s in database %d\n", name, db);
        abort();
    }
}

bool start() {
    static const bool ok = [] {
        const std::string t = vorl::fuzz::charset_tables_dir();
        // The databases are rewritten at every input: in memory when the
        // machine has a memory file system.  The directory goes at exit.
        scratch = vorl::fuzz::make_table_dir(
            access("/dev/shm", W_OK) == 0 ? "/dev/shm/alias_member_fuzz.XXXXXX" : "/tmp/alias_member_fuzz.XXXXXX",
            "VORL_TABLE=" + t + "\nVORL_QUEUE=%D\nVORL_LOG=%D\nVORL_LOCKS=%D\nVORL_TMP=%D\nVORL_SCRATCH=%D\n"
            "VORL_CONFIG_FILE=%Dvorl.cnf\nVORL_MAPPING_FILE=%Dmappings\nVORL_OPTION_FILE=%Doption.dat\n"
            "VORL_CONFIG_DATA=%Dnone.img\nVORL_CHARSET_DATA=%Dnone-charset.img\n"
            "VORL_ALIAS_FILE=%Daliases\nVORL_ALIAS_DATABASE=%Dsystem_aliases\n"
            "VORL_PERSONAL_ALIAS_DATABASE=%Dpersonal_aliases\nVORL_CONVERSION_FILE=%Dconversions\n"
            "VORL_NAME_CONTENT_FILE=" + t + "namecontent.txt\nVORL_CHARSET_OPTION_FILE=" + t +
            "charset_option.dat\n");
        unsetenv("VORL_CONFIG_DATA");
        unsetenv("VORL_CHARSET_DATA");
        unsetenv("VORL_CHARSET_OPTION_FILE");
        vorl::fuzz::write_file(scratch + "vorl.cnf", kConfig, sizeof kConfig - 1);
        vorl::fuzz::write_file(scratch + "option.dat", kOptions, sizeof kOptions - 1);
        vorl::fuzz::write_file(scratch + "mappings", kMappings, sizeof kMappings - 1);
        const std::string aliases = replaced(kAliases, scratch);
        vorl::fuzz::write_file(scratch + "aliases", aliases.data(), aliases.size());
        vorl::fuzz::write_file(scratch + "conversions", "", 0);
        for (const ScratchFile &f : kFiles) vorl::fuzz::write_file(scratch + f.name, f.text, strlen(f.text));
        if (mm_init() != RP_OK) {
            fprintf(stderr, "alias_member_fuzz: start-up failed: %.*s\n", mm_global_reply.rp_line.length,
                    mm_global_reply.rp_line.body);
            abort();
        }
        // A small block cache: closing a key file walks the whole cache,
        // and these databases are written and reopened at every input.
        pblKfInit(16);
        // The expansion traces go nowhere.
        os_environment.output_file = fopen("/dev/null", "w");
        memset(source_channel.chancode, ' ', sizeof source_channel.chancode);
        memcpy(source_channel.chancode, "tcp_local", 9);
        // Both databases exist before the first lookup.
        for (int32_t db : {3, 4}) store(db, "list", "x", 0);
        free_at_start = free_contexts();
        atexit([] {
            for (int32_t db : {3, 4}) os_close_database(static_cast<os_databases>(db));
            std::error_code ignored;
            std::filesystem::remove_all(scratch, ignored);
        });
        return true;
    }();
    return ok;
}

// A submission context as the alias layer reads it; its header additions
// and filters go with it.
struct Context {
    std::unique_ptr<mm_context> c = std::make_unique<mm_context>();
    Context(uint8_t control, bool reprocessing, int32_t debug) {
        static const char *const kFrom[4] = {"", "Moderator <MOD@local.test>", "other@other.test", nullptr};
        const std::string long_from = "\"" + std::string(260, 'n') + "\" <mod@local.test>";
        initstrings(&c->mm_mapped_return_address, kFrom[control & 3] ? kFrom[control & 3] : long_from.c_str());
        initstrings(&c->mm_return_address, "owner@other.test");
        initstrings(&c->mm_username, (control & 4) ? "admin" : "");
        initstrings(&c->mm_host, "local.test");
        c->mm_source_channel = &source_channel;
        c->mm_reprocessing = reprocessing ? TRUE : FALSE;
        c->mm_context_debug = debug;
        c->mm_blocklimit = 100;
        c->mm_linelimit = 1000;
        c->mm_expectedblocks = (control & 8) ? 500 : 2;
        c->mm_expectedlines = 10;
    }
    ~Context() {
        mm_dispose_header_additions(c.get());
        mm_dispose_sieve_state(c.get());
        mm_dispose_eval_context(&c->mm_int_eval_context);
    }
};

// ---- lookups ----

// Byte 0: expanding (1), a context (2), the personal database (4, else the
// system one), private_list (8), the context reprocessing (16),
// USE_ALIAS_DATABASE 2 (32).  Byte 1: the originator (3: none, the
// moderator, someone else, a rendering longer than 252), the context's user
// name (4), a message over the block limit (8), a subaddress given (16),
// the stored status bits (96), debug level 2 (128).
void lookup(const uint8_t *data, size_t size) {
    if (size < 3) return;
    const uint8_t a = data[0], b = data[1];
    const boolean expanding = (a & 1) ? TRUE : FALSE;
    const bool with_context = (a & 2) != 0;
    const int32_t db = (a & 4) ? personal_alias_database : alias_database;
    const boolean private_list = (a & 8) ? TRUE : FALSE;
    const bool reprocessing = (a & 16) != 0;
    mm_master_table->use_alias_database = (a & 32) ? 2 : 1;
    static const uint32_t kBits[4] = {0, 0x20000000, 0x40000000, 0x60000001};
    std::string_view rest(reinterpret_cast<const char *>(data + 2), size - 2);
    const std::string sub_text = harmless(take_part(&rest), VSTRING_CAPACITY);
    const bool with_sub = (b & 16) != 0;
    store(db, "list", harmless(rest, BIGVSTRING_CAPACITY), kBits[(b >> 5) & 3]);

    std::unique_ptr<Context> context;
    if (with_context) context = std::make_unique<Context>(b, reprocessing, (b & 128) ? 2 : 0);
    mm_context *const c = context ? context->c.get() : nullptr;
    vstring adr, xadr, sub;
    initstrings(&adr, "list");
    initstrings(&xadr, "list@local.test");
    initstring(&sub, sub_text.data(), static_cast<int32_t>(sub_text.size()));
    int32_t status_bits = 0, alias_index = 0, alias_using = -1, alias_lineptr = 1;
    bigvstring alias_line;
    biginitstrings(&alias_line, "");
    vstring envelope_from{}, reply_to{}, errors_to{}, warnings_to{}, comments{}, username{}, list_tag{};
    vstring private_name{}, list_name{}, digest_delta{};
    int32_t sequence_number = 0, delivery_receipt = 0, read_receipt = 0, holdit = 0;
    boolean receivedfor = FALSE, receivedfrom = FALSE;
    mm_sieve *sieve = nullptr;
    mm_header_addition_record *header_addition = nullptr;
    mm_alias_arguments arguments{};
    const int32_t r = mm_alias_lookup_database(
        c, &adr, &xadr, with_sub ? &sub : nullptr, db, &status_bits, &alias_index, &alias_using, &alias_line,
        &alias_lineptr, &envelope_from, &reply_to, &errors_to, &warnings_to, &comments, &username, &list_tag,
        &sequence_number, &delivery_receipt, &read_receipt, expanding, private_list, &private_name, &list_name,
        &digest_delta, &receivedfor, &receivedfrom, &holdit, &sieve, &header_addition, &arguments);
    if (r < MM_ALIAS_BUDGET_SPENT || r > MM_ALIAS_FOUND) {
        fprintf(stderr, "alias_member_fuzz: lookup result %d\n", r);
        abort();
    }
    if (r == MM_ALIAS_FOUND) {
        if (alias_using != mm_using_file && alias_using != mm_using_line) abort();
        // Drained: a list file gives at most one member per byte.
        vstring addr, raw;
        int32_t entry = 0;
        size_t count = 0;
        while (mmc_next_user(&addr, &raw, &entry, 0, c, &alias_index, alias_using, &alias_line, &alias_lineptr,
                             with_sub ? &sub : nullptr, TRUE) == 1) {
            if (++count > 1000000) abort();
            if (addr.length < 0 || addr.length > VSTRING_CAPACITY || raw.length < 0 || raw.length > VSTRING_CAPACITY)
                abort();
        }
        if (alias_using == mm_using_file && alias_index != 0) abort();
    }
    check_free_contexts("a lookup");
}

// ---- expansions ----

struct Handed {
    int32_t count = 0;
};

void hand_out(void *pcontext, const vstring *expansion) {
    if (expansion == nullptr || expansion->length < 0 || expansion->length > VSTRING_CAPACITY) abort();
    if (pcontext != nullptr) ++static_cast<Handed *>(pcontext)->count;
}

// Byte 0: a context (1), personal aliases consulted (2), the context's
// aliases allowed (60).  Byte 1: ALIAS_MAGIC (7: one of eight), ALIAS_DOMAINS
// (56), the local channel's subaddresstransfer (192).  Byte 2: the level
// limit (7: 1 to 5 levels), USE_ALIAS_DATABASE 0 (8), no callback context
// (16), the originator (96, as for the lookups), debug level 2 (128).
void expansion(const uint8_t *data, size_t size) {
    if (size < 4) return;
    const uint8_t a = data[0], b = data[1], d = data[2];
    static const int32_t kMagic[8] = {98764321, 4, 3, 1, 431, 134, 0, 5};
    mm_master_table->alias_magic = kMagic[b & 7];
    mm_master_table->alias_domains = (b >> 3) & 7;
    mm_master_table->max_alias_levels = 1 + (d & 3) + ((d >> 2) & 1);
    mm_master_table->use_alias_database = (d & 8) ? 0 : 1;
    mm_master_table->use_personal_aliases = (a & 2) ? TRUE : FALSE;
    if (mm_local_channel != nullptr) mm_local_channel->subaddresstransfer = (b >> 6) & 3;
    const bool with_context = (a & 1) != 0;
    const bool counted = (d & 16) == 0;

    std::string_view rest(reinterpret_cast<const char *>(data + 3), size - 3);
    const std::string mbox_text = harmless(take_part(&rest), VSTRING_CAPACITY);
    // Three names in the system database and one of them again in the
    // personal one; the alias file has the wildcard.
    static const struct {
        int32_t db;
        const char *name;
    } kEntries[4] = {{alias_database, "a"}, {alias_database, "b"}, {alias_database, "c+*"},
                     {personal_alias_database, "a"}};
    for (const auto &e : kEntries)
        store(e.db, e.name, first_members(harmless(take_part(&rest), BIGVSTRING_CAPACITY), 6), 0);

    std::unique_ptr<Context> context;
    if (with_context) {
        context = std::make_unique<Context>((d >> 5) & 3, false, (d & 128) ? 2 : 0);
        context->c->mm_aliases_allowed = (a >> 2) & 15;
    }
    vstring mbox;
    initstring(&mbox, mbox_text.data(), static_cast<int32_t>(mbox_text.size()));
    Handed handed;
    const int32_t r = mmc_expand_alias(context ? context->c.get() : nullptr, &mbox, counted ? &handed : nullptr,
                                       hand_out);
    if (r < MM_ALIAS_BUDGET_SPENT) abort();
    if (counted && r > 0 && r != handed.count) {
        fprintf(stderr, "alias_member_fuzz: expansion gave %d, handed out %d\n", r, handed.count);
        abort();
    }
    if (counted && r <= 0 && r != MM_ALIAS_BUDGET_SPENT && handed.count != 0) {
        fprintf(stderr, "alias_member_fuzz: expansion gave %d after handing out %d\n", r, handed.count);
        abort();
    }
    check_free_contexts("an expansion");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || !start()) return 0;
    switch (data[0] >> 6) {
    case 2: lookup(data, size); break;
    case 3: expansion(data, size); break;
    default: members(data, size); break;
    }
    return 0;
}
