// naming.cc - where the store's profile and message files live.
//
// The module is started once per process (MAILCRIB_naming_init) from the
// store's option list: the two roots from the tailor file, the naming
// style, the character set whose lower-case table folds names, the naming
// versions and the site routines that may rewrite computed paths.  After
// the start the state is only read, without locks.
//
// Interface (vorl/mailcrib/naming.h): MAILCRIB_naming_init,
// MAILCRIB_user_to_file, MAILCRIB_user_to_subdir, MAILCRIB_file_to_user,
// MAILCRIB_user_fixup, MAILCRIB_to_lower, MAILCRIB_msg_to_file,
// MAILCRIB_username_style, MAILCRIB__set_username_style, the version and
// root accessors, MAILCRIB_dir_to_domain and the two test entry points.
// Diagnostics: none.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "mailcrib/naming_styles.h"
#include "mailcrib/naming_tables.h"
#include "vorl/api/database.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/naming.h"
#include "vorl/os/hold.h"
#include "vorl/os/mutex.h"
#include "vorl/os/share.h"
#include "vorl/os/tailor.h"
#include "vorl/status.h"
#include "vorl/unixdb/database.h"
#include "vorl/util/strings.h"

using namespace vorl::mailcrib;

namespace {

constexpr int32_t kPathMax = VSTRING_CAPACITY;  // 252
// A root of this many characters or more leaves no room for the paths.
constexpr int32_t kRootMax = 189;
constexpr int32_t kMessageNameLength = MAILCRIB_LOG_ID_LENGTH;  // 19
// The directory that stands for the empty domain: domain_directory writes it, and domain_of_path
// turns it back into an empty string.
constexpr std::string_view pop_domain = "default";
constexpr const char *profile_opt = "VORL_MAILCRIB_PROFILES";
constexpr const char *message_opt = "VORL_MAILCRIB_MESSAGES";

// Held around start() when MAILCRIB_naming_init has read the option list itself. start() looks at
// naming_init again, so a thread that waited here finds the work done and returns.
OS_MUTEX naming_mutex;
int32_t naming_init = 0;  // 0 not started, 1 without map_message_filename, 2 complete
int32_t username_style = 2;
// Together with the table below, this gives working defaults before the start: MAILCRIB_user_fixup
// and MAILCRIB_to_lower do not test naming_init. It has to match username_style, and
// MAILCRIB__set_username_style changes both.
const NamingStyle *style_routines = naming_style(2);
const ByteTable *lower_case_xlate = lower_case_table(1);
// The roots live in fixed buffers: a start that completes the module
// (state 1 to 2) writes them again while other threads may read them.
struct Root {
    char text[VSTRING_CAPACITY + 1];
    std::string_view view() const { return text; }
    // No length is checked here. read_root accepts at most 188 characters and may add a "/", so at
    // most 189 and the terminator arrive, which fits.
    void set(const std::string &value) { std::memcpy(text, value.c_str(), value.size() + 1); }
};
Root profile_root = {"/vorl/user/"};
Root message_root = {"/vorl/mailcrib/messages/"};
// The versions are handed to the site routines and do not alter the computed paths.
int32_t profile_file_naming_version = 0;
int32_t message_file_naming_version = 0;
// Null means that the computed path stands as it is.
MAILCRIB_map_filename_fncptr_t map_profile_filename = nullptr;
MAILCRIB_map_filename_fncptr_t map_message_filename = nullptr;

// Cuts silently at 252 characters, so the path builders test the length first and report 88
// instead of storing a shortened path.
void set_path(vstring *out, std::string_view text) {
    const int32_t n = static_cast<int32_t>(std::min<size_t>(text.size(), kPathMax));
    std::memcpy(out->body, text.data(), static_cast<size_t>(n));
    out->body[n] = '\0';
    out->length = n;
}

// Hands the status back so that a failing builder can empty its output and return in one
// statement.
int32_t empty_path(vstring *out, int32_t status) {
    set_path(out, "");
    return status;
}

// The root a tailor option names, ending in "/": 0 or 88.
int32_t read_root(const char *opt, std::string *root) {
    vstring v;
    os_get_tailors(opt, &v);
    // A value of 188 characters passes and one of 189 fails, before the "/" is added.
    if (v.length >= kRootMax) return MAILCRIB_ERR_TOOLONG;
    root->assign(v.body, static_cast<size_t>(std::max(v.length, 0)));
    // "/var/mail" becomes "/var/mail/", and an empty value becomes "/". build_message_path appends
    // straight to the root and depends on this ending.
    if (root->empty() || root->back() != '/') *root += '/';
    return MAILCRIB_OK;
}

// The value starts as the fallback, which stands if the option call leaves it alone.
int32_t option_integer(const option *options, const char *name, int32_t fallback) {
    int value = fallback;
    VORLoptionGetInteger(const_cast<option *>(options), name, static_cast<int>(std::strlen(name)), &value);
    return value;
}

// The site routine an option names (the routine has the option's name): 0
// with *routine set or left null for an empty option, or 58.
int32_t load_map_routine(const option *options, const char *name, MAILCRIB_map_filename_fncptr_t *routine) {
    *routine = nullptr;
    char library[VSTRING_CAPACITY + 1] = "";
    int length = 0;
    VORLoptionGetString(const_cast<option *>(options), name, static_cast<int>(std::strlen(name)), library, &length,
                        VSTRING_CAPACITY);
    // No library named is not an error: the routine stays null and the computed paths are used.
    if (length <= 0) return MAILCRIB_OK;
    vstring lib, symbol;
    initstring(&lib, library, length);
    initstrings(&symbol, name);
    void *address = nullptr;
    int32_t status = 0;
    // The option's value names the library and the option's own name is the symbol looked up in
    // it. A failed lookup fails the whole start, so a configured routine is not silently skipped.
    if (!os_find_image_symbol_v(&lib, &symbol, &address, &status)) return MAILCRIB_ERR_SITEROUTINE;
    *routine = reinterpret_cast<MAILCRIB_map_filename_fncptr_t>(address);
    return MAILCRIB_OK;
}

// The settings the module takes from the options, committed only when all
// of them are good.
struct Settings {
    // Filled by read_settings and copied to the module's state by start(), so an error half way
    // leaves the running state as it was.
    std::string profile_root, message_root;
    int32_t style = 2, charset = 1, message_version = 0, profile_version = 0;
    MAILCRIB_map_filename_fncptr_t map_profile = nullptr, map_message = nullptr;
};

int32_t read_settings(const option *options, boolean load_superfluous, Settings *s) {
    if (int32_t rc = read_root(profile_opt, &s->profile_root); rc != 0) return rc;
    if (int32_t rc = read_root(message_opt, &s->message_root); rc != 0) return rc;
    s->style = option_integer(options, "USERNAME_STYLE", 2);
    // USERNAME_CHARSET wins, then CHARSET, then 1. The inner call supplies the fallback of the
    // outer one.
    s->charset = option_integer(options, "USERNAME_CHARSET", option_integer(options, "CHARSET", 1));
    s->message_version = option_integer(options, "MESSAGE_FILENAME_VERSION", 0);
    s->profile_version = option_integer(options, "PROFILE_FILENAME_VERSION", 0);
    if (int32_t rc = load_map_routine(options, "map_profile_filename", &s->map_profile); rc != 0) return rc;
    // Without load_superfluous the message routine stays null, which is what state 1 records.
    if (load_superfluous)
        if (int32_t rc = load_map_routine(options, "map_message_filename", &s->map_message); rc != 0) return rc;
    // Testing the style and character set here lets start() commit without a step that can fail.
    if (naming_style(s->style) == nullptr || lower_case_table(s->charset) == nullptr) return MAILCRIB_ERR_BADARG;
    return MAILCRIB_OK;
}

// Moves the state from 0 to 1 or 2, or from 1 to 2. The step from 1 to 2 reads the options again
// and replaces all the settings, not just the message routine.
int32_t start(const option *options, boolean load_superfluous) {
    if (naming_init == 2 || (naming_init == 1 && !load_superfluous)) return MAILCRIB_OK;
    Settings s;
    if (int32_t rc = read_settings(options, load_superfluous, &s); rc != 0) return rc;
    profile_root.set(s.profile_root);
    message_root.set(s.message_root);
    profile_file_naming_version = s.profile_version;
    message_file_naming_version = s.message_version;
    map_profile_filename = s.map_profile;
    map_message_filename = s.map_message;
    // The result can be ignored because read_settings has already refused a style without
    // routines.
    MAILCRIB__set_username_style(s.style);
    lower_case_xlate = lower_case_table(s.charset);
    // Set after all the other state, so an early return leaves the state number unchanged.
    naming_init = load_superfluous ? 2 : 1;
    return MAILCRIB_OK;
}

// A domain that cannot name a directory: "/" or a control byte in it.
bool unsafe_domain(std::string_view domain) {
    return std::any_of(domain.begin(), domain.end(),
                       [](char c) { return c == '/' || static_cast<uint8_t>(c) < 0x20; });
}

// The domain directory: "default" for the default domain, else translated.
std::string domain_directory(std::string_view domain, bool translate) {
    if (domain.empty()) return std::string(pop_domain);
    std::string dir(domain);
    if (translate)
        for (char &c : dir) c = static_cast<char>(domain_to_file_xlate[static_cast<uint8_t>(c)]);
    return dir;
}

// The path a site routine gives, or the computed one when its length is
// not 1 to 252.
void apply_site_routine(MAILCRIB_map_filename_fncptr_t routine, int32_t version, vstring *path,
                        int32_t *dir_length, int32_t routine_dir_length) {
    if (routine == nullptr) return;
    // The routine writes to a separate buffer, so the computed path is still whole if the result
    // is refused.
    char out[kPathMax + 1] = "";
    int32_t out_length = 0, out_dir = 0;
    routine(static_cast<uint32_t>(version), path->body, path->length, routine_dir_length, out, &out_length, kPathMax,
            &out_dir);
    // A refused length leaves both the path and its directory length as computed. With a good one
    // the routine's directory length is held to the path: 55 for a 40-character path becomes 40.
    if (out_length < 1 || out_length > kPathMax) return;
    set_path(path, std::string_view(out, static_cast<size_t>(out_length)));
    *dir_length = std::clamp(out_dir, 0, out_length);
}

// Root, domain directory, levels and encoded name, with ".dir/" for the
// per-user directory: 0, or the fix-up's status or 88 with the path emptied.
int32_t build_profile_path(std::string_view domain_dir, std::string_view user, bool subdir, vstring *path,
                           int32_t *dir_length) {
    std::string fixed, encoded;
    // The name is fixed up before it is encoded, so spellings that fix up alike share one file.
    if (int32_t rc = style_routines->user_fixup(*lower_case_xlate, user, &fixed); rc != 0) return empty_path(path, rc);
    char levels[3];
    style_routines->user_to_file(fixed, levels, &encoded);
    std::string p(profile_root.view());
    p += domain_dir;
    // The "/" comes before each level because the domain directory has none at its end. With root
    // "/vorl/user/", domain "default", levels a, b, c and encoded name "abcd", the result is
    // "/vorl/user/default/a/b/c/abcd" with a directory length of 25.
    for (char level : levels) (p += '/') += level;
    p += '/';
    const size_t dir = p.size();
    p += encoded;
    // For the per-user directory the whole path counts as directory: the example above grows to 34
    // characters and its directory length is 34 too.
    if (subdir) p += ".dir/";
    if (p.size() > static_cast<size_t>(kPathMax)) return empty_path(path, MAILCRIB_ERR_TOOLONG);
    set_path(path, p);
    *dir_length = static_cast<int32_t>(subdir ? p.size() : dir);
    return MAILCRIB_OK;
}

// Shared by the file and directory forms. The arguments are checked, the path is built, and the
// site routine may then replace it. A null domain or user is accepted when its length is 0, and an
// empty domain means the default one.
int32_t profile_path(const char *domain, int32_t dlen, const char *user, int32_t ulen, bool subdir, vstring *path,
                     int32_t *dir_length) {
    if (naming_init == 0) return MAILCRIB_ERR_NOTINIT;
    if (path == nullptr || dlen < 0 || ulen < 0 || (dlen > 0 && domain == nullptr) || (ulen > 0 && user == nullptr))
        return MAILCRIB_ERR_BADARG;
    if (dlen > MAILCRIB_DOMAIN_MAX) return MAILCRIB_ERR_TOOLONG;
    const std::string_view d(domain, static_cast<size_t>(dlen));
    if (unsafe_domain(d)) return MAILCRIB_ERR_NOSUCHDOMAIN;
    // Kept in a local so that the caller's directory length is written on success alone.
    int32_t dirlen = 0;
    const int32_t rc = build_profile_path(domain_directory(d, true), std::string_view(user, static_cast<size_t>(ulen)),
                                          subdir, path, &dirlen);
    if (rc != 0) return rc;
    apply_site_routine(map_profile_filename, profile_file_naming_version, path, &dirlen, dirlen);
    if (dir_length != nullptr) *dir_length = dirlen;
    return MAILCRIB_OK;
}

// The file name of a path (the last component up to its last "."): 0 or 48.
int32_t file_name_of(const char *file, int32_t flen, std::string_view *name, boolean *extension) {
    const char *start = nullptr;
    int32_t length = 0;
    boolean ext = FALSE;
    if (file == nullptr || flen < 0 || os_get_filename(file, flen, &start, &length, &ext) != 0 || start == nullptr)
        return MAILCRIB_ERR_BADFILESPEC;
    *name = std::string_view(start, static_cast<size_t>(std::max(length, 0)));
    if (extension != nullptr) *extension = ext;
    return MAILCRIB_OK;
}

// The domain of a profile path: the first directory after the base, when
// user domains are used.
std::string domain_of_path(std::string_view path, const char *base, int32_t base_len) {
    // Without user domains no directory is looked up, and the answer is the empty, default domain.
    if (mailcrib_info.use_domains == 0) return "";
    // substr clips at the path's end, so a path shorter than the base fails to match instead of
    // throwing. A path outside the base is searched from its beginning.
    if (base != nullptr && base_len > 0 && path.substr(0, static_cast<size_t>(base_len)) ==
                                                 std::string_view(base, static_cast<size_t>(base_len)))
        path.remove_prefix(static_cast<size_t>(base_len));
    if (path.size() <= 2) return "";
    // Components are tried from the left until one is "default" or a domain the lookup knows. In
    // "/default/a/b/c/abcd" the first component is empty and skipped, and the second ends the
    // search with an empty domain. Unknown directories are passed over, which lets a full path be
    // searched without a base.
    while (!path.empty()) {
        // A missing "/" gives a huge position, which the limit cuts to MAILCRIB_DOMAIN_MAX. A
        // longer component is therefore taken in pieces, and each piece fits the lookup's limit.
        const size_t slash = std::min(path.find('/'), static_cast<size_t>(MAILCRIB_DOMAIN_MAX));
        std::string segment(path.substr(0, slash));
        // The "/" is removed along with its component if one follows, and the min stops at the
        // path's end, so the loop moves forward and finishes.
        path.remove_prefix(std::min(path.size(), slash + (slash < path.size() && path[slash] == '/' ? 1 : 0)));
        for (char &c : segment) c = static_cast<char>(file_to_domain_xlate[static_cast<uint8_t>(c)]);
        if (segment == pop_domain) return "";
        if (segment.empty()) continue;
        char canonical[MAILCRIB_DOMAIN_MAX + 1];
        int32_t n = 0;
        // The lookup's own spelling is returned, which can differ from the directory's.
        if (MAILCRIB_domain_lookup_2(segment.data(), static_cast<int32_t>(segment.size()), canonical, &n) == 0 && n > 0)
            return std::string(canonical, static_cast<size_t>(n));
    }
    return "";
}

// Writes the text and a terminator without a check, so the caller must have made sure of size + 1
// bytes.
void copy_out(const std::string &text, char *buffer, int32_t *length) {
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    *length = static_cast<int32_t>(text.size());
}

// Message root, characters 10 to 12 of the name as levels, the name: 0, 12
// for a name that is not 19 characters or holds "/", or 88.
int32_t build_message_path(std::string_view name, vstring *path, int32_t *dir_length) {
    // A bad name returns before the path is touched, while a root that is too long empties it.
    if (name.size() != kMessageNameLength || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return MAILCRIB_ERR_BADMSGFILE;
    // The 25 is three levels with their slashes, 6 characters, plus the 19 of the name.
    if (message_root.view().size() + 25 > static_cast<size_t>(kPathMax))
        return empty_path(path, MAILCRIB_ERR_TOOLONG);
    std::string p(message_root.view());
    // Indexes 9 to 11 are the tenth to twelfth characters. "ABCDEFGHIJKLMNOPQRS" under
    // "/vorl/mailcrib/messages/" goes to "J/K/L/" below the root, with a directory length of 24 +
    // 6 = 30.
    for (size_t i = 9; i < 12; ++i) (p += name[i]) += '/';
    *dir_length = static_cast<int32_t>(p.size());
    p += name;
    set_path(path, p);
    return MAILCRIB_OK;
}

// The site-routine test's checks on what the routine left in new_file.
int32_t run_test_routine(MAILCRIB_map_filename_fncptr_t routine, int32_t version, const vstring &computed,
                         int32_t dir_length, vstring *new_file) {
    if (routine == nullptr) return MAILCRIB_ERR_BADARG;
    int32_t out_dir = 0;
    int32_t length = 0;
    routine(static_cast<uint32_t>(version), computed.body, computed.length, dir_length, new_file->body, &length,
            kPathMax, &out_dir);
    const int32_t status = length >= 1 && length <= kPathMax ? MAILCRIB_OK : MAILCRIB_ERR_BADLEN;
    new_file->length = std::clamp(length, 0, kPathMax);
    new_file->body[new_file->length] = '\0';
    return status;
}

}  // namespace

extern "C" {

// With from_scratch the option list is read and disposed of here; otherwise the caller's list is
// used and stays the caller's. A module already started far enough returns at once, and the
// options are then ignored.
int32_t MAILCRIB_naming_init(const option *voptions, boolean from_scratch, boolean load_superfluous) {
    if (naming_init == 2 || (naming_init == 1 && !load_superfluous)) return MAILCRIB_OK;
    if (!from_scratch) return start(voptions, load_superfluous);
    option *list = nullptr;
    const char kFile[] = "vorl_table:mailcrib_option";
    if (!VORL_STATUS_IS_SUCCESS(VORLoptionRead(&list, kFile, static_cast<int>(sizeof kFile - 1)))) {
        VORLoptionDispose(list);
        return MAILCRIB_ERR_READ;
    }
    // The list is read before the lock is taken, so the lock covers just the check and commit in
    // start().
    os_lock_mutex(&naming_mutex);
    const int32_t rc = start(list, load_superfluous);
    os_unlock_mutex(&naming_mutex);
    VORLoptionDispose(list);
    return rc;
}

// The directory length counts up to and including the last "/" before the file name, unless a site
// routine supplies its own.
int32_t MAILCRIB_user_to_file(const char *domain, int32_t dlen, const char *user, int32_t ulen, vstring *filespec,
                              int32_t *dirlen) {
    return profile_path(domain, dlen, user, ulen, false, filespec, dirlen);
}

int32_t MAILCRIB_user_to_subdir(const char *domain, int32_t dlen, const char *user, int32_t ulen, vstring *filespec) {
    return profile_path(domain, dlen, user, ulen, true, filespec, nullptr);
}

// On entry *ulen is the room in user, and on success it becomes the name's length. The extension
// flag may already be set when a later step fails, but the domain and user are written after
// everything has succeeded.
int32_t MAILCRIB_file_to_user(const char *file, int32_t flen, char *dmn, int32_t *dlen, char *user, int32_t *ulen,
                              boolean *extension, const char *base_path, int32_t base_path_len) {
    if (naming_init == 0) return MAILCRIB_ERR_NOTINIT;
    if (user == nullptr || ulen == nullptr) return MAILCRIB_ERR_BADARG;
    std::string_view name;
    if (int32_t rc = file_name_of(file, flen, &name, extension); rc != 0) return rc;
    if (*ulen < 1) return MAILCRIB_ERR_TOOLONG;
    std::string decoded;
    if (int32_t rc = style_routines->file_to_user(*lower_case_xlate, name, *ulen, &decoded); rc != 0) return rc;
    const std::string domain = domain_of_path(std::string_view(file, static_cast<size_t>(flen)), base_path,
                                              base_path_len);
    if (dmn != nullptr) {
        std::memcpy(dmn, domain.data(), domain.size());
        // A domain of exactly MAILCRIB_DOMAIN_MAX characters is left without a terminator, so a
        // buffer of that size is enough and the caller should go by *dlen.
        if (domain.size() < MAILCRIB_DOMAIN_MAX) dmn[domain.size()] = '\0';
    }
    if (dlen != nullptr) *dlen = static_cast<int32_t>(domain.size());
    copy_out(decoded, user, ulen);
    return MAILCRIB_OK;
}

int32_t MAILCRIB_user_fixup(const char *user1, int32_t ulen1, char *user2, int32_t *ulen2) {
    if (ulen1 < 0 || (ulen1 > 0 && user1 == nullptr) || user2 == nullptr || ulen2 == nullptr)
        return MAILCRIB_ERR_BADARG;
    std::string fixed;
    const int32_t rc =
        style_routines->user_fixup(*lower_case_xlate, std::string_view(user1, static_cast<size_t>(ulen1)), &fixed);
    if (rc != 0) return rc;
    // The room in *ulen2 includes the terminator: a 10-character result needs at least 11. The
    // signed 64-bit comparison also refuses a negative room.
    if (static_cast<int64_t>(fixed.size()) >= *ulen2) return MAILCRIB_ERR_TOOLONG;
    copy_out(fixed, user2, ulen2);
    return MAILCRIB_OK;
}

// Works byte by byte, so outstr may be the same buffer as instr. No terminator is added.
void MAILCRIB_to_lower(char *outstr, const char *instr, int32_t len) {
    for (int32_t i = 0; i < len; ++i)
        outstr[i] = static_cast<char>((*lower_case_xlate)[static_cast<uint8_t>(instr[i])]);
}

int32_t MAILCRIB_msg_to_file(const char *msg, vstring *filespec, int32_t *dlen) {
    if (naming_init == 0) return MAILCRIB_ERR_NOTINIT;
    if (msg == nullptr || filespec == nullptr) return MAILCRIB_ERR_BADARG;
    // At most 19 characters are looked at, so msg need not be terminated and anything after the
    // nineteenth is ignored.
    const std::string_view name(msg, strnlen(msg, kMessageNameLength));
    int32_t dir = 0;
    if (int32_t rc = build_message_path(name, filespec, &dir); rc != 0) return rc;
    apply_site_routine(map_message_filename, message_file_naming_version, filespec, &dir, dir);
    if (dlen != nullptr) *dlen = dir;
    return MAILCRIB_OK;
}

int32_t MAILCRIB_username_style(void) { return username_style; }

int32_t MAILCRIB__set_username_style(int32_t style) {
    // The routines are looked up first, so an unknown style changes nothing.
    const NamingStyle *routines = naming_style(style);
    if (routines == nullptr) return MAILCRIB_ERR_BADARG;
    username_style = style;
    style_routines = routines;
    if (style == 3) os_use_mailcrib_case();
    return MAILCRIB_OK;
}

int32_t MAILCRIB_naming_profile_version(void) { return profile_file_naming_version; }
int32_t MAILCRIB_naming_message_version(void) { return message_file_naming_version; }

// The length argument is not used. The buffer needs room for the root and its terminator, up to
// 190 bytes.
void MAILCRIB_get_profile_path(char *path, int32_t) {
    if (path != nullptr) std::memcpy(path, profile_root.text, profile_root.view().size() + 1);
}

void MAILCRIB_get_message_path(char *path, int32_t) {
    if (path != nullptr) std::memcpy(path, message_root.text, message_root.view().size() + 1);
}

// Converts exactly dirlen bytes and adds no terminator.
void MAILCRIB_dir_to_domain(const char *dir, int32_t dirlen, char *domain) {
    for (int32_t i = 0; i < dirlen; ++i) domain[i] = static_cast<char>(file_to_domain_xlate[static_cast<uint8_t>(dir[i])]);
}

// Takes a profile path apart into domain and user, builds the path again and gives it to the
// routine passed in, not the installed one. The output is emptied first, so a failure before the
// routine runs leaves an empty path.
int32_t MAILCRIB_user_to_file_test(const vstring *old, vstring *new_file, MAILCRIB_map_filename_fncptr_t routine) {
    if (new_file == nullptr) return MAILCRIB_ERR_BADARG;
    set_path(new_file, "");
    if (naming_init == 0) return MAILCRIB_ERR_NOTINIT;
    if (old == nullptr) return MAILCRIB_ERR_BADARG;
    char domain[MAILCRIB_DOMAIN_MAX + 1] = "";
    char user[MAILCRIB_USER_MAX + 1] = "";
    int32_t dlen = 0, ulen = MAILCRIB_USER_MAX + 1;
    boolean extension = FALSE;
    int32_t rc = MAILCRIB_file_to_user(old->body, std::clamp(old->length, 0, kPathMax), domain, &dlen, user, &ulen,
                                       &extension, nullptr, 0);
    if (rc != 0) return rc;
    // The domain found is used as it stands (its directory spelling).
    vstring computed;
    int32_t dir = 0;
    rc = build_profile_path(domain_directory(std::string_view(domain, static_cast<size_t>(dlen)), false),
                            std::string_view(user, static_cast<size_t>(ulen)), false, &computed, &dir);
    if (rc != 0) return rc;
    return run_test_routine(routine, profile_file_naming_version, computed, dir, new_file);
}

// The message counterpart: the name is the last component up to its last ".", and it must come to
// 19 characters or build_message_path refuses it.
int32_t MAILCRIB_msg_to_file_test(const vstring *old, vstring *new_file, MAILCRIB_map_filename_fncptr_t routine) {
    if (new_file == nullptr) return MAILCRIB_ERR_BADARG;
    set_path(new_file, "");
    if (naming_init == 0) return MAILCRIB_ERR_NOTINIT;
    if (old == nullptr) return MAILCRIB_ERR_BADARG;
    std::string_view name;
    if (int32_t rc = file_name_of(old->body, std::clamp(old->length, 0, kPathMax), &name, nullptr); rc != 0) return rc;
    vstring computed;
    int32_t dir = 0;
    if (int32_t rc = build_message_path(name, &computed, &dir); rc != 0) return rc;
    return run_test_routine(routine, message_file_naming_version, computed, dir, new_file);
}

}  // extern "C"
