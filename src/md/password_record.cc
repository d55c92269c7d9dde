// password_record.cc - password data records, their scrambling, and the
// plain, APOP and CRAM validators over the password database.
//
// Interface: md_insert_password_data, md_extract_password_data,
// md_clear_validate, md_apop_validate, md_cram_validate, md_probe_validate
// (vorl/md_password.h); the scramble and the site key for this module and
// its tests (md/password_record.h).
//
// Scrambled form of a code-1 value v of n bytes under the entry name E:
// L = max(n, 16); byte 0 is n + K[0], byte i (1 <= i <= L) is v[i-1] + K[i]
// (modulo 256, v padded with zeros to L bytes).  The keystream K comes in
// 16-byte blocks; block b is the MD4 digest of: E folded to upper case (b
// = 0) or block b-1 (b > 0), the byte 16b mod 256, the 12-byte site key,
// the entry code, and zeros up to 64 bytes fed when the rest is shorter.
// E is folded ASCII letter by letter, as the database folds its keys, so
// two names that find the same entry scramble alike.
//
// The site key file (tailor option PASSWORD_SCRAMBLE_KEY_FILE) is read on
// every use, so nothing secret stays in the process between calls.
//
// Entry names are never cut: a name longer than the 247 characters that the
// database keeps of a key could find another account's entry, so it counts
// as absent.
//
// Diagnostics: a refused key file sends the operator message (priority 3)
// "Password scramble key file FILE refused: REASON", REASON being one of
// "cannot be opened (TEXT)", "is not a regular file", "is not owned by root
// or the running user", "gives access to group or others", "does not hold
// 24 hexadecimal digits"; with debug on the same line goes to the debug
// output.

#include "md/password_record.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "md/md_internal.h"
#include "util/vstring_impl.h"
#include "vorl/md.h"
#include "vorl/md_password.h"
#include "vorl/os/debug.h"
#include "vorl/os/environment.h"
#include "vorl/os/tailor.h"
#include "vorl/unixdb/database.h"
#include "vorl/util/format.h"
#include "vorl/util/strings.h"

