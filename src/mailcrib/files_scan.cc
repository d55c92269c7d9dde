// files_scan.cc - the scan of store directory trees driven by a list file.
//
// A scan delivers, one path per call, every entry below each directory
// named in the list file (one per line; lines cut at 252 characters;
// empty lines and lines starting with a line feed or carriage return are
// skipped; trailing line feeds and carriage returns removed), or below the
// default directory when no list file is given or it does not exist.  The
// walk is the operating-system layer's (os_findfile), descending as the
// caller asked; a directory that cannot be opened yields nothing.
//
// States: 0 the list file is still to be opened; 2 the next directory is
// to be taken; 1 a directory is being walked; 3 finished (38 for ever).
//
// Interface (vorl/mailcrib/files.h): MAILCRIB_file_scan_init,
// MAILCRIB_file_scan, MAILCRIB_file_scan_end.  Diagnostics: none; 46 when
// the list file exists but cannot be opened.

#include <errno.h>
#include <sys/stat.h>

#include <cstring>

#include "vorl/mailcrib/files.h"
#include "vorl/mailcrib/mailcrib.h"

namespace {

enum ScanState : int32_t { kListFile = 0, kWalking = 1, kNextDirectory = 2, kFinished = 3 };

// Copies at most VSTRING_CAPACITY characters of text into an array of
// VSTRING_CAPACITY + 1, ended by NUL; the length kept.
int32_t copy_name(char (&to)[VSTRING_CAPACITY + 1], const char *text, int32_t len) {
    size_t n = text == nullptr || len <= 0 ? 0 : strnlen(text, static_cast<size_t>(len));
    if (n > VSTRING_CAPACITY) n = VSTRING_CAPACITY;
    if (n > 0) memcpy(to, text, n);
    to[n] = '\0';
    return static_cast<int32_t>(n);
}

// Reads one line of the list file into line (cut at 252 characters, the
// rest of a longer line dropped); false at the end of the file.
bool read_list_line(FILE *list, char (&line)[VSTRING_CAPACITY + 1], int32_t *len) {
    int32_t n = 0;
    int c;
    while ((c = getc(list)) != EOF) {
        if (n < VSTRING_CAPACITY) line[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    line[n] = '\0';
    *len = n;
    return n > 0 || c != EOF;
}

// The next directory of the list file into the context's path; false at
// the end of the list (the file is then closed).
bool next_listed_directory(MAILCRIB_file_scan_context *ctx) {
    char line[VSTRING_CAPACITY + 1];
    int32_t len;
    while (read_list_line(ctx->list_file, line, &len)) {
        if (len == 0 || line[0] == '\n' || line[0] == '\r') continue;
        while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = '\0';
        if (len == 0) continue;
        memcpy(ctx->path, line, static_cast<size_t>(len) + 1);
        ctx->path_len = len;
        return true;
    }
    fclose(ctx->list_file);
    ctx->list_file = nullptr;
    return false;
}

// The next directory to walk into the context's path; false when there is
// none left.
bool next_directory(MAILCRIB_file_scan_context *ctx) {
    if (ctx->list_file != nullptr) return next_listed_directory(ctx);
    // Without a list file the default directory is walked once.
    if (ctx->path_len > 0 || ctx->path_default_len == 0) return false;
    memcpy(ctx->path, ctx->path_default, static_cast<size_t>(ctx->path_default_len) + 1);
    ctx->path_len = ctx->path_default_len;
    return true;
}

// State 0: opens the list file; 46 when it exists but cannot be opened.
int32_t open_list_file(MAILCRIB_file_scan_context *ctx) {
    ctx->list_file = fopen(ctx->list_file_name, "re");
    if (ctx->list_file == nullptr) {
        struct stat st;
        if (errno != ENOENT && errno != ENOTDIR && stat(ctx->list_file_name, &st) == 0) return MAILCRIB_ERR_OPEN;
    }
    return MAILCRIB_OK;
}

}  // namespace

extern "C" {

void MAILCRIB_file_scan_init(MAILCRIB_file_scan_context *file_ctx, const char *list_file_name,
                             int32_t list_file_len, const char *path_default, int32_t path_len, int32_t descend) {
    if (file_ctx == nullptr) return;
    memset(file_ctx, 0, sizeof *file_ctx);
    int32_t list_len = copy_name(file_ctx->list_file_name, list_file_name, list_file_len);
    file_ctx->path_default_len = copy_name(file_ctx->path_default, path_default, path_len);
    file_ctx->descend = descend;
    file_ctx->state = list_len > 0 ? kListFile : kNextDirectory;
}

int32_t MAILCRIB_file_scan(MAILCRIB_file_scan_context *file_ctx, vstring *fspec) {
    if (file_ctx == nullptr || fspec == nullptr) return MAILCRIB_ERR_EOF;
    for (;;) {
        switch (file_ctx->state) {
        case kListFile:
            if (open_list_file(file_ctx) != MAILCRIB_OK) {
                file_ctx->state = kFinished;
                return MAILCRIB_ERR_OPEN;
            }
            file_ctx->state = kNextDirectory;
            break;
        case kNextDirectory:
            if (!next_directory(file_ctx)) {
                file_ctx->state = kFinished;
                return MAILCRIB_ERR_EOF;
            }
            file_ctx->state = kWalking;
            break;
        case kWalking:
            file_ctx->fl_ctx = os_findfile(file_ctx->fl_ctx, file_ctx->descend, file_ctx->path, file_ctx->path_len,
                                           fspec);
            if (file_ctx->fl_ctx != nullptr) {
                fspec->body[fspec->length] = '\0';
                return MAILCRIB_OK;
            }
            file_ctx->state = kNextDirectory;
            break;
        default:
            return MAILCRIB_ERR_EOF;
        }
    }
}

void MAILCRIB_file_scan_end(MAILCRIB_file_scan_context *file_ctx) {
    if (file_ctx == nullptr) return;
    os_findfile_end(file_ctx->fl_ctx);
    file_ctx->fl_ctx = nullptr;
    if (file_ctx->list_file != nullptr) fclose(file_ctx->list_file);
    file_ctx->list_file = nullptr;
    file_ctx->state = kFinished;
}

}  // extern "C"
