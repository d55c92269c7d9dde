// demo_config.cc - starting the configuration on site-a's option files and
// writing the options back as an option file.
//
// The demo's script copies site-a's option files into the installation's
// table directory; the tailor file names the option file.  Start-up reads
// "VORL_TABLE:maximum.dat" and the option file (with its include), starts
// the character-set module and reads the main configuration file; the
// record it filled stays readable until the next start-up (after a
// failure too), so the demo shows what it read and writes it back.  With
// the configuration read, the channel tcp_local is held and released
// through the hold list and shown as its display lines, and the circuit
// check's results file is read (without changing it) and shown as the
// display lines of its three paths.  Before that the configuration is
// started in two fresh processes, from the text files and from the
// compiled image the configuration compiler writes from them, and both
// times are shown; the demo itself then starts from the image, and shows
// the security options (read on first use) and the fruits list.

#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/charset.h"
#include "vorl/address/channel.h"
#include "vorl/address/rewrite.h"
#include "vorl/config/conversion_match.h"
#include "vorl/config/mapping.h"
#include "vorl/config/master.h"
#include "vorl/config/option_file.h"
#include "vorl/config/pool.h"
#include "vorl/config/readers.h"
#include "vorl/config_states.h"
#include "vorl/os/tailor.h"
#include "vorl/config/url.h"
#include "vorl/monitor/circuit_check.h"
#include "vorl/os/hold.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"
#include "vorl/util/symtab.h"