namespace vorl::md {

// Chosen once; records written with the built-in key keep reading with it.
const unsigned char kBuiltinScrambleKey[kScrambleKeyLength] = {0x5a, 0x1c, 0x93, 0x47, 0xe2, 0x0b,
                                                               0x76, 0xd8, 0x31, 0xaf, 0x64, 0xc5};

ScrambleKey::ScrambleKey() { memcpy(bytes, kBuiltinScrambleKey, sizeof bytes); }
ScrambleKey::~ScrambleKey() { wipe(bytes, sizeof bytes); }

namespace {

constexpr const char *kKeyFileOption = "PASSWORD_SCRAMBLE_KEY_FILE";
constexpr int32_t kRefusalPriority = 3;
constexpr std::size_t kBlock = 16;
constexpr std::size_t kMaxKeyFileBytes = 128;

inline unsigned char ascii_upper(unsigned char c) { return c >= 'a' && c <= 'z' ? c - 0x20 : c; }

void report_refusal(const vstring &path, const std::string &reason) {
    vstring message;
    strprintf(message.body, VSTRING_CAPACITY + 1, "Password scramble key file %v refused: %.*s", &path,
              int(reason.size()), reason.data());
    message.length = int32_t(strnlen(message.body, VSTRING_CAPACITY));
    os_sndopr(&message, kRefusalPriority);
    if (os_environment.debug) os_write_message("%v", &message);
}

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = ascii_upper(c);
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Parses 24 hexadecimal digits with optional blanks and line ends around.
bool parse_key(const unsigned char *text, std::size_t n, unsigned char *out) {
    std::size_t at = 0;
    while (at < n && is_blank(text[at])) ++at;
    for (std::size_t k = 0; k < kScrambleKeyLength; ++k, at += 2) {
        if (at + 1 >= n) return false;
        int hi = hex_value(text[at]), lo = hex_value(text[at + 1]);
        if (hi < 0 || lo < 0) return false;
        out[k] = (unsigned char)(hi << 4 | lo);
    }
    while (at < n && is_blank(text[at])) ++at;
    return at == n;
}

std::string cannot_open(int error_number) {
    vstring text;
    os_puterrmsg(&text, error_number);
    return "cannot be opened (" + std::string(text.body, std::size_t(text_length(text))) + ")";
}

// Reads the key file into key; the reason for a refusal otherwise.
std::string read_key_file(const char *path, ScrambleKey *key) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return cannot_open(errno);
    struct stat st;
    std::string reason;
    if (fstat(fd, &st) != 0)
        reason = cannot_open(errno);
    else if (!S_ISREG(st.st_mode))
        reason = "is not a regular file";
    else if (st.st_uid != 0 && st.st_uid != geteuid() && st.st_uid != getuid())
        reason = "is not owned by root or the running user";
    else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        reason = "gives access to group or others";
    if (!reason.empty()) {
        close(fd);
        return reason;
    }
    unsigned char text[kMaxKeyFileBytes];
    std::size_t got = 0;
    while (got < sizeof text) {
        ssize_t n = read(fd, text + got, sizeof text - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += std::size_t(n);
    }
    close(fd);
    unsigned char parsed[kScrambleKeyLength];
    bool ok = got < sizeof text && parse_key(text, got, parsed);
    if (ok) memcpy(key->bytes, parsed, sizeof parsed);
    wipe(text, sizeof text);
    wipe(parsed, sizeof parsed);
    return ok ? std::string() : std::string("does not hold 24 hexadecimal digits");
}

// One keystream block from its lead (the folded name, or the block before).
void keystream_block(const ScrambleKey &key, const unsigned char *lead, std::size_t lead_length,
                     std::size_t b, unsigned char code, unsigned char out[kBlock]) {
    static const unsigned char zeros[64] = {};
    unsigned char tail[2 + kScrambleKeyLength];
    tail[0] = (unsigned char)(kBlock * b);
    memcpy(tail + 1, key.bytes, kScrambleKeyLength);
    tail[1 + kScrambleKeyLength] = code;
    MD4_CTX ctx;
    MD4Init(&ctx);
    MD4Update(&ctx, lead, unsigned(lead_length));
    MD4Update(&ctx, tail, unsigned(sizeof tail));
    std::size_t fed = lead_length + sizeof tail;
    if (fed < 64) MD4Update(&ctx, zeros, unsigned(64 - fed));
    MD4Final(out, &ctx);
    wipe(tail, sizeof tail);
}

// The first `count` keystream bytes (at most 256) for a name and code.
class Keystream {
  public:
    Keystream(const ScrambleKey &key, std::string_view name, unsigned char code, std::size_t count) {
        unsigned char folded[VSTRING_CAPACITY];
        std::size_t n = std::min(name.size(), sizeof folded);
        for (std::size_t k = 0; k < n; ++k) folded[k] = ascii_upper((unsigned char)name[k]);
        std::size_t blocks = std::min((count + kBlock - 1) / kBlock, sizeof bytes_ / kBlock);
        for (std::size_t b = 0; b < blocks; ++b) {
            if (b == 0)
                keystream_block(key, folded, n, 0, code, bytes_);
            else
                keystream_block(key, bytes_ + kBlock * (b - 1), kBlock, b, code, bytes_ + kBlock * b);
        }
    }
    ~Keystream() { wipe(bytes_, sizeof bytes_); }
    Keystream(const Keystream &) = delete;
    Keystream &operator=(const Keystream &) = delete;
    unsigned char operator[](std::size_t j) const { return bytes_[j]; }

  private:
    unsigned char bytes_[256] = {};
};

}  // namespace

bool load_scramble_key(ScrambleKey *key) {
    vstring option;
    if (!os_get_tailors(kKeyFileOption, &option) || text_length(option) == 0) return true;
    vstring path;
    resolve(&path, &option, TRUE, FALSE);
    path.body[text_length(path)] = '\0';
    std::string reason = read_key_file(path.body, key);
    if (reason.empty()) return true;
    report_refusal(path, reason);
    return false;
}

std::size_t scramble_value(const ScrambleKey &key, std::string_view entry_name, unsigned char code,
                           const unsigned char *value, std::size_t n, unsigned char *out) {
    if (n > kMaxScrambledValue) return 0;
    std::size_t padded = std::max<std::size_t>(n, kBlock);
    Keystream k(key, entry_name, code, padded + 1);
    out[0] = (unsigned char)(n + k[0]);
    for (std::size_t i = 1; i <= padded; ++i) out[i] = (unsigned char)((i <= n ? value[i - 1] : 0) + k[i]);
    return padded + 1;
}

std::size_t unscramble_value(const ScrambleKey &key, std::string_view entry_name, unsigned char code,
                             const unsigned char *stored, std::size_t length, unsigned char *out) {
    if (length == 0) return 0;
    Keystream k(key, entry_name, code, length);
    std::size_t n = (unsigned char)(stored[0] - k[0]);
    n = std::min({n, length - 1, kMaxScrambledValue});
    for (std::size_t i = 1; i <= n; ++i) out[i - 1] = (unsigned char)(stored[i] - k[i]);
    return n;
}

}  // namespace vorl::md

