// base_files_fuzz.cc - the small files of the operating-system layer and
// the names read back from the queue directory.
//
// Input: the first byte picks the reader (modulo 6); the rest is its input,
// cut into NUL-separated pieces where it takes several.
//   0 sequence-number file: the next byte is the group size (0 to 7), the
//     rest the file.  A draw must give the number after the one the file
//     holds (blanks around the digits allowed, no text is 0, numbers wrap
//     at 100,000,000) and leave "%12ld" of the group's last number, or -1
//     and the file as it was.
//   1 hold list: the rest is the list file.  The list read must be a line
//     feed, the content (at most 8191 bytes) and a line feed where the
//     content ends without one.
//   2 locale register: pieces: a stored value (put in the register under
//     the key of one text), the register's sequence-number file and, when
//     not empty, a record written over the stored one in the database's
//     files (a status word and the value, or less).  The
//     text must give the stored value's leading number (digits then "|"),
//     -1 for a value without "|"; a new text a number or -1, and then the
//     same number again.
//   3 scramble key file and password records: pieces: the key file (bit 0
//     of its first byte: readable by others as well, to be refused), a
//     password record, an entry name and an answer.  Every entry code is
//     extracted from the record under the name (a failed extract leaves its
//     result untouched); the answer is inserted into the record as the pop3
//     password.  Stored in the password database under the user's entry
//     names, the records are checked by the clear, APOP and CRAM
//     validators: 1, 0, -1, -2 or -3; into an empty record with the key
//     taken, the inserted answer must read back and pass, and another fail.
//   4 a queue file name: channel and subdirectory read back, creation time,
//     file name parts, and the attempt counter lowered (not on disk); the
//     same text as the program's channel name (VORL_CHANNEL), which must be
//     taken lower-cased and cut at 32 unless it could leave the queue.
//   5 queue directory entries: pieces are paths under the queue directory
//     ("/" makes directories; "." and ".." are left out), made as empty
//     files; one channel's directory (the first piece's first part, unless
//     "." or ".."), then the whole queue, is scanned.  Every file handed out must be one of
//     those made, each at most once, and the scan must end.
// Anything else aborts.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_files.h"
#include "fuzz_pieces.h"
#include "util/vstring_impl.h"
#include "vorl/md.h"
#include "vorl/md_password.h"
#include "vorl/os/environment.h"
#include "vorl/os/hold.h"
#include "vorl/os/names.h"
#include "vorl/os/search.h"
#include "vorl/os/system.h"
#include "vorl/pbl_isam.h"
#include "vorl/unixdb/database.h"
#include "vorl/util/locale_strings.h"
#include "vorl/util/strings.h"