namespace {

std::string text_of(const vstring &v) { return std::string(v.body, static_cast<size_t>(v.length < 0 ? 0 : v.length)); }

void show_record(const mm_master_record &m) {
    std::printf("  %-34s hosts %d (4 + 2), channels %d (4 + 4), aliases %d (from maximum.dat)\n", "table sizes:", m.host_hash_size,
                m.channel_table_size, m.alias_hash_size);
    std::printf("  %-34s %d of 2048, list size %d\n", "URL contexts free:", m.max_urls, m.max_list_size);
    std::printf("  %-34s %s:%d, TLS mode %d, bind as \"%s\"\n", "directory server:",
                text_of(m.ldap_host_default).c_str(), m.ldap_port_default, m.ldap_tls_mode,
                text_of(m.ldap_username).c_str());
    std::printf("  %-34s %d names in %d entries\n", "LDAP attributes:", m.ldap_hash_use, m.ldap_hash_size);
    std::printf("  %-34s \"%c\", log format %d\n", "subaddress character:", m.mailer_configuration.subaddress_char[0],
                m.log_format);
}

// Writes the record's options (sizes from what is used) and shows a few
// lines; the password line is shown masked.
void write_back(const mm_master_record &m) {
    char *buffer = nullptr;
    size_t length = 0;
    FILE *f = open_memstream(&buffer, &length);
    if (f == nullptr) return;
    mm_write_options_file(f, &m, 0, 0, 0, 0, TRUE);
    std::fclose(f);
    int lines = 0;
    for (const char *p = buffer; *p != '\0'; ++p) lines += *p == '\n';
    std::printf("  written back: %d lines, among them\n", lines);
    const char *wanted[] = {"LDAP_HOST=", "LDAP_PASSWORD=", "LDAP_LIST_URL=", "LOG_SIZE_BINS=", "COMMENT_CHARS=",
                            "SUBADDRESS_CHAR=", "MAX_HEADER_BLOCK_USE=", "HOST_HASH_SIZE=", "STRING_POOL_SIZE="};
    for (const char *line = buffer; *line != '\0';) {
        const char *end = std::strchr(line, '\n');
        const size_t n = end ? static_cast<size_t>(end - line) : std::strlen(line);
        for (const char *w : wanted) {
            if (std::strncmp(line, w, std::strlen(w)) != 0) continue;
            if (std::strcmp(w, "LDAP_PASSWORD=") == 0)
                std::printf("    LDAP_PASSWORD=********\n");
            else
                std::printf("    %.*s\n", static_cast<int>(n), line);
        }
        line = end ? end + 1 : line + n;
    }
    std::free(buffer);
}

// Holds and releases a configured channel, then shows its display lines.
void show_channel(const char *name) {
    bigvstring list;
    int32_t rc = os_change_hold_list(name, static_cast<int32_t>(std::strlen(name)), FALSE);
    os_get_hold_list(&list);
    std::printf("  %-34s %s, list now %d bytes\n", "hold channel tcp_local:", rc == 0 ? "held" : "refused",
                list.length);
    rc = os_change_hold_list(name, static_cast<int32_t>(std::strlen(name)), TRUE);
    os_get_hold_list(&list);
    std::printf("  %-34s %s, list now %d bytes\n", "release it:", rc == 0 ? "released" : "refused", list.length);
    ch_chancode code;
    std::memset(code, ' ', sizeof code);
    std::memcpy(code, name, std::strlen(name));
    const mm_channel *channel = mm_lookup_channel(code);
    if (channel == nullptr) return;
    std::printf("  display of %s:\n", name);
    int32_t state = 0;
    vstring line;
    for (mm_display_channel(&state, channel, 0, &line); state != 0; mm_display_channel(&state, channel, 0, &line))
        std::printf("    %.*s\n", static_cast<int>(line.length), line.body);
}

// The flags of a result as letters.
std::string flag_letters(const charset &flags) {
    std::string s;
    for (int c = 33; c < 127; ++c)
        if (vorl::charset_has(&flags, static_cast<unsigned char>(c))) s += static_cast<char>(c);
    return s;
}

// Applies SEND_ACCESS to two probes and shows result, flags and verdict.
void send_access() {
    std::printf("  SEND_ACCESS (table %d):\n", mm_master_table->send_access_map_index);
    for (const char *text : {"tcp_local|a@x|b@y", "tcp_local|eve@spam.example|bob@site-a.example"}) {
        vstring probe, result, extra;
        initstrings(&probe, text);
        charset flags{};
        mmc_apply_mapping(nullptr, &probe, mm_master_table->send_access_map_index, &result, &flags);
        vstring argument = result;
        extra.length = 0;
        const int verdict = mm_access_check_flags(0, &flags, &argument, &probe, &extra, TRUE, FALSE, FALSE);
        std::printf("    %-46s -> \"%.*s\" flags {%s} verdict %d (%s)\n", text, result.length, result.body,
                    flag_letters(flags).c_str(), verdict, verdict < 0 ? "refused" : "accepted");
    }
}

// Reads site-a's list of senders through a file: URL; its include line
// brings in a second file.
void read_file_url() {
    vstring url;
    initstrings(&url, "file:VORL_TABLE:list_senders");
    int32_t uind = 0;
    const int32_t opened = mmc_open_url(nullptr, &uind, &url, 0);
    std::printf("  %s opens with %d (context %d):\n", text_of(url).c_str(), opened, uind);
    if (opened != 1) return;
    bigvstring line;
    while (mmc_read_url(uind, &line) == 1) std::printf("    | %.*s\n", line.length, line.body);
    mmc_close_url(uind, mm_url_same);
}

// Lists the members of one alias of the alias file: alias k is entry k of
// the alias table, its members run from alias_map[k] to alias_map[k + 1] - 1.
void list_alias(const mm_master_record &m, const char *name) {
    vstring n;
    initstrings(&n, name);
    int32_t k = m.alias_hash_size;
    if (sy_find(&n, m.alias_hash, m.alias_hash_size, sy_oldsym, &k, m.alias_hash_size) != sy_success) {
        std::printf("  alias %s: not found\n", name);
        return;
    }
    std::printf("  alias %s (%d of %d members in the file):\n", name, m.alias_map[k] - m.alias_map[k - 1],
                m.alias_member_use);
    for (int32_t i = m.alias_map[k - 1]; i < m.alias_map[k]; ++i) {
        vstring member;
        mm_get_pool_string(&member, m.alias_member[i - 1]);
        std::printf("    | %s\n", text_of(member).c_str());
    }
}

// One "NAME=value" line read as an option list.
rp_replyval one_line(void *text, bigvstring *out) {
    const char **next = static_cast<const char **>(text);
    if (*next == nullptr) return RP_EOF;
    biginitstrings(out, *next);
    *next = nullptr;
    return RP_OK;
}

// A part labelled application/octet-stream with name="report.pdf", on its
// way from tcp_local to the local channel, relabelled by site-a's
// conversion file.
void relabel_part() {
    vstring type, subtype, disposition, none;
    initstrings(&type, "application");
    initstrings(&subtype, "octet-stream");
    initstrings(&disposition, "attachment");
    initstrings(&none, "");
    bigvstring absent;
    absent.length = -1;
    option *params = nullptr;
    const char *line = "name=report.pdf";
    read_options_func(&line, one_line, &params, 0);
    const int32_t number[MM_MESSAGE_NUMBER_SIZE] = {1, 1, 2};
    const int32_t entry = mm_find_conversion(&type, &subtype, &disposition, params, nullptr, &absent, &absent,
                                             &absent, &absent, &absent, &absent, "tcp_local", "l", number, &none,
                                             &none, MM_CONVERSION_RELABEL);
    vstring new_type, new_subtype, new_disposition;
    bigvstring description, language, a1_type, a1_format, a1_function;
    option *new_params = nullptr, *new_dparams = nullptr;
    mm_apply_conversion(entry, &type, &subtype, &disposition, params, nullptr, &new_type, &new_subtype,
                        &new_disposition, &new_params, &new_dparams, &description, &language, &a1_type,
                        &a1_format, &a1_function, &absent, &absent, &absent, &absent, &absent, &absent, &none,
                        &none);
    std::printf("  %-34s entry %d relabels application/octet-stream; name=report.pdf as %s/%s\n",
                "conversion file:", entry, text_of(new_type).c_str(), text_of(new_subtype).c_str());
    dispose_options(&params);
    dispose_options(&new_params);
    dispose_options(&new_dparams);
}

// Rewrites one mailbox's domain through site-a's rules: the gateway
// rule hands it to the relay daemon host.
void rewrite_gateway() {
    vstring mbox, host, route, channel, error, inputhost, literal;
    initstrings(&mbox, "joe");
    initstrings(&host, "");
    initstrings(&route, "");
    initstrings(&channel, "");
    initstrings(&error, "");
    initstrings(&inputhost, "gateway.site-a.example");
    initstrings(&literal, "");
    rewrite_state state{};
    state.envelope = TRUE;
    state.location = from_right_side;
    boolean rescan = TRUE, changed = FALSE;
    const boolean applied = rewrite_domain(&mbox, &host, &route, &channel, &error, &inputhost, &inputhost,
                                           &literal, &rescan, &changed, nowild, &state);
    std::printf("  %-34s joe@gateway.site-a.example: %s\n", "rewrite rule \"gateway.site-a.example\":",
                applied ? ("mailbox \"" + text_of(mbox) + "\" at host \"" + text_of(host) + "\"").c_str()
                        : "no rule applies");
}

// The circuit check's results, read only, as display lines.
void show_circuit_results() {
    FILE *f = nullptr;
    mo_monitor_result *results = nullptr;
    const rp_replyval r = mo_read_results_file(&f, nullptr, 1, &results);
    std::printf("  %-34s %d paths, %d\n", "circuit check results:", mm_master_table->monitor_paths_use, r);
    if (r == 9) {
        int32_t state = 0;
        bigvstring line;
        do {
            mo_display_results(results, 1, &state, &line);
            if (state != 0) std::printf("    |%.*s\n", line.length, line.body);
        } while (state != 0);
    }
    if (f != nullptr) std::fclose(f);
    std::free(results);
}

// One start-up in a fresh child: its value, state and time.
struct Timed {
    int32_t rc = -1;
    int32_t state = -1;
    long long us = -1;
};

Timed timed_start() {
    Timed t;
    int fds[2];
    if (pipe(fds) != 0) return t;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        timespec a{}, b{};
        clock_gettime(CLOCK_MONOTONIC, &a);
        Timed r;
        r.rc = mm_init();
        clock_gettime(CLOCK_MONOTONIC, &b);
        r.state = mm_environment.config_status;
        r.us = (b.tv_sec - a.tv_sec) * 1000000LL + (b.tv_nsec - a.tv_nsec) / 1000;
        _exit(write(fds[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r) ? 0 : 1);
    }
    close(fds[1]);
    if (pid > 0 && read(fds[0], &t, sizeof t) != static_cast<ssize_t>(sizeof t)) t = Timed{};
    close(fds[0]);
    if (pid > 0) waitpid(pid, nullptr, 0);
    return t;
}

// The security options' groups (read on first use: this is not a channel
// program) and the fruits list with the word of the day.
void show_security_and_fruits(const mm_master_record &m) {
    int groups = 0, entries = 0;
    for (const option *o = mm_security_options(); o != nullptr; o = o->link) {
        if (o->groupname)
            ++groups;
        else
            ++entries;
    }
    std::printf("  %-34s %d groups, %d options\n", "security options:", groups, entries);
    if (m.fruits_use <= 0) return;
    vstring word;
    mm_get_pool_string(&word, m.fruits[(time(nullptr) / 86400) % m.fruits_use]);
    std::printf("  %-34s %d words, of the day \"%s\"\n", "fruits list:", m.fruits_use, text_of(word).c_str());
}

}  // namespace

