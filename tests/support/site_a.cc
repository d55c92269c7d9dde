// site_a.cc - laying out the site-a installation (see site_a.h).
#include "support/site_a.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "vorl/util/strings.h"

namespace vorl::test {

namespace fs = std::filesystem;

namespace {

// The fixture files copied into the table directory.
const char *const kFixtureFiles[] = {"option.dat", "option_ldap.dat", "maximum.dat", "vorl.cnf",
                                     "site_rules.cnf", "aliases", "aliases_more", "mappings",
                                     "list_senders", "list_more", "site_a.seq",
                                     // alias keyword lists (one locked) and header additions
                                     "list_moderators", "list_closed", "list_closed-LOCKED",
                                     "list_usernames", "list_headers",
                                     // the lists that expansion reads
                                     "list_news", "list_editors", "conversions",
                                     "conversions_more", "personal_conversions", "circuitcheck.cnf",
                                     "circuitcheck_results.dat",
                                     // the security options and the fruits list with its include file
                                     "security.cnf", "fruits", "fruits_more",
                                     // the message store's options
                                     "mailcrib_option",
                                     // filters: the system filter and its include file, the
                                     // channel filter and users' filters of tcp_filtered
                                     "vorl.filter", "vorl_size.filter", "channel.filter",
                                     // the SMTP channels' option files
                                     "tcp_local_option", "tcp_intranet_option",
                                     "filters/joe.filter", "filters/Joe.filter", "filters/ann.filter",
                                     // messages that get no vacation notice
                                     "vacation_exceptions"};

// The notification templates copied into the lang directory.
const char *const kLangFiles[] = {"return_prefix.txt",    "return_suffix.txt",   "return_failed.txt",
                                  "return_bounced.txt",   "return_timedout.txt", "return_delayed.txt",
                                  "return_deferred.txt",  "return_delivered.txt", "return_read.txt",
                                  "return_forwarded.txt", "return_monitor.txt"};

// Reads the whole file as bytes. *ok is only ever set to false, never to true, so a caller must
// set it to true first. That flag is what tells an unreadable file from an empty one, since both
// return an empty string.
std::string slurp(const fs::path &path, bool *ok) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *ok = false;
        return "";
    }
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the file at path, making its parent directories first, which lets names such as
// filters/joe.filter be written without further preparation. The error of create_directories is
// not looked at, because a directory that is still missing makes the open fail and the stream then
// converts to false.
bool spill(const fs::path &path, const std::string &text) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// The search resumes after the inserted text, not at its start, so a replacement that itself
// contains the searched text is not expanded again and the loop ends.
void replace_all(std::string &text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// A final newline yields no extra empty element, while empty lines in between are kept: "a\n\nb\n"
// gives "a", "" and "b". grow_main_configuration() depends on those empty elements to find its
// sections.
std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// An option line of the file itself (not a comment, not an include).
bool is_option_line(const std::string &line) {
    return !line.empty() && line[0] != '!' && line[0] != ';' && line[0] != '#' && line[0] != '<' &&
           line.find('=') != std::string::npos;
}

// The generated line number k: a comment, a site option the reader does
// not know, or a later repeat of one of the file's options.
std::string generated_line(int k, const std::vector<std::string> &options) {
    char buf[160];
    switch (k % 3) {
    case 0:
        snprintf(buf, sizeof buf, "! tuning note %d: kept for the operators' records", k);
        return buf;
    case 1:
        snprintf(buf, sizeof buf, "SITE_A_TUNING_%05d=%d", k, (k * 37) % 1000);
        return buf;
    default:
        // k / 3 rises by one with each group of three lines, so the repeats walk through the
        // options in order and then start over: with two options, k = 2, 5 and 8 give the first,
        // the second and the first again. The empty case is tested first because the remainder by
        // a size of zero is undefined.
        return options.empty() ? std::string("! no options to repeat") : options[size_t(k / 3) % options.size()];
    }
}

// The tailor entries that place every directory, file and database under root. t ends in a slash,
// so file names are appended to it directly. write_site_a() adds the entries that depend on the
// user, the command image and the charset tables.
TailorEntries base_tailor(const std::string &root) {
    const std::string t = root + "/table/";
    return {{"VORL_TABLE", t},
            {"VORL_QUEUE", root + "/queue/"},
            {"VORL_LOG", root + "/log/"},
            // The message and connection logs stay inside the installation.
            {"VORL_PRIMARY_LOG", root + "/log/mail.log"},
            {"VORL_PRIMARY_CONNECTION_LOG", root + "/log/connection.log"},
            {"VORL_LOCKS", root + "/locks/"},
            {"VORL_TMP", root + "/tmp/"},
            {"VORL_SCRATCH", root + "/tmp/"},
            {"VORL_LANG", root + "/lang/"},
            {"VORL_COM", root + "/com/"},
            {"VORL_OPTION_FILE", t + "option.dat"},
            {"VORL_CONFIG_FILE", t + "vorl.cnf"},
            {"VORL_MAPPING_FILE", t + "mappings"},
            {"VORL_ALIAS_FILE", t + "aliases"},
            {"VORL_CONVERSION_FILE", t + "conversions"},
            {"VORL_PERSONAL_CONVERSION_FILE", t + "personal_conversions"},
            {"VORL_SECURITY_CONFIG_FILE", t + "security.cnf"},
            {"VORL_FRUITS_LIST", t + "fruits"},
            {"VORL_VACATION_EXCEPTIONS_FILE", t + "vacation_exceptions"},
            {"VORL_CONFIG_DATA", root + "/vorl.cnf.img"},
            {"VORL_CHARSET_DATA", root + "/charset.img"},
            {"VORL_GENERAL_DATABASE", t + "general"},
            // The message store's roots and databases.
            {"VORL_MAILCRIB_PROFILES", root + "/mailcrib/profiles/"},
            {"VORL_MAILCRIB_MESSAGES", root + "/mailcrib/messages/"},
            {"VORL_MAILCRIB_USER_DATABASE", t + "mailcrib_user"},
            {"VORL_MAILCRIB_GROUP_DATABASE", t + "mailcrib_group"},
            {"VORL_MAILCRIB_FORWARD_DATABASE", t + "mailcrib_forward"},
            {"SITE_A_RELAY", "relay.site-a.example"},
            // The seeding command of the strong random source.
            {"VORL_RANDOMIZATION_PROCEDURE", "od -An -N32 -tx1 /dev/urandom"}};
}

// The account that may write the sequence files: whoever runs the test.
std::string current_user() {
    // The effective user is looked up. An account without a passwd entry gives an empty name, and
    // write_site_a() then leaves VORL_USER_USERNAME out.
    const struct passwd *me = getpwuid(geteuid());
    return me == nullptr ? std::string() : std::string(me->pw_name);
}

// The site routines that the mapping templates call, built beside the
// tests, go to ROOT/plugins/site_routines.so.
bool copy_site_routines(const std::string &root) {
    std::error_code ec;
    const fs::path dir = fs::path(root) / "plugins";
    fs::create_directories(dir, ec);
    // copy_file sets ec anew, so the result tells only whether the copy worked; a directory that
    // could not be made shows up as a failed copy.
    fs::copy_file(VORL_SITE_ROUTINES, dir / "site_routines.so", fs::copy_options::overwrite_existing, ec);
    return !ec;
}

}  // namespace

// VORL_SOURCE_DIR has to be a string literal, since it is joined to the suffix at compile time.
std::string site_a_source_dir() { return VORL_SOURCE_DIR "/tests/fixtures/site-a"; }
std::string charset_tables_source_dir() { return VORL_SOURCE_DIR "/src/charset/tables"; }

// Appends generated lines until the text has scale times its original number of lines, comments
// and empty lines included: 10 lines at scale 3 get 20 more. The original text stays in front
// unchanged, so each repeated option comes after its first setting.
std::string grow_option_file(const std::string &text, int scale) {
    if (scale <= 1) return text;
    const std::vector<std::string> lines = split_lines(text);
    std::vector<std::string> options;
    for (const auto &line : lines)
        if (is_option_line(line)) options.push_back(line);
    std::string grown = text;
    // Without this newline the first generated line would be joined to the file's last line.
    if (!grown.empty() && grown.back() != '\n') grown += '\n';
    const int extra = static_cast<int>(lines.size()) * (scale - 1);
    for (int k = 0; k < extra; ++k) grown += generated_line(k, options) + "\n";
    return grown;
}

namespace {

// Generated rewrite rule k: mostly plain hosts, every seventh a second
// spelling (other case) of the rule before it, every eleventh preceded by
// a comment line.
void append_generated_rule(std::string &out, int k) {
    char buf[200];
    // The comment line is extra and does not use up the number: k = 22 writes "! generated rule
    // group 2" and then its rule as well.
    if (k % 11 == 0) {
        snprintf(buf, sizeof buf, "! generated rule group %d\n", k / 11);
        out += buf;
    }
    // The rule before k has the remainder 5 and so is a plain one. For example k = 6 writes
    // HOST00005.GEN.SITE-A.EXAMPLE, the upper-case form of the host of rule 5, and names the host
    // tcp-gen0005-daemon, which append_generated_channel() gives to channel 5. The doubled percent
    // sign puts a single one into the rule.
    if (k % 7 == 6)
        snprintf(buf, sizeof buf, "HOST%05d.GEN.SITE-A.EXAMPLE $U%%host%05d.gen.site-a.example@tcp-gen%04d-daemon.site-a.example\n",
                 k - 1, k - 1, (k - 1) % 1000);
    else
        snprintf(buf, sizeof buf, "host%05d.gen.site-a.example $U@host%05d.gen.site-a.example$Mtcp_gen%04d\n", k, k,
                 k % 1000);
    out += buf;
}

// Generated channel block k: an SMTP channel with an official host and
// one alias.
void append_generated_channel(std::string &out, int k) {
    // The block ends in an empty line, which separates it from the next one, so blocks can be
    // appended one after the other. The id cycles through five values: channel 7 gets gen-id2.
    char buf[300];
    snprintf(buf, sizeof buf,
             "tcp_gen%04d smtp mx single_sys maytls gen-id%d\n"
             "tcp-gen%04d-daemon.site-a.example\n"
             "gen%04d.site-a.example Gen%04d.Site-A.Example\n\n",
             k, k % 5, k, k, k);
    out += buf;
}

}  // namespace

// Grows the two sections of the file separately. A first pass counts the rules before the first
// blank line and the channel blocks after it; the second part writes the rules, the generated
// rules, the rest of the file and then the generated channels. The text must have a blank line
// after its rules, since that is where the generated ones go in.
std::string grow_main_configuration(const std::string &text, int scale) {
    if (scale <= 1) return text;
    const std::vector<std::string> lines = split_lines(text);
    size_t blank = 0;
    int rules = 0, channels = 0;
    bool in_rules = true, block_start = true;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string &line = lines[i];
        const bool empty = line.find_first_not_of(" \t") == std::string::npos;
        const bool comment = !empty && (line[0] == '!' || line[0] == '#' || line[0] == ';');
        if (in_rules) {
            // The first line of nothing but blanks and tabs ends the rules. Its index is kept so
            // that generated rules are inserted before it and still belong to the rules section.
            if (empty) {
                in_rules = false;
                blank = i;
            } else if (!comment && line[0] != '<' && line[0] != ' ') {
                // Comments, include lines and lines that start with a space are not counted as
                // rules. Rules inside an included file are therefore not counted either.
                ++rules;
            }
            continue;
        }
        if (empty) {
            // Only the first line of a block that is not a comment can count, so a block's further
            // lines add nothing and a block of comments alone is no channel. Blocks that open with
            // defaults or nodefaults are left out as well.
            block_start = true;
        } else if (!comment && block_start) {
            block_start = false;
            if (line.rfind("defaults", 0) != 0 && line.rfind("nodefaults", 0) != 0) ++channels;
        }
    }
    std::string grown;
    for (size_t i = 0; i < blank; ++i) grown += lines[i] + "\n";
    // Numbering starts at the count of rules already there, which makes 300 * scale the total and
    // not the number added: with 20 rules and scale 2, k runs from 20 to 599. A file that already
    // has that many gets none.
    for (int k = rules; k < 300 * scale; ++k) append_generated_rule(grown, k);
    for (size_t i = blank; i < lines.size(); ++i) grown += lines[i] + "\n";
    // The file's last block has to be closed by an empty line, or the first generated channel
    // would be read as part of it.
    if (grown.size() < 2 || grown.substr(grown.size() - 2) != "\n\n") grown += "\n";
    // As with the rules, the total is what is fixed: a file with 15 channels at scale 2 gets
    // numbers 15 to 159, which makes 160.
    for (int k = channels; k < 80 * scale; ++k) append_generated_channel(grown, k);
    return grown;
}