using namespace vorl::md;
using vorl::text_length;

namespace {

// The database keeps this much of an entry name.
constexpr std::size_t kMaxEntryName = 247;
// Longest APOP user name and response, protocol part of a CRAM entry name.
constexpr std::size_t kMaxApopUser = 64;
constexpr std::size_t kMaxApopResponse = 251;
constexpr std::size_t kMaxCramProtocol = 63;

// A secret held on the way: zero-padded, wiped when it goes.
struct Secret {
    unsigned char bytes[VSTRING_CAPACITY + 4] = {};
    std::size_t length = 0;
    Secret() = default;
    ~Secret() { wipe(this, sizeof *this); }
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;
};

// A vstring that is wiped when it goes (records, conditioned keys, digests).
struct WipedString {
    vstring v;
    WipedString() { v.length = 0; }
    ~WipedString() { wipe(&v, sizeof v); }
    WipedString(const WipedString &) = delete;
    WipedString &operator=(const WipedString &) = delete;
};

// ASCII upper case without a branch on the byte.
inline unsigned char fold_byte(unsigned char c) {
    unsigned lower = unsigned(c - 'a') < 26u;
    return (unsigned char)(c ^ (lower << 5));
}

// Whether given (n bytes) equals the secret, optionally without regard to
// ASCII case.  The time taken depends on n alone.
bool same_secret(const unsigned char *given, std::size_t n, const Secret &s, bool fold) {
    if (n > VSTRING_CAPACITY) return false;
    std::size_t diff = n ^ s.length;
    unsigned bytes = 0;
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char a = given[i], b = s.bytes[i];
        if (fold) {
            a = fold_byte(a);
            b = fold_byte(b);
        }
        bytes |= unsigned(a ^ b);
    }
    volatile std::size_t result = diff | bytes;
    return result == 0;
}

enum class Extracted { found, absent, key_refused };

// out := the value of the first entry with the code lying wholly inside the
// record, unscrambled for code 1.
Extracted extract_entry(std::string_view name, const vstring *record, int32_t code, Secret *out) {
    if (record == nullptr || record->length < 0 || record->length > VSTRING_CAPACITY) return Extracted::absent;
    const auto *bytes = reinterpret_cast<const unsigned char *>(record->body);
    std::size_t length = std::size_t(record->length), at = 0;
    while (at + 2 <= length) {
        std::size_t n = bytes[at + 1];
        if (bytes[at] == code && at + 2 + n <= length) {
            if (code != MD_PASSWORD_ENTRY_PASSWORD) {
                memcpy(out->bytes, bytes + at + 2, n);
                out->length = n;
                return Extracted::found;
            }
            if (n == 0) return Extracted::absent;  // no length byte: damaged
            ScrambleKey key;
            if (!load_scramble_key(&key)) return Extracted::key_refused;
            out->length = unscramble_value(key, name, (unsigned char)code, bytes + at + 2, n, out->bytes);
            return Extracted::found;
        }
        at += 2 + n;
    }
    return Extracted::absent;
}

std::string_view view_of(const vstring &s) { return {s.body, std::size_t(text_length(s))}; }

// An entry name made of parts; false when it is longer than the database
// keeps (such a name is never looked up).
bool make_name(vstring *out, std::initializer_list<std::string_view> parts) {
    std::size_t total = 0;
    for (auto p : parts) total += p.size();
    if (total > kMaxEntryName) return false;
    out->length = 0;
    for (auto p : parts) {
        memcpy(out->body + out->length, p.data(), p.size());
        out->length += int32_t(p.size());
    }
    out->body[out->length] = '\0';
    return true;
}