void demo_configuration() {
    std::printf("Configuration start-up\n");
    mm_environment.maximum_options = TRUE;
    // The same installation started twice in fresh processes: once from
    // its text files, then from the compiled image that the configuration
    // compiler writes from them.
    vstring image;
    os_get_tailors("VORL_CONFIG_DATA", &image);
    const std::string image_path = text_of(image);
    unlink(image_path.c_str());
    // Both start the character-set module from its compiled image, as an
    // installation in service does.
    vstring charsets;
    os_get_tailors("VORL_CHARSET_DATA", &charsets);
    const std::string charset_image = std::string("'") + VORL_DEMO_CHIMAGE + "' '" + text_of(charsets) + "'";
    if (std::system(charset_image.c_str()) != 0) std::printf("  the character-set image was not written\n");
    const Timed text = timed_start();
    std::printf("  %-34s %d in %lld us\n", "from the text files:", text.rc, text.us);
    const std::string compile = std::string("'") + VORL_DEMO_CNBUILD + "' -m '" + image_path + "'";
    struct stat st {};
    if (std::system(compile.c_str()) == 0 && stat(image_path.c_str(), &st) == 0) {
        std::printf("  %-34s %lld bytes, mode %o\n", "compiled image written:", static_cast<long long>(st.st_size),
                    static_cast<unsigned>(st.st_mode & 0777));
        const Timed mapped = timed_start();
        std::printf("  %-34s %d in %lld us%s\n", "from the compiled image:", mapped.rc, mapped.us,
                    mapped.state == config_mapped ? " (mapped)" : " (not mapped)");
    } else {
        std::printf("  the configuration compiler failed\n");
    }
    // This process starts from the image too.
    const rp_replyval r = mm_init();
    std::printf("  %-34s %d \"%s\"%s\n", "start-up:", r, text_of(mm_global_reply.rp_line).c_str(),
                mm_environment.config_status == config_mapped ? ", configuration mapped from the image" : "");
    if (mm_master_table == nullptr) return;
    show_record(*mm_master_table);
    write_back(*mm_master_table);
    if (r == 9) {
        show_channel("tcp_local");
        send_access();
        list_alias(*mm_master_table, "staff");
        read_file_url();
        relabel_part();
        rewrite_gateway();
        show_circuit_results();
        show_security_and_fruits(*mm_master_table);
    }
}