// This has to match the line in the mappings fixture byte for byte, spaces and newline included,
// because drop_site_a_relay_refusal() finds it by plain search. It is an array, not a pointer, so
// that sizeof gives its length.
const char kSiteARelayRefusal[] = "  tcp_local|*|tcp_local|*              $NRelaying$ not$ allowed\n";

// Works on an installation already laid out and removes the first occurrence of the line. It
// returns false and leaves the file as it was when mappings cannot be read or does not hold the
// line.
bool drop_site_a_relay_refusal(const std::string &table_dir) {
    const fs::path mappings = fs::path(table_dir) / "mappings";
    bool ok = true;
    std::string text = slurp(mappings, &ok);
    const size_t at = text.find(kSiteARelayRefusal);
    if (!ok || at == std::string::npos) return false;
    // One is taken off for the terminating zero, while the newline goes with the line, so no empty
    // line is left behind in the table.
    text.erase(at, sizeof kSiteARelayRefusal - 1);
    return spill(mappings, text);
}

// The number of alias members that grow_alias_file() aims for, the fixture's own included: 799 at
// scale 2 and 3999 at scale 10.
int site_a_alias_members(int scale) { return scale <= 1 ? kSiteAAliasMembers : 400 * scale - 1; }

namespace {

// Full lists have two lines of four members; only the last list of a file may be shorter.
constexpr int kListMembers = 8;

// Generated list j with members first to first + count - 1: four members a
// line, every tenth list after a comment line, every sixteenth with a
// quoted member and every thirty-second with a comment after its last.
void append_generated_list(std::string &out, int j, int first, int count) {
    char buf[160];
    if (j % 10 == 0) {
        snprintf(buf, sizeof buf, "! generated list group %d\n", j / 10);
        out += buf;
    }
    snprintf(buf, sizeof buf, "gen-list-%05d:", j);
    out += buf;
    for (int i = 0; i < count; ++i) {
        const int k = first + i;
        // Before members 4, 8 and so on the separator also holds a backslash and a newline, which
        // continues the list on an indented line. No separator comes before member 0.
        if (i > 0) out += i % 4 == 0 ? ", \\\n   " : ",";
        // The quoted form goes to the second member, so a list with a single member has none even
        // when j is a multiple of 16.
        if (i == 1 && j % 16 == 0)
            snprintf(buf, sizeof buf, " \"Gen User %05d\"@gen%03d.site-a.example", k, k % 1000);
        else
            snprintf(buf, sizeof buf, " user%05d@gen%03d.site-a.example", k, k % 1000);
        out += buf;
    }
    if (j % 32 == 31) out += " !generated";
    out += "\n";
}

}  // namespace

