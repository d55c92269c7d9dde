// demo.cc - the library doing its work on a throwaway installation.
//
// Run by scripts/demo with the installation's root as its argument.  Each
// section shows one service of the library and prints what it did.

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include <sys/stat.h>

#include <string>
#include <utility>

#include "vorl/md.h"
#include "vorl/os/hold.h"
#include "vorl/os/names.h"
#include "vorl/os/tailor.h"
#include "vorl/status.h"
#include "vorl/unixdb/database.h"
#include "vorl/util/encdec.h"
#include "vorl/util/encodings.h"
#include "vorl/util/options.h"
#include "vorl/util/number.h"
#include "vorl/util/reply.h"
#include "vorl/util/search.h"
#include "vorl/util/strings.h"
#include "vorl/util/symtab.h"

namespace {

// The precision taken from s.length bounds the print, so the body is read by its count and not up
// to a terminating NUL. The number in parentheses is that same count.
void show(const char *what, const vstring &s) {
    std::printf("  %-34s \"%.*s\" (%d)\n", what, s.length, s.body, s.length);
}

void counted_strings() {
    std::printf("Counted strings\n");
    vstring s;
    initstrings(&s, "postmaster");
    catvstrings(&s, "@example.com");
    show("built by appending:", s);
    vstring big;
    initstrings(&big, "");
    // Thirty appends of ten characters ask for 300. The length is printed instead of the text, as
    // it alone tells how much was kept.
    for (int i = 0; i < 30; ++i) catvstrings(&big, "0123456789");
    std::printf("  %-34s %d characters\n", "300 appended, cut at:", big.length);
    vstring other;
    initstrings(&other, "PostMaster@EXAMPLE.com");
    std::printf("  %-34s %s\n", "same mailbox as the first?", vaddressequal(&s, &other) ? "yes" : "no");
    vstring pat;
    initstrings(&pat, "EXAMPLE");
    // The pattern is in capitals and s in small letters, so this search has to ignore case too.
    // "postmaster@" takes eleven characters, which puts the match at the twelfth.
    std::printf("  %-34s %d\n", "\"EXAMPLE\" found at position:", vstringfind(&s, &pat, 1));
}

void numbers() {
    std::printf("Numbers\n");
    vstring s;
    // The one string serves all three conversions. It is emptied before each, or a result would be
    // added behind the one before it.
    initstrings(&s, "");
    catinteger(&s, 255, 16, 0);
    show("255 in base 16:", s);
    initstrings(&s, "");
    catinteger(&s, -5, 10, 4);
    show("-5 padded to 4:", s);
    initstrings(&s, "");
    // catreal takes the number by address, so it needs a variable and not a literal.
    double x = 12345.6;
    catreal(&s, &x, 6, 3, 6);
    show("12345.6 in engineering form:", s);
}

void replies_and_status() {
    std::printf("Reply values and status codes\n");
    for (rp_replyval v : {9, 139, 170, 224, 57}) {
        vstring text;
        initstrings(&text, "");
        catvorlmessage(&text, v);
        // The low bit of the code decides the word printed last: an odd code such as 1 counts as
        // success, an even one as failure.
        int32_t code = rpvaluetoerror(v);
        std::printf("  reply %3d %-26.*s -> %d %s (%s)\n", v, text.length, text.body, code,
                    VORLerrorToText(code), (code & 1) ? "success" : "failure");
    }
}

void symbol_table() {
    std::printf("Symbol table\n");
    sy_tableentry table[16];
    sy_initialize(table, 16, 0);
    const char *names[] = {"tcp_local", "l", "conversion", "bitbucket"};
    for (const char *n : names) {
        vstring name;
        initstrings(&name, n);
        // sy_find gets entry by address, so it is set to 16, the size of the table, for each call
        // and does not carry over what the last call left there.
        int32_t entry = 16;
        sy_find(&name, table, 16, sy_newsym, &entry, 16);
    }
    vstring probe;
    // The name went in as tcp_local. Finding it in capitals shows that the table compares without
    // regard to case, and sy_oldsym asks for an existing entry where the loop above used
    // sy_newsym.
    initstrings(&probe, "TCP_LOCAL");
    int32_t entry = 16;
    sy_error err = sy_find(&probe, table, 16, sy_oldsym, &entry, 16);
    std::printf("  %-34s %s, entry %d\n", "lookup of TCP_LOCAL:", err == sy_success ? "found" : "absent",
                entry);
}

// Replaces the file if it exists. A short text stays in the stdio buffer until fclose writes it
// out, so the result comes from fclose: a disk found full at that point gives false.
bool write_file(const std::string &path, const char *text) {
    FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    std::fputs(text, f);
    return std::fclose(f) == 0;
}

// A tailor file naming the table directory, and an option file read through
// a logical name, with an include file and tailor references.
void installation(const std::string &root) {
    std::printf("Installation\n");
    // The results of mkdir are not looked at. A directory that exists already does no harm, and a
    // missing etc or table shows below, when write_file cannot open its file there. Each call
    // makes one level only, so root itself must exist.
    mkdir((root + "/etc").c_str(), 0755);
    mkdir((root + "/table").c_str(), 0755);
    mkdir((root + "/queue").c_str(), 0755);
    mkdir((root + "/locks").c_str(), 0755);
    std::string tailor = "VORL_TABLE=" + root + "/table/\nVORL_HOST_NAME=relay.example.com\n" +
                         "VORL_QUEUE=" + root + "/queue/\nVORL_HOLD=" + root + "/table/hold.list\n" +
                         "VORL_LANG=" + root + "/lang/\n" +
                         "VORL_ALIAS_DATABASE=" + root + "/table/aliasesdb\n" +
                         "VORL_GENERAL_DATABASE=" + root + "/table/generaldb\n" +
                         "VORL_NAME_CONTENT_FILE=" + root + "/table/namecontent.txt\n" +
                         "VORL_CHARSET_OPTION_FILE=" + root + "/table/charset_option.dat\n" +
                         "VORL_OPTION_FILE=" + root + "/table/option.dat\n" +
                         "VORL_CONFIG_FILE=" + root + "/table/vorl.cnf\n" +
                         "VORL_ALIAS_FILE=" + root + "/table/aliases\n" +
                         "VORL_MAPPING_FILE=" + root + "/table/mappings\n" +
                         "VORL_CONVERSION_FILE=" + root + "/table/conversions\n" +
                         "VORL_SECURITY_CONFIG_FILE=" + root + "/table/security.cnf\n" +
                         "VORL_FRUITS_LIST=" + root + "/table/fruits\n" +
                         "VORL_CONFIG_DATA=" + root + "/table/vorl.cnf.img\n" +
                         "VORL_CHARSET_DATA=" + root + "/table/charset.img\n" +
                         "VORL_LOG_INFO_KEY=" + root + "/locks/log_info\n" +
                         "VORL_ASSOC_INFO_KEY=" + root + "/locks/assoc_info\n";
    // The tailor file comes first, because the names beginning with VORL_TABLE: below are resolved
    // through it. The first write that fails ends the chain. In demo.opt the GREETING value runs
    // over two lines, joined by the backslash at the end of the first.
    if (!write_file(root + "/etc/vorl_tailor", tailor.c_str()) ||
        !write_file(root + "/table/limits.opt", "MAX_RECIPIENTS=16%64\n") ||
        !write_file(root + "/table/demo.opt",
                    "! the demo's option file\n"
                    "<VORL_TABLE:limits.opt\n"
                    "OFFICIAL_HOST=&/VORL_HOST_NAME/\n"
                    "GREETING=ready \\\n"
                    "  for mail\n")) {
        std::printf("  cannot write the installation under %s\n", root.c_str());
        return;
    }
    vstring name, value;
    initstrings(&name, "VORL_TABLE:demo.opt");
    // The resolved name goes to value just to be shown. read_options_file is handed name, still in
    // its logical form, and does its own resolving.
    os_get_tailor(&name, &value);
    show("VORL_TABLE:demo.opt is", value);
    option *opts = nullptr;
    if (!read_options_file(&name, &opts, 0)) {
        std::printf("  the option file did not read\n");
        return;
    }
    hash_options(opts);
    for (const char *opt : {"OFFICIAL_HOST", "GREETING"}) {
        vstring key;
        initstrings(&key, opt);
        // The lookup takes the address of the list pointer and so could move it. It gets a copy,
        // since opts must still stand at the head for the next lookup and for dispose_options.
        option *head = opts;
        if (get_option_string(&head, &key, &value)) show((std::string(opt) + ":").c_str(), value);
    }
    vstring key;
    // This option stands in limits.opt alone, so finding it shows that the include line in
    // demo.opt was followed.
    initstrings(&key, "MAX_RECIPIENTS");
    int32_t limit = 0;
    option *head = opts;
    if (get_option_int(&head, &key, &limit))
        std::printf("  %-34s %d (from the include file)\n", "MAX_RECIPIENTS:", limit);
    dispose_options(&opts);
}

// A short text encoded and decoded again in several transfer encodings.
void encodings() {
    std::printf("Transfer encodings\n");
    // The text has letters outside ASCII and an equals sign, which quoted-printable must escape
    // because it uses that character as its own escape.
    const char *text = "Grüße from the relay = 100%";
    struct {
        const char *name;
        content_encodings encoding;
    } kinds[] = {{"base64", content_encoding_base64},
                 {"quoted-printable", content_encoding_quoted_printable},
                 {"hexadecimal", content_encoding_hexadecimal},
                 {"base32", content_encoding_base32},
                 {"base85", content_encoding_base85}};
    for (const auto &k : kinds) {
        bigvstring work;
        biginitstrings(&work, text);
        rp_replyval rc = encdec_one(TRUE, k.encoding, &work, 0, FALSE);
        // encdec_one works in place, so the encoded form is copied out here, before the decoding
        // overwrites work.
        std::string encoded(work.body, static_cast<size_t>(work.length));
        // When the encoding fails, the decoding is skipped and rc keeps the failure for the check
        // in the printout.
        rc = rp_isgood(rc) ? encdec_one(FALSE, k.encoding, &work, 0, FALSE) : rc;
        // Line ends at the end of the decoded text are dropped before comparing; the text that
        // went in has none.
        std::string decoded(work.body, static_cast<size_t>(work.length));
        while (!decoded.empty() && (decoded.back() == '\n' || decoded.back() == '\r')) decoded.pop_back();
        std::printf("  %-17s %-46s %s\n", k.name, encoded.c_str(),
                    rp_isgood(rc) && decoded == text ? "decodes back" : "did not decode back");
    }
}

// A message file name made in a channel's queue and its attempt counter
// counted down (holding the channel needs the configuration: see
// demo_configuration).
void queue(const std::string &root) {
    std::printf("Queue\n");
    ch_chancode channel;
    // A channel code is a field of fixed width filled up with blanks, with no NUL to end it. The
    // blanks must go in first, as filling afterwards would wipe out the name; 9 is the length of
    // tcp_local.
    std::memset(channel, ' ', sizeof channel);
    std::memcpy(channel, "tcp_local", 9);
    int32_t subdir = 5, chanpos = 0;
    vstring name;
    // chanpos comes back as the offset in name at which the part worth showing begins. With a name
    // of 60 characters and an offset of 40, the last 20 are printed.
    os_create_filename(channel, &subdir, 1, &name, &chanpos, FALSE);
    std::printf("  %-34s %.*s\n", "new message file:", name.length - chanpos, name.body + chanpos);
    // The std::string is cut at name.length and gives fopen the NUL-terminated path it needs. The
    // file is left empty.
    if (FILE *f = std::fopen(std::string(name.body, name.length).c_str(), "w")) std::fclose(f);
    // The call takes name by address and the next one goes on from what it left there, so the
    // order of the two matters. Both printouts reuse the offset in chanpos, which holds while the
    // part before it keeps its length.
    int32_t attempts = os_increment_filename(&name, TRUE, FALSE);
    std::printf("  %-34s %.*s (%d attempt)\n", "after a failed delivery:", name.length - chanpos,
                name.body + chanpos, attempts);
    attempts = os_increment_filename(&name, TRUE, TRUE);
    std::printf("  %-34s %.*s (%d attempts)\n", "held after the next one:", name.length - chanpos,
                name.body + chanpos, attempts);
    (void)root;
}

void digests() {
    std::printf("Digests and a CRAM exchange\n");
    vstring text;
    initstrings(&text, "abc");
    // Each algorithm starts from a fresh md_init, is fed the text and then written as two
    // hexadecimal digits per byte: 32 for the 16 bytes of md5, 40 for the 20 of rmd160.
    for (md_algorithms alg : {md2, md4, md5, sha, rmd128, rmd160}) {
        md_type md;
        md_init(&md, alg);
        md_vstring(&md, &text, FALSE);
        vstring hex;
        md_encode(&md, content_encoding_hexadecimal, FALSE, &hex);
        std::printf("  %-10s of \"abc\": %.*s\n", md_hash_name(alg), hex.length, hex.body);
    }
    // The server's challenge and the client's answer (the example exchange
    // of the CRAM-MD5 mechanism's definition).
    const char *challenge = "<1896.697170952@postoffice.reston.mci.net>";
    // The extra byte is for the NUL, as the answer is printed with a plain %s.
    char response[MD_CRAM_RESPONSE_LENGTH + 1];
    md_cram_generate(challenge, "tim", "tanstaaftanstaaf", response, md5);
    std::printf("  %-34s %s\n", "server challenge:", challenge);
    std::printf("  %-34s %s\n", "client answer:", response);
}

// Entries stored in and found in the keyed alias database, and a counter.
void keyed_databases() {
    std::printf("Keyed databases\n");
    const std::pair<const char *, const char *> entries[] = {
        {"postmaster", "root@relay.example.com"},
        {"Abuse", "security@relay.example.com"},
        {"abuse-reports", "reports@relay.example.com"},
    };
    for (auto [name, value] : entries) {
        vstring n, v;
        initstrings(&n, name);
        initstrings(&v, value);
        // A result of 1 means stored. The store repeated after the loop expects -2, the result for
        // a name that exists already.
        int rc = os_make_database_entry(alias_database, &n, &v, TRUE, 0, FALSE, 0);
        std::printf("  %-34s %s\n", (std::string("store ") + name + ":").c_str(), rc == 1 ? "stored" : "refused");
    }
    vstring n, v;
    initstrings(&n, "postmaster");
    initstrings(&v, "someone@else");
    int rc = os_make_database_entry(alias_database, &n, &v, TRUE, 0, FALSE, 0);
    std::printf("  %-34s %s\n", "store postmaster again:", rc == -2 ? "refused, the name exists" : "stored");
    os_search_context ctx;
    os_status_bits bits = 0;
    // Stored in small letters and looked up in capitals. The address shown should be the one from
    // the loop, since the second store was to be refused.
    initstrings(&n, "POSTMASTER");
    if (os_search_database(alias_database, &n, &v, &bits, search_first, ctx) == 1)
        show("look up POSTMASTER:", v);
    std::printf("  %-34s\n", "names beginning with \"abuse\":");
    initstrings(&n, "abuse");
    // The first call starts the walk and the later ones continue it through ctx, until a result
    // other than 1 ends it.
    for (os_search_types how = search_first_root; os_search_database(alias_database, &n, &v, &bits, how, ctx) == 1;
         how = search_next_root) {
        std::printf("    %.*s -> %.*s\n", n.length, n.body, v.length, v.body);
        // n carries the prefix in and the found name out, so the prefix is put back before each
        // further call. Otherwise a hit on abuse-reports would make that the prefix for the next
        // search.
        initstrings(&n, "abuse");
    }
    initstrings(&n, "deliveries");
    int count = 0;
    // Each call adds 1 and leaves the new value in count, so 3 is printed only if the counter had
    // no value before.
    for (int i = 0; i < 3; ++i) os_database_increment_atomic(general_database, TRUE, &n, 1, &count);
    std::printf("  %-34s %d\n", "counter after three increments:", count);
    initstrings(&n, "abuse-reports");
    rc = os_delete_database_entry(alias_database, &n);
    // Searched for again after the deletion: the result must be 0, not found, as well as 1 from
    // the deletion itself.
    int again = os_search_database(alias_database, &n, &v, &bits, search_first, ctx);
    std::printf("  %-34s %s\n", "delete abuse-reports:", rc == 1 && again == 0 ? "deleted, no longer found" : "failed");
    os_close_database(alias_database);
    os_close_database(general_database);
}

}  // namespace

