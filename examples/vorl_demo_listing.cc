// vorl_demo_listing.cc - lists the installation's store accounts and one
// account's messages through two small format files.
//
//   vorl_demo_listing DIR USER
//
// Writes the format files accounts.fmt and messages.fmt into DIR (which
// must exist), reads them through the store's format-file cache, and
// expands the first over every account of the default domain and the
// second over USER's message list, printing the output line by line.
// Exit status 0 when both listings were written, 1 when the store refused
// one, 2 on a usage error or a store that does not start.

#include <cstdio>
#include <cstring>
#include <string>

#include "vorl/api/lifecycle.h"
#include "vorl/mailcrib/format.h"
#include "vorl/mailcrib/listing.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/session.h"

namespace {

int32_t length(const char *s) { return static_cast<int32_t>(strlen(s)); }

// One line per account: its name, store type, messages and space used.
const char kAccounts[] =
    "%first{Accounts of the default domain:}\n"
    "  %username{%-8s} %store, %message_count message%s, %quota_used_b byte%s used\n"
    "%none{  no accounts}\n";

// One line per message of the account: its place, size, state and file.
const char kMessages[] =
    "%first{Messages of the account:}\n"
    "  %msgr_id %msgr_size_b{%5u} bytes, %msgr_flags_read{unread|read}, %msgr_filename\n"
    "%none{  no messages}\n";

// The output routine: pieces as they come, a line end after eol pieces.
int32_t print_piece(void *, const char *text, int32_t len, boolean eol, boolean) {
    fwrite(text, 1, static_cast<size_t>(len), stdout);
    if (eol) fputc('\n', stdout);
    return 0;
}

bool write_file(const std::string &path, const char *text) {
    std::FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    const bool ok = std::fputs(text, f) >= 0;
    return std::fclose(f) == 0 && ok;
}

void show_status(const char *step, int32_t st) {
    fprintf(stderr, "%s: status %d, %s\n", step, static_cast<int>(st), MAILCRIB_error_to_text(st));
}

// Reads one format file of dir through the cache: null when it cannot.
MAILCRIB_format_element *read_format(const std::string &dir, const char *name) {
    MAILCRIB_format_element *e = nullptr;
    const int32_t st =
        MAILCRIB_format_read(&e, name, length(name), dir.c_str(), static_cast<int32_t>(dir.size()));
    if (st != MAILCRIB_OK) show_status(name, st);
    return st == MAILCRIB_OK ? e : nullptr;
}

int32_t list(const std::string &dir, const char *user) {
    MAILCRIB_format_element *accounts = read_format(dir, "accounts.fmt");
    MAILCRIB_format_element *messages = read_format(dir, "messages.fmt");
    int32_t st = accounts != nullptr && messages != nullptr ? MAILCRIB_OK : MAILCRIB_ERR_BADARG;
    if (st == MAILCRIB_OK) {
        st = MAILCRIB_format_profiles(accounts, "", 0, nullptr, print_piece);
        if (st != MAILCRIB_OK) show_status("MAILCRIB_format_profiles", st);
    }
    MAILCRIB_user_context *session = nullptr;
    if (st == MAILCRIB_OK) {
        const char kUsage[] = "listing";
        st = MAILCRIB_user_begin(&session, user, length(user), 0, kUsage, length(kUsage));
        if (st != MAILCRIB_OK) show_status("MAILCRIB_user_begin", st);
    }
    if (st == MAILCRIB_OK) {
        printf("%s:\n", user);
        st = MAILCRIB_format_messages(messages, session, nullptr, print_piece);
        if (st != MAILCRIB_OK) show_status("MAILCRIB_format_messages", st);
    }
    if (session != nullptr) MAILCRIB_user_end(session);
    MAILCRIB_format_dispose(accounts);
    MAILCRIB_format_dispose(messages);
    return st;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s DIR USER\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    if (dir.empty() || dir.back() != '/') dir += '/';
    if (!write_file(dir + "accounts.fmt", kAccounts) || !write_file(dir + "messages.fmt", kMessages)) {
        fprintf(stderr, "%s: cannot write the format files into %s\n", argv[0], dir.c_str());
        return 2;
    }
    const char kUsage[] = "vorl_demo_listing";
    const int32_t started = MAILCRIB_init(1, nullptr, kUsage, length(kUsage));
    if (started != MAILCRIB_OK) {
        fprintf(stderr, "MAILCRIB_init: %d, %s\n", static_cast<int>(started), MAILCRIB_error_to_text(started));
        return 2;
    }
    const int32_t st = list(dir, argv[2]);
    MAILCRIB_end();
    VORL_done();
    return st == MAILCRIB_OK ? 0 : 1;
}