std::string grow_alias_file(const std::string &text, int scale) {
    if (scale <= 1) return text;
    std::string grown = text;
    if (!grown.empty() && grown.back() != '\n') grown += '\n';
    // The fixture's own members are taken off, so the grown file reaches the total that
    // site_a_alias_members() reports.
    const int wanted = site_a_alias_members(scale) - kSiteAAliasMembers;
    for (int j = 0, done = 0; done < wanted; ++j) {
        // The last list takes what is left: 20 wanted members make lists of 8, 8 and 4. Passing
        // done as the first number keeps the user numbers running on from one list to the next
        // without repeats.
        const int count = std::min(kListMembers, wanted - done);
        append_generated_list(grown, j, done, count);
        done += count;
    }
    return grown;
}

// Grows by 20 for each step of scale, up to 2000, which is reached at scale 100. Larger scales
// leave the conversion file at that size.
int site_a_conversions(int scale) { return scale <= 1 ? kSiteAConversions : std::min(2000, 20 * scale); }

std::string grow_conversion_file(const std::string &text, int scale) {
    if (scale <= 1) return text;
    std::string grown = text;
    if (!grown.empty() && grown.back() != '\n') grown += '\n';
    char buf[200];
    for (int j = 0; j < site_a_conversions(scale) - kSiteAConversions; ++j) {
        // Each entry begins with an empty line that sets it apart from the one before, and its
        // unique subtype keeps the entries from matching the same part.
        snprintf(buf, sizeof buf,
                 "\nin-type=application; in-subtype=x-generated-%05d;\n"
                 "  out-type=application; out-subtype=octet-stream; relabel=1\n",
                 j);
        grown += buf;
    }
    return grown;
}

