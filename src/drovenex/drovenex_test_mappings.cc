// drovenex_test_mappings.cc - trying a site's store routines on the store
// as it stands.
//
// MAILCRIB_test_mappings loads one of the site's routines from a library
// image and shows what it computes: the connect-time and block-days
// charges for given values, or, for every existing message file or
// profile found under the listed directories (VORL_TABLE:
// mailcrib_message_paths or mailcrib_profile_paths, else the store's
// root), the path the mapping routine gives for it.  Type 4 lists the
// files below the directories of a named list file unchanged.
//
// Interface (vorl/mailcrib/user.h): MAILCRIB_test_mappings.  Diagnostics:
// the lines written through the caller's output routine.

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "vorl/mailcrib/files.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/naming.h"
#include "vorl/mailcrib/user.h"
#include "vorl/os/share.h"
#include "vorl/os/tailor.h"

namespace {

constexpr const char *kRoutines[] = {"map_message_filename", "map_profile_filename", "compute_connect",
                                     "compute_block_days"};
constexpr const char *kLists[] = {"VORL_TABLE:mailcrib_message_paths", "VORL_TABLE:mailcrib_profile_paths"};

struct Out {
    void *ctx;
    MAILCRIB_test_out_proc_t proc;
    bool stopped = false;
    // Writes one line; false once the caller asked to stop.
    bool line(const char *format, ...) __attribute__((format(printf, 2, 3))) {
        if (stopped) return false;
        char text[1024];
        va_list ap;
        va_start(ap, format);
        int n = vsnprintf(text, sizeof text, format, ap);
        va_end(ap);
        if (n < 0) n = 0;
        if (n >= static_cast<int>(sizeof text)) n = sizeof text - 1;
        stopped = proc(ctx, text, n, 1, 0) != 0;
        return !stopped;
    }
};

vstring vs_of(const char *text, size_t len) {
    vstring v{};
    v.length = static_cast<int32_t>(len);
    memcpy(v.body, text, len);
    v.body[len] = '\0';
    return v;
}

int32_t scan(int32_t test_type, const char *image, int32_t image_len, void *routine, Out &out) {
    char list[VSTRING_CAPACITY + 1] = {};
    char root[VSTRING_CAPACITY + 1] = {};
    int32_t list_len = 0;
    if (test_type == 4) {
        list_len = image_len;
        memcpy(list, image, static_cast<size_t>(image_len));
    } else {
        vstring name = vs_of(kLists[test_type], strlen(kLists[test_type])), path{};
        resolve(&path, &name, TRUE, FALSE);
        list_len = path.length;
        memcpy(list, path.body, static_cast<size_t>(path.length));
        (test_type == 0 ? MAILCRIB_get_message_path : MAILCRIB_get_profile_path)(root, 0);
    }
    MAILCRIB_file_scan_context fctx;
    MAILCRIB_file_scan_init(&fctx, list, list_len, root, static_cast<int32_t>(strlen(root)), 1);
    bool found = false;
    int32_t st;
    vstring fspec{};
    while ((st = MAILCRIB_file_scan(&fctx, &fspec)) == MAILCRIB_OK) {
        found = true;
        if (test_type == 4) {
            if (!out.line("%.*s", fspec.length, fspec.body)) break;
            continue;
        }
        vstring mapped{};
        const auto map = reinterpret_cast<MAILCRIB_map_filename_fncptr_t>(routine);
        const int32_t r = test_type == 0 ? MAILCRIB_msg_to_file_test(&fspec, &mapped, map)
                                         : MAILCRIB_user_to_file_test(&fspec, &mapped, map);
        bool go;
        if (r == MAILCRIB_OK)
            go = out.line("%.*s -> %.*s", fspec.length, fspec.body, mapped.length, mapped.body);
        else if (r == MAILCRIB_ERR_BADLEN)
            go = out.line("%.*s -> %.*s # mapping routine returned a bad filename length!", fspec.length,
                          fspec.body, mapped.length, mapped.body);
        else
            go = out.line("%.*s -> %.*s # mailcrib error: %s", fspec.length, fspec.body, mapped.length, mapped.body,
                          MAILCRIB_error_to_text(r));
        if (!go) break;
    }
    MAILCRIB_file_scan_end(&fctx);
    if (!found && st != MAILCRIB_OK && st != MAILCRIB_ERR_EOF) {
        out.line("Unable to locate any files; mailcrib error #%d: %s", st, MAILCRIB_error_to_text(st));
        if (st == MAILCRIB_ERR_OPEN)
            out.line("This error indicates that the file %.*s could not be opened", list_len, list);
    }
    return MAILCRIB_OK;
}

}  // namespace

int32_t MAILCRIB_test_mappings(int32_t test_type, const char *image, int32_t image_len, const int32_t *vals,
                               int32_t *err, void *ctx, MAILCRIB_test_out_proc_t out_proc) {
    if (test_type < 0 || test_type > 4) return MAILCRIB_ERR_BADARG;
    if (image_len <= 0) return MAILCRIB_OK;
    if (image_len >= VSTRING_CAPACITY + 1) return MAILCRIB_ERR_BADLEN;
    if (out_proc == nullptr || image == nullptr) return MAILCRIB_ERR_BADARG;
    if ((test_type == 2 || test_type == 3) && vals == nullptr) return MAILCRIB_ERR_BADARG;
    Out out{ctx, out_proc};
    void *routine = nullptr;
    if (test_type <= 3) {
        const vstring library = vs_of(image, static_cast<size_t>(image_len));
        const vstring symbol = vs_of(kRoutines[test_type], strlen(kRoutines[test_type]));
        int32_t status = 0;
        const bool found = os_find_image_symbol_v(&library, &symbol, &routine, &status) && routine != nullptr;
        if (err != nullptr) *err = status;
        if (!found) return MAILCRIB_ERR_SITEROUTINE;
    }
    if (test_type == 2) {
        const uint32_t r = reinterpret_cast<MAILCRIB_compute_connect_fncptr_t>(routine)(
            static_cast<os_system_time>(vals[0]), static_cast<os_system_time>(vals[1]));
        out.line("compute_connect (%d, %d) returned %d", vals[0], vals[1], static_cast<int32_t>(r));
        return MAILCRIB_OK;
    }
    if (test_type == 3) {
        uint32_t result = 0, remainder = static_cast<uint32_t>(vals[3]);
        reinterpret_cast<MAILCRIB_compute_block_days_fncptr_t>(routine)(
            static_cast<os_system_time>(vals[0]), static_cast<os_system_time>(vals[1]), static_cast<uint32_t>(vals[2]),
            &result, &remainder);
        if (out.line("compute_block_days (%d, %d, %d, x, %d) returned", vals[0], vals[1], vals[2], vals[3]))
            out.line("  result = %d; remainder = %d", static_cast<int32_t>(result), static_cast<int32_t>(remainder));
        return MAILCRIB_OK;
    }
    return scan(test_type, image, image_len, routine, out);
}