void demo_headers(const std::string &root);
void demo_charsets();
void demo_expressions();
void demo_configuration();
void demo_aliases();
void demo_directory();
void demo_queue();
void demo_submit();
void demo_dequeue();
void demo_road();
void demo_queue_cache();
void demo_log();
void demo_counters();
void demo_maps();
void demo_encoded_words();
void demo_dates();
void demo_addresses();
void demo_mime(const char *message_path);
void demo_mac(const std::string &root);
void demo_filter();
void demo_vacation(const std::string &root);
void demo_routing();
void demo_fixups();
void demo_start();
void demo_recipients();

int main(int argc, char **argv) {
    std::printf("VORL demo on the installation %s\n\n", argc > 1 ? argv[1] : "(none)");
    counted_strings();
    numbers();
    replies_and_status();
    symbol_table();
    encodings();
    digests();
    if (argc > 1) {
        // This has to come before the other sections in the block, as it writes the tailor file
        // and makes the directories that it names.
        installation(argv[1]);
        queue(argv[1]);
        keyed_databases();
        demo_headers(argv[1]);
        demo_charsets();
        demo_maps();
        demo_encoded_words();
        demo_dates();
        demo_addresses();
        demo_expressions();
        demo_filter();
        demo_configuration();
        demo_aliases();
        demo_directory();
        demo_queue();
        demo_submit();
        demo_dequeue();
        demo_road();
        demo_start();
        demo_recipients();
        demo_queue_cache();
        demo_log();
        demo_counters();
        demo_vacation(argv[1]);
        demo_routing();
        demo_fixups();
        demo_mac(argv[1]);
    }
    // Arguments after the root are message files: with a root and two paths argc is 4, and
    // demo_mime runs for arguments 2 and 3.
    for (int i = 2; i < argc; ++i) demo_mime(argv[i]);
    // The status is 0 whatever the sections report; a failure shows in the printed text only.
    return 0;
}