// Copies the regular files of the charset table directory beside the fixtures and returns the
// tailor entries that point at them. A file is recognised by "content" or "option" in its name.
// The result is empty when the directory cannot be opened, and a file that fails to copy is passed
// over without an entry.
TailorEntries copy_charset_tables(const std::string &table_dir) {
    TailorEntries entries;
    std::error_code ec;
    fs::directory_iterator it(charset_tables_source_dir(), ec);
    if (ec) return entries;
    for (const auto &e : it) {
        if (!e.is_regular_file()) continue;
        const std::string name = e.path().filename().string();
        bool ok = true;
        const std::string text = slurp(e.path(), &ok);
        const fs::path to = fs::path(table_dir) / name;
        if (!ok || !spill(to, text)) continue;
        if (name.find("content") != std::string::npos) entries.emplace_back("VORL_NAME_CONTENT_FILE", to.string());
        if (name.find("option") != std::string::npos) entries.emplace_back("VORL_CHARSET_OPTION_FILE", to.string());
    }
    return entries;
}

// Writes one NAME=value line for each entry, in the order given and without any quoting, so a
// value must not contain a newline.
bool write_tailor_file(const std::string &path, const TailorEntries &entries) {
    std::string text;
    for (const auto &kv : entries) text += kv.first + "=" + kv.second + "\n";
    return spill(path, text);
}