namespace {

using vorl::fuzz::check;

// The scratch installation: the tailor file names every file the readers
// open inside the scratch directory.
const std::string &dir() {
    static const std::string d = [] {
        const std::string s = vorl::fuzz::scratch_dir("base_files_fuzz");
        vorl::fuzz::private_tailor(s, "VORL_TABLE=" + s + "table/\nVORL_HOLD=" + s + "table/hold\n" +
                                          "VORL_QUEUE=" + s + "queue/\nVORL_DIRECTORY_DATABASE=" + s +
                                          "table/locale\nVORL_PASSWORD_DATABASE=" + s +
                                          "table/password\nPASSWORD_SCRAMBLE_KEY_FILE=" + s +
                                          "table/scramble.key\nVORL_SPEC_TMP=" + s + "tmp/\nVORL_TMP=" + s +
                                          "tmp/\n");
        // The database layer's lock messages go to the debug output.
        os_environment.output_file = fopen("/dev/null", "w");
        return s;
    }();
    return d;
}

std::string table() { return dir() + "table/"; }

vstring vs(std::string_view s) {
    vstring v;
    initstring(&v, s.data(), int32_t(std::min<size_t>(s.size(), VSTRING_CAPACITY)));
    return v;
}

std::string str(const vstring &v) { return std::string(v.body, size_t(vorl::text_length(v))); }

std::vector<std::string> pieces(const uint8_t *at, const uint8_t *end, size_t most) {
    std::vector<std::string> out;
    while (out.size() < most) {
        size_t len = 0;
        const uint8_t *p = vorl::fuzz::piece(at, end, &len);
        out.emplace_back(reinterpret_cast<const char *>(p), len);
    }
    return out;
}

// ---- the sequence-number file

std::optional<int64_t> numberIn(std::string_view text) {
    const std::string_view blanks = " \t\r\n";
    size_t from = text.find_first_not_of(blanks);
    if (from == std::string_view::npos) return 0;
    text = text.substr(from, text.find_last_not_of(blanks) - from + 1);
    if (text.empty() || text.size() > 18) return std::nullopt;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

void sequenceFile(const uint8_t *data, size_t size) {
    const int32_t group = size > 0 ? int32_t(data[0] % 8) : 0;
    const std::string content = size > 1 ? std::string(reinterpret_cast<const char *>(data + 1), size - 1) : "";
    const std::string path = table() + "fuzz.seq";
    check(vorl::fuzz::put_file(path, content));
    vstring name = vs("VORL_TABLE:fuzz.seq");
    const int32_t first = os_get_sequence_number(&name, group, FALSE);
    const std::string after = vorl::fuzz::get_file(path);
    std::optional<int64_t> last = content.size() <= 256 ? numberIn(content) : std::nullopt;
    if (!last) {
        check(first == -1 && after == content);
        return;
    }
    const int64_t want = (*last + 1) % 100000000;
    check(first == want);
    char record[16];
    snprintf(record, sizeof record, "%12ld", long((want + std::max(group, 1) - 1) % 100000000));
    check(after == record);
}

// ---- the hold list

void holdList(const uint8_t *data, size_t size) {
    const std::string content(reinterpret_cast<const char *>(data), size);
    check(vorl::fuzz::put_file(table() + "hold", content));
    static bigvstring list;
    check(os_get_hold_list(&list) == 0);
    std::string want;
    if (!content.empty()) {
        want = "\n" + content.substr(0, OS_HOLD_LIST_MAX);
        if (content.size() < OS_HOLD_LIST_MAX && content.back() != '\n') want += '\n';
    }
    check(std::string(list.body, size_t(list.length)) == want);
}

// ---- the locale register

void localeRegister(const uint8_t *data, size_t size) {
    std::vector<std::string> p = pieces(data, data + size, 3);
    const std::string text = "a text of the fuzz target";
    // The key the register files the text under: MD4 in upper-case
    // hexadecimal, "|" and the source's stem.
    unsigned char digest[16];
    MD4_CTX ctx;
    MD4Init(&ctx);
    MD4Update(&ctx, reinterpret_cast<const unsigned char *>(text.data()), unsigned(text.size()));
    MD4Final(digest, &ctx);
    std::string key;
    for (unsigned char b : digest) {
        key += "0123456789ABCDEF"[b >> 4];
        key += "0123456789ABCDEF"[b & 15];
    }
    key += "|module";
    vstring k = vs(key), v = vs(p[0]);
    check(os_make_database_entry(directory_database, &k, &v, TRUE, 0, FALSE, 0) == 1);
    std::string stored = str(v);
    if (!p[2].empty()) {
        // The stored record itself (status word and value) replaced on disk,
        // through the ISAM set the database is made of.
        os_close_database(directory_database);
        const char *index[1] = {"locale.idx"};
        const int dups[1] = {0};
        pblIsamFile_t *f = pblIsamOpen((table() + "locale.pbl").c_str(), 1, nullptr, 1, index, dups);
        unsigned char found[PBLKEYLENGTH + 1];
        check(f != nullptr && pblIsamGet(f, PBL_ISAM_GET_FIRST, 0, found) >= 0);
        const std::string record = p[2].substr(0, 4 + VSTRING_CAPACITY);
        check(pblIsamUpdateData(f, record.data(), long(record.size())) == long(record.size()));
        check(pblIsamClose(f) == 0);
        stored = record.substr(std::min<size_t>(record.size(), 4));
    }
    check(vorl::fuzz::put_file(table() + "locale.seq", p[1]));
    vstring t = vs(text), comment = vs("c"), source = vs("src/x/module.cc");
    const int32_t n = locale_register_string(&t, &comment, &source);
    // The stored value's own number when it starts with digits ended by
    // "|"; none without a "|" (the number is read as getnum reads it, so
    // blanks, "_" and a radix are taken too).
    size_t digits = 0;
    while (digits < stored.size() && stored[digits] >= '0' && stored[digits] <= '9') ++digits;
    check(n >= -1);
    if (stored.find('|') == std::string::npos) check(n == -1);
    if (digits > 0 && digits <= 9 && digits < stored.size() && stored[digits] == '|')
        check(n == std::stoi(stored.substr(0, digits)));
    vstring fresh = vs("a new text"), freshSource = vs("other.c");
    const int32_t m = locale_register_string(&fresh, &comment, &freshSource);
    check(m >= -1);
    if (m >= 0) check(locale_register_string(&fresh, &comment, &freshSource) == m);
    os_close_database(directory_database);
}

// ---- the scramble key file and password records

void passwords(const uint8_t *data, size_t size) {
    std::vector<std::string> p = pieces(data, data + size, 4);
    const bool open = !p[0].empty() && (p[0][0] & 1);
    const std::string keyPath = table() + "scramble.key";
    check(vorl::fuzz::put_file(keyPath, p[0]));
    check(chmod(keyPath.c_str(), open ? 0644 : 0600) == 0);
    vstring record = vs(p[1]), name = vs(p[2].empty() ? std::string("user.imap.clear") : p[2]);
    for (int32_t code : {1, 2, 3, 0, 255}) {
        vstring out = vs("untouched");
        if (!md_extract_password_data(&name, &record, code, &out)) check(str(out) == "untouched");
    }
    // The answer inserted as the pop3 password: it must read back and
    // pass when the key file was taken and the record was empty.
    vstring pop3 = vs("user.pop3.clear"), grown = record, value = vs(p[3]);
    const vstring before = grown;
    const bool inserted = md_insert_password_data(&pop3, &grown, 1, &value);
    if (!inserted) check(str(grown) == str(before));
    check(os_make_database_entry(password_database, &pop3, &grown, TRUE, 1, FALSE, 0) == 1);
    // The record as it came as the stored entry of the other names the
    // validators read.
    for (const char *entry : {"user.imap.clear", "user.default.clear", "user.imap.cram-md5"}) {
        vstring e = vs(entry);
        check(os_make_database_entry(password_database, &e, &record, TRUE, 1, FALSE, 0) == 1);
    }
    const std::string answer = p[3].substr(0, VSTRING_CAPACITY);
    auto inRange = [](int r) { return r >= -3 && r <= 1; };
    check(inRange(md_clear_validate("user", answer.c_str(), "imap")));
    check(inRange(md_apop_validate("user", "<1.2@x>", answer.c_str())));
    const std::string response = "user " + answer;
    check(inRange(md_cram_validate("<1.2@x>", 7, response.c_str(), int(response.size()), "", "imap", md5)));
    const int pop = md_clear_validate("user", answer.c_str(), "pop3");
    check(inRange(pop));
    if (inserted && p[1].empty() && !answer.empty()) {
        vstring out;
        check(md_extract_password_data(&pop3, &grown, 1, &out) && str(out) == answer);
        check(pop == 1 && md_clear_validate("user", (answer + "x").c_str(), "pop3") == 0);
    }
    os_close_database(password_database);
}

// ---- queue file names

void queueName(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), std::min<size_t>(size, VSTRING_CAPACITY));
    for (const std::string &path : {text, os_get_vorl_queue_dir_prefix_path() + text}) {
        vstring name = vs(path), nameext;
        ch_chancode channel;
        int32_t subdir = 99;
        os_filename_to_channel(&name, &nameext, channel, &subdir);
        check(subdir >= -1);
        check(vorl::text_length(nameext) <= vorl::text_length(name));
        os_system_time when{};
        check(os_get_message_file_date(&name, &when));
        os_file_age(&name, 0, &when);
        const char *part = nullptr;
        int32_t partLength = -1;
        boolean extension = FALSE;
        check(os_get_filename(name.body, name.length, &part, &partLength, &extension) == 0);
        check(part >= name.body && partLength >= 0 && part + partLength <= name.body + name.length);
        vstring lowered = name;
        const int32_t tries = os_increment_filename(&lowered, FALSE, size > 0 && (data[0] & 1));
        check(tries >= 0 && tries <= 1296);
    }
    // The same text as the program's channel name.
    const std::string env = text.substr(0, text.find('\0'));
    setenv("VORL_CHANNEL", env.c_str(), 1);
    ch_chancode mine;
    const bool named = os_my_channel(mine);
    const std::string first = env.substr(0, sizeof mine);
    check(named == (!env.empty() && first != "." && first != ".." && first.find('/') == std::string::npos));
    std::string want(sizeof mine, ' ');
    if (named)
        for (size_t i = 0; i < first.size(); ++i) want[i] = char(convert_to_lowercase[static_cast<unsigned char>(first[i])]);
    check(std::string(mine, sizeof mine) == want);
    unsetenv("VORL_CHANNEL");
}