// Looks one entry name up: 1 found (its record in *record), 0 absent, -1
// no database, -2 the database cannot be opened.
int lookup_entry(const vstring &name, vstring *record) {
    vstring input = name;
    os_status_bits bits = 0;
    os_search_context context;
    memcpy(context, "00000000", sizeof context);
    int r = os_search_database(password_database, &input, record, &bits, search_first, context);
    if (r == 1) return 1;
    if (r == 0) return 0;
    return r == -2 ? -2 : -1;
}

// Looks up the plain password of the user for one service, else for the
// default: 1 with it in *password, or the validators' -1 or -2.
int find_clear_password(std::string_view user, std::string_view service, Secret *password) {
    for (std::string_view part : {service, std::string_view("default")}) {
        vstring name;
        WipedString record;
        int r = make_name(&name, {user, ".", part, ".clear"}) ? lookup_entry(name, &record.v) : 0;
        if (r < 0) return r;
        if (r == 0) continue;
        switch (extract_entry(view_of(name), &record.v, MD_PASSWORD_ENTRY_PASSWORD, password)) {
        case Extracted::found: return 1;
        case Extracted::absent: return -1;
        case Extracted::key_refused: return -2;
        }
    }
    return -1;
}

// The CRAM key of the user: a stored conditioned key for the service or the
// default, else a plain password conditioned here.  1 with the key in
// *key, or -1 / -2.  Entries without a password, and stored keys of the
// wrong length for the algorithm, count as absent.
int find_cram_key(std::string_view user, std::string_view service, md_algorithms algorithm, vstring *key) {
    const std::string_view hash = md_hash_name(algorithm);
    const std::size_t key_length = std::size_t(2 * context_length(algorithm));
    struct Candidate {
        std::string_view part, suffix1, suffix2;
        bool conditioned;
    } const order[] = {{service, ".cram-", hash, true},
                       {"default", ".cram-", hash, true},
                       {service, ".clear", "", false},
                       {"default", ".clear", "", false}};
    for (const Candidate &c : order) {
        vstring name;
        WipedString record;
        int r = make_name(&name, {user, ".", c.part, c.suffix1, c.suffix2}) ? lookup_entry(name, &record.v) : 0;
        if (r < 0) return r;
        if (r == 0) continue;
        Secret value;
        Extracted e = extract_entry(view_of(name), &record.v, MD_PASSWORD_ENTRY_PASSWORD, &value);
        if (e == Extracted::key_refused) return -2;
        if (e == Extracted::absent || (c.conditioned && value.length != key_length)) continue;
        memcpy(key->body, value.bytes, value.length);
        key->length = int32_t(value.length);
        if (!c.conditioned) md_hmac_condition_key(key, algorithm, key);
        return 1;
    }
    return -1;
}

std::size_t text_or_length(const char *text, int length, std::size_t most) {
    return std::min(length > 0 ? std::size_t(length) : strnlen(text, most), most);
}

}  // namespace