// Lays out the whole installation under root and stops at the first file that cannot be read or
// written. tailor_file is set only as the last step, so a caller can tell a finished installation
// from a partial one by it; what was written before a failure stays on disk.
SiteA write_site_a(const std::string &root, const SiteAOptions &options) {
    SiteA site;
    std::error_code ec;
    // Directories such as queue, log and locks receive no file here, so this loop is what creates
    // them.
    for (const char *d : {"etc", "table", "queue", "log", "locks", "tmp", "lang", "com", "mailcrib/profiles",
                          "mailcrib/messages"})
        fs::create_directories(fs::path(root) / d, ec);
    const std::string table = root + "/table";
    for (const char *name : kFixtureFiles) {
        bool ok = true;
        std::string text = slurp(fs::path(site_a_source_dir()) / name, &ok);
        if (!ok) return site;
        // The marks are replaced before the file is grown, so option lines that grow_option_file()
        // repeats already hold the real root and port.
        replace_all(text, "@ROOT@", root);
        replace_all(text, "@LDAP_PORT@", std::to_string(options.ldap_port));
        if (std::string(name) == "option.dat") text = grow_option_file(text, options.scale);
        if (std::string(name) == "vorl.cnf") text = grow_main_configuration(text, options.scale);
        if (std::string(name) == "aliases") text = grow_alias_file(text, options.scale);
        if (std::string(name) == "conversions") text = grow_conversion_file(text, options.scale);
        if (!spill(fs::path(table) / name, text)) return site;
    }
    for (const char *name : kLangFiles) {
        bool ok = true;
        const std::string text = slurp(fs::path(site_a_source_dir()) / "lang" / name, &ok);
        if (!ok || !spill(fs::path(root) / "lang" / name, text)) return site;
    }
    // The command definitions with their include files and option file.
    for (const char *name : {"vorl.cld", "vorl.cop", "kmox.cld", "kmox_types.cld"}) {
        bool ok = true;
        const std::string text = slurp(fs::path(site_a_source_dir()) / "VORL_COM" / name, &ok);
        if (!ok || !spill(fs::path(root) / "com" / name, text)) return site;
    }
    if (!copy_site_routines(root)) return site;
    site.tailor = base_tailor(root);
    // A compiled command image that is not written, so the definitions are
    // compiled unless a test writes it.
    site.tailor.emplace_back("VORL_COMMAND_DATA", root + "/vorl_command.img");
    const std::string user = current_user();
    if (!user.empty()) site.tailor.emplace_back("VORL_USER_USERNAME", user);
    // This runs after the fixtures are in place, since the tables go into the same directory, and
    // before the tailor file is written, which must list them.
    for (auto &entry : copy_charset_tables(table)) site.tailor.push_back(std::move(entry));
    const std::string tailor = root + "/etc/vorl_tailor";
    if (!write_tailor_file(tailor, site.tailor)) return site;
    site.tailor_file = tailor;
    return site;
}

