// header_rewrite_fuzz.cc - random address and message-identifier lines
// through mmc_sender_rewrite on a small fixed installation (a few rewrite
// rules, two channels, REVERSE, PERSONAL_NAMES and COMMENT_STRINGS
// tables) with an overflow callback: no crash, no endless run, no leak,
// and every address line written (each part the callback is handed, and
// what is left in the line) parses again with ap_parse.
//
// Input: byte 0 picks identifier line or not, reverse, backward, the
// address type (source routes or percents) and the comment treatment; byte 1 the display-name
// treatment and the limits; byte 2 the use_reverse_database bits (times
// 4, the low bits kept); the rest is the line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_installation.h"
#include "vorl/address/parse.h"
#include "vorl/address/route.h"
#include "vorl/config/master.h"
#include "vorl/os/environment.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

namespace {

constexpr const char kConfig[] =
    "local.test          $U@local.test\n"
    "a.test              $U@a.test$Mtcp_local\n"
    "r.test              $U%$H@tcp-daemon.test\n"
    ".b.test             $U%$H.b.test@tcp-daemon.test\n"
    "[127.0.0.1]         $U@local.test\n"
    ".                   $U%$H@tcp-daemon.test\n"
    "\n"
    "l\n"
    "local.test\n"
    "\n"
    "tcp_local smtp\n"
    "tcp-daemon.test\n";

constexpr const char kMappings[] =
    "REVERSE\n"
    "  *@*.b.test      $0@b.test$Y\n"
    "  *@r.test        $0@a.test$A$F$($>$Y\n"
    "  *@gone.test     $Y\n"
    "  *@d.test        $0@b.test$D$Y\n"
    "  *@p.test        Q$ R$ <$0@b.test>$Y\n"
    "\n"
    "PERSONAL_NAMES\n"
    "  *|*@a.test      $0$ (A)$Y\n"
    "\n"
    "COMMENT_STRINGS\n"
    "  (*x*)|          (y)$Y\n";

bool started() {
    static const bool ok = [] {
        const std::string t = vorl::fuzz::charset_tables_dir();
        const std::string d = vorl::fuzz::make_table_dir(
            "/tmp/header_rewrite_fuzz.XXXXXX",
            "VORL_TABLE=" + t + "\nVORL_QUEUE=%D\nVORL_LOG=%D\nVORL_LOCKS=%D\nVORL_TMP=%D\nVORL_SCRATCH=%D\n"
            "VORL_CONFIG_FILE=%Dvorl.cnf\nVORL_MAPPING_FILE=%Dmappings\nVORL_OPTION_FILE=%Doption.dat\n"
            "VORL_CONFIG_DATA=%Dnone.img\nVORL_CHARSET_DATA=%Dnone-charset.img\n"
            "VORL_REVERSE_DATABASE=%Dreverse\nVORL_FORWARD_DATABASE=%Dforward\nVORL_ALIAS_FILE=%Daliases\n"
            "VORL_CONVERSION_FILE=%Dconversions\n"
            "VORL_NAME_CONTENT_FILE=" + t + "namecontent.txt\nVORL_CHARSET_OPTION_FILE=" + t +
            "charset_option.dat\n");
        unsetenv("VORL_CONFIG_DATA");
        unsetenv("VORL_CHARSET_DATA");
        unsetenv("VORL_CHARSET_OPTION_FILE");
        vorl::fuzz::write_file(d + "vorl.cnf", kConfig, sizeof kConfig - 1);
        vorl::fuzz::write_file(d + "mappings", kMappings, sizeof kMappings - 1);
        for (const char *empty : {"option.dat", "aliases", "conversions"}) vorl::fuzz::write_file(d + empty, "", 0);
        if (mm_init() != RP_OK) {
            fprintf(stderr, "header_rewrite_fuzz: start-up failed: %.*s\n", mm_global_reply.rp_line.length,
                    mm_global_reply.rp_line.body);
            abort();
        }
        return true;
    }();
    return ok;
}

struct Run {
    bool ids;
    int parts = 0;
};

void check_reparses(const std::string &text, bool ids) {
    if (ids || text.empty()) return;
    bigvstring b;
    biginitstring(&b, text.data(), static_cast<int32_t>(text.size() > BIGVSTRING_CAPACITY ? BIGVSTRING_CAPACITY
                                                                                          : text.size()));
    if (text.size() > BIGVSTRING_CAPACITY) return;  // a chained part: its cut falls anywhere
    ap_address_list *list = ap_parse(&b, nullptr);
    if (list == nullptr) {
        fprintf(stderr, "header_rewrite_fuzz: written line does not parse: %s\n", text.c_str());
        abort();
    }
    ap_dispose_address_list(list);
}

std::string joined(const bigvstring &line, const bigvstringl *chain) {
    std::string s(line.body, static_cast<size_t>(line.length));
    for (const bigvstringl *n = chain; n != nullptr; n = n->link)
        s.append(n->val.body, static_cast<size_t>(n->val.length));
    return s;
}

void overflow(void *context, const bigvstring *text, const bigvstringl *chain) {
    Run *run = static_cast<Run *>(context);
    run->parts += 1;
    check_reparses(joined(*text, chain), run->ids);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3 || !started()) return 0;
    const uint8_t a = data[0], b = data[1];
    Run run{(a & 1) != 0};
    const boolean reverse = (a & 2) != 0, backward = (a & 4) != 0;
    // sourceroute or percents: a bang path is no RFC 822 address to parse.
    const int32_t type = (a >> 3) & 1;
    const int32_t comments = (a >> 5) % 5;
    const int32_t personal = b % 5;
    const int32_t max_addresses = 1 + (b >> 3) % 4;
    const int32_t max_chars = (b & 4) ? 300 : 100000;
    mm_master_table->use_reverse_database = static_cast<int32_t>(data[2]) * 4 + (a >> 6);
    const std::string text(reinterpret_cast<const char *>(data) + 3, size - 3);
    if (text.size() > BIGVSTRING_CAPACITY) return 0;
    bigvstring line;
    biginitstring(&line, text.data(), static_cast<int32_t>(text.size()));
    // Whether the line parses at all: an unparsable line is left as it is.
    ap_address_list *probe = mmc_address_to_tree(nullptr, &line, nullptr, 0, 0, 0, TRUE);
    const bool parses = probe != nullptr;
    ap_dispose_address_list(probe);
    bigvstringl *chain = nullptr;
    mmc_sender_rewrite(nullptr, &line, &chain, run.ids, reverse, backward, type, comments, personal, 0, 0,
                       max_addresses, max_chars, &run, overflow);
    if (parses) check_reparses(joined(line, chain), run.ids);
    dispose_bigvstringl_list(&chain);
    return 0;
}