// ---- queue directory entries

// Makes the path's directories and the file under root; false when a part
// is empty, "." or "..", or the path ends in "/".
bool makeEntry(const std::string &root, const std::string &path) {
    std::string at = root;
    size_t from = 0;
    for (;;) {
        size_t slash = path.find('/', from);
        std::string part = path.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
        if (part.empty() || part == "." || part == "..") return false;
        at += part;
        if (slash == std::string::npos) break;
        if (mkdir(at.c_str(), 0700) < 0 && errno != EEXIST) return false;
        at += "/";
        from = slash + 1;
    }
    struct stat st;
    if (lstat(at.c_str(), &st) == 0) return S_ISREG(st.st_mode);
    return vorl::fuzz::put_file(at, "");
}

void queueScan(const uint8_t *data, size_t size) {
    const std::string root = dir() + "queue/";
    std::vector<std::string> p = pieces(data, data + size, 16);
    std::set<std::string> made;
    for (const std::string &path : p)
        if (path.size() < 200 && makeEntry(root, path)) made.insert(root + path);
    // A channel name (read up to its first blank) never is "." or ".." (the
    // scan appends it to the queue directory as it is).
    std::string first = p[0].substr(0, p[0].find_first_of("/ "));
    if (first.size() > 32) first.resize(32);
    if (first == "." || first == "..") first = "*";
    for (const std::string &channel : {first, std::string("*")}) {
        ch_chancode code;
        memset(code, ' ', sizeof code);
        memcpy(code, channel.data(), channel.size());
        os_qu_init_dir(code);
        std::set<std::string> seen;
        vstring filename;
        os_system_time created{}, expires{};
        int32_t rc;
        for (size_t n = 0; (rc = os_qu_get_dir(nullptr, &filename, &created, &expires, nullptr, nullptr)) == 0; ++n) {
            check(n <= made.size());
            const std::string got = str(filename);
            check(made.count(got) == 1 && seen.insert(got).second);
        }
        check(rc == -2);
        os_qu_close_dir();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const std::string &d = dir();
    // Fresh directories for every input; the tailor file stays.
    for (const char *sub : {"table", "queue", "tmp"}) {
        const std::string path = d + sub;
        vorl::fuzz::remove_all_in(path + "/");
        rmdir(path.c_str());
        check(mkdir(path.c_str(), 0700) == 0);
    }
    switch (data[0] % 6) {
    case 0: sequenceFile(data + 1, size - 1); break;
    case 1: holdList(data + 1, size - 1); break;
    case 2: localeRegister(data + 1, size - 1); break;
    case 3: passwords(data + 1, size - 1); break;
    case 4: queueName(data + 1, size - 1); break;
    default: queueScan(data + 1, size - 1); break;
    }
    return 0;
}