// Binds a loopback TCP socket with port 0, which lets the kernel choose a free one, and reads the
// choice back with getsockname. The socket is closed before returning, so nothing holds the port
// until the caller binds it. The result is -1 on any failure.
int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

// Loads a fixture of "key value" lines into the database. Empty lines and lines starting with !
// are skipped, and the marks are replaced only when root is given. One refused entry makes the
// result false, but the remaining lines are still loaded.
bool fill_site_a_database(const std::string &fixture, os_databases database, bool empty_values,
                          const std::string &root, int ldap_port) {
    std::ifstream in(site_a_source_dir() + "/" + fixture);
    if (!in) return false;
    bool ok = true;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '!') continue;
        if (!root.empty()) {
            for (const auto &[mark, value] : {std::pair<std::string, std::string>{"@ROOT@", root},
                                              {"@LDAP_PORT@", std::to_string(ldap_port)}})
                for (size_t at; (at = line.find(mark)) != std::string::npos;) line.replace(at, mark.size(), value);
        }
        // The key ends at the first space and the rest is the value, further spaces included: "a b
        // c" gives the key "a" and the value "b c". A line without a space is skipped, or with
        // empty_values becomes a key whose value stays empty.
        size_t blank = line.find(' ');
        if (blank == std::string::npos) {
            if (!empty_values) continue;
            blank = line.size();
        }
        vstring key{}, value{};
        initstring(&key, line.data(), static_cast<int32_t>(blank));
        if (blank < line.size())
            initstring(&value, line.data() + blank + 1, static_cast<int32_t>(line.size() - blank - 1));
        // The call stands to the left of && so that it is still made after an earlier entry has
        // failed.
        ok = os_make_database_entry(database, &key, &value, TRUE, 1, FALSE, 0) == 1 && ok;
    }
    os_close_database(database);
    return ok;
}

}  // namespace vorl::test