extern "C" {

VORL_API boolean md_insert_password_data(const vstring *file_entry_name, vstring *file_data,
                                         int32_t entry_code, const vstring *entry_value) {
    if (file_entry_name == nullptr || file_data == nullptr || entry_value == nullptr) return FALSE;
    if (entry_code < 0 || entry_code > 255) return FALSE;
    if (file_data->length < 0 || file_data->length > VSTRING_CAPACITY) return FALSE;
    const std::size_t n = std::size_t(text_length(*entry_value));
    const bool scrambled = entry_code == MD_PASSWORD_ENTRY_PASSWORD;
    const std::size_t stored_length = scrambled ? 1 + std::max<std::size_t>(n, 16) : n;
    if (std::size_t(file_data->length) + stored_length >= MD_PASSWORD_RECORD_LIMIT) return FALSE;
    unsigned char stored[kMaxScrambledForm];
    if (scrambled) {
        ScrambleKey key;
        if (!load_scramble_key(&key)) return FALSE;
        scramble_value(key, view_of(*file_entry_name), (unsigned char)entry_code,
                       reinterpret_cast<const unsigned char *>(entry_value->body), n, stored);
    } else {
        memcpy(stored, entry_value->body, n);
    }
    char *at = file_data->body + file_data->length;
    at[0] = char(entry_code);
    at[1] = char(stored_length);
    memcpy(at + 2, stored, stored_length);
    file_data->length += int32_t(2 + stored_length);
    file_data->body[file_data->length] = '\0';
    wipe(stored, sizeof stored);
    return TRUE;
}

VORL_API boolean md_extract_password_data(const vstring *file_entry_name, const vstring *file_data,
                                          int32_t entry_code, vstring *entry_value) {
    if (file_entry_name == nullptr || file_data == nullptr || entry_value == nullptr) return FALSE;
    if (entry_code < 0 || entry_code > 255) return FALSE;
    Secret value;
    if (extract_entry(view_of(*file_entry_name), file_data, entry_code, &value) != Extracted::found)
        return FALSE;
    memcpy(entry_value->body, value.bytes, value.length);
    entry_value->length = int32_t(value.length);
    entry_value->body[value.length] = '\0';
    return TRUE;
}

VORL_API int md_clear_validate(const char *username, const char *password, const char *protocol) {
    if (username == nullptr || protocol == nullptr) return -1;
    Secret stored;
    int r = find_clear_password(username, protocol, &stored);
    if (r != 1) return r;
    const char *given = password == nullptr ? "" : password;
    std::size_t n = strnlen(given, VSTRING_CAPACITY + 1);
    return same_secret(reinterpret_cast<const unsigned char *>(given), n, stored, false) ? 1 : 0;
}

VORL_API int md_apop_validate(const char *username, const char *challenge, const char *response) {
    if (username == nullptr || challenge == nullptr || response == nullptr) return -3;
    std::size_t user_length = strnlen(username, kMaxApopUser + 1);
    std::size_t response_length = strnlen(response, kMaxApopResponse + 1);
    if (user_length > kMaxApopUser || challenge[0] == '\0' || response_length == 0 ||
        response_length > kMaxApopResponse)
        return -3;
    Secret password;
    int r = find_clear_password({username, user_length}, "pop3", &password);
    if (r != 1) return r;
    md_type md;
    md_init(&md, md5);
    feed(&md, reinterpret_cast<const unsigned char *>(challenge), strlen(challenge));
    feed(&md, password.bytes, password.length);
    WipedString hex;
    md_encode(&md, content_encoding_hexadecimal, FALSE, &hex.v);
    wipe(&md, sizeof md);
    Secret expected;
    expected.length = std::size_t(text_length(hex.v));
    memcpy(expected.bytes, hex.v.body, expected.length);
    return same_secret(reinterpret_cast<const unsigned char *>(response), response_length, expected, true) ? 1
                                                                                                           : 0;
}

VORL_API int md_cram_validate(const char *challenge, int challenge_length, const char *response,
                              int response_len, const char *user, const char *protocol,
                              md_algorithms algorithm) {
    if (challenge == nullptr || response == nullptr || protocol == nullptr || !has_state(algorithm)) return -3;
    const std::size_t clen = text_or_length(challenge, challenge_length, SIZE_MAX);
    const std::size_t rlen = text_or_length(response, response_len, VSTRING_CAPACITY);
    const std::string_view answer(response, rlen);
    const std::size_t space = answer.rfind(' ');
    const std::string_view name = space == std::string_view::npos ? answer : answer.substr(0, space);
    const std::string_view digest = space == std::string_view::npos ? std::string_view() : answer.substr(space + 1);
    if (clen == 0 || name.empty()) return -3;
    const std::string_view who = user != nullptr && user[0] != '\0' ? std::string_view(user) : name;
    const std::string_view service(protocol, strnlen(protocol, kMaxCramProtocol));
    WipedString key;
    int r = find_cram_key(who, service, algorithm, &key.v);
    if (r != 1) return r;
    if (digest.empty()) return 0;
    md_type md;
    md_hmac_init(&md, algorithm, &key.v);
    feed(&md, reinterpret_cast<const unsigned char *>(challenge), clen);
    WipedString hex;
    md_hmac_encode(&md, &key.v, content_encoding_hexadecimal, FALSE, &hex.v);
    Secret expected;
    expected.length = std::size_t(text_length(hex.v));
    memcpy(expected.bytes, hex.v.body, expected.length);
    return same_secret(reinterpret_cast<const unsigned char *>(digest.data()), digest.size(), expected, true) ? 1
                                                                                                             : 0;
}

VORL_API boolean md_probe_validate(const char *username, const char *password, vstring *mapping_result,
                                   int32_t *mapping_flags) {
    (void)username;
    (void)password;
    (void)mapping_result;
    (void)mapping_flags;
    return FALSE;
}

}  // extern "C"
