// dir_options.cc - reading the directory channel's option file once per
// process and the three settings every conversion needs.
//
// Interface (vorl/directory/directory.h): dir_get_options.  The file is
// read under dir_mutex, after a second look at the channel's slot (another
// thread may have published the list meanwhile), into a list of its own,
// which is published only when whole.  Diagnostics (debug above 0): "need
// to read in options file for channel %.*s", "  opening options file
// %.*s", "  error opening options file, errno1 = %d, errno2 = %d, %s",
// "  error reading options file", "options file already read in for
// channel %.*s"; error texts "Error opening options file", "Error reading
// options file", "Invalid DEFAULT_METHOD option value".
#include <string.h>

#include "directory/dir_internal.h"
#include "vorl/build_config.h"
#include "vorl/config/channel_options.h"
#include "vorl/os/files.h"
#include "vorl/os/tailor.h"
#include "vorl/util/debug.h"
#include "vorl/util/strings.h"

namespace {

using vorl::directory::option_number;
using vorl::directory::set_text;
using vorl::directory::view;

constexpr const char *kOptionLogical = "VORL_CHANNEL_OPTION";

// The option file's name: the channel program's logical name, else the
// table directory, the channel's name and "_option".
void option_file_name(const dir_context *context, bool in_dir_chan, vstring *name) {
    if (in_dir_chan) {
        initstrings(name, kOptionLogical);
        return;
    }
    vstring table;
    std::string path = os_get_tailors("VORL_TABLE", &table) ? std::string(view(table)) : VORL_TABLE_DIR_DEFAULT;
    path += vorl::directory::channel_name(context);
    path += "_option";
    set_text(name, path);
}

// Reads the file into the channel's slot; nullptr when it went well, else
// the error text.
const char *read_file(const dir_context *context, bool in_dir_chan, int32_t debug) {
    vstring name;
    option_file_name(context, in_dir_chan, &name);
    if (debug > 0) debug_write_line("  opening options file %.*s\n", name.length, name.body);
    FILE *f = nullptr;
    int32_t e1 = 0, e2 = 0;
    const int32_t opened = os_open_file(&f, &name, read_only, 0, &e1, &e2);
    if (opened == 0) return nullptr;  // no file: nothing to publish, tried again next time
    if (opened != 1) {
        if (debug > 0)
            debug_write_line("  error opening options file, errno1 = %d, errno2 = %d, %s\n", e1, e2, strerror(e1));
        return "Error opening options file";
    }
    option *list = nullptr;
    const bool ok = read_options(f, &list, OPTION_READ_REPORT) != FALSE;
    os_close_file(f);
    if (!ok) {
        if (debug > 0) debug_write_line("  error reading options file\n");
        dispose_options(&list);
        return "Error reading options file";
    }
    if (list != nullptr) {
        hash_options(list);
        if (!mm_channel_options_publish(context->dir_chan_index, list)) dispose_options(&list);
    }
    return nullptr;
}

}  // namespace

int32_t dir_get_options(dir_context *context, vstring *error_text, int32_t debug, boolean in_dir_chan) {
    if (context == nullptr) {
        if (error_text != nullptr) initstrings(error_text, "Error opening options file");
        return 0;
    }
    const std::string chan = vorl::directory::channel_name(context);
    const int chan_len = static_cast<int>(chan.size());
    if (mm_channel_options_get(context->dir_chan_index) == nullptr) {
        if (debug > 0) debug_write_line("need to read in options file for channel %.*s\n", chan_len, chan.data());
        const char *failure = nullptr;
        if (!dir_initialized) {
            vstring ignored;
            (void)dir_init(&ignored);
        }
        os_lock_mutex(&dir_mutex);
        if (mm_channel_options_get(context->dir_chan_index) == nullptr)
            failure = read_file(context, in_dir_chan != FALSE, debug);
        os_unlock_mutex(&dir_mutex);
        if (failure != nullptr) {
            if (error_text != nullptr) initstrings(error_text, failure);
            return 0;
        }
    } else if (debug > 0) {
        debug_write_line("options file already read in for channel %.*s\n", chan_len, chan.data());
    }
    option *list = mm_channel_options_get(context->dir_chan_index);
    int32_t method = 0, local = 0, inline_ambiguous = 1;
    std::string text;
    if (vorl::directory::option_text(list, "", "DEFAULT_METHOD", &text, false) &&
        (!option_number(list, "", "DEFAULT_METHOD", &method, false) || method < 0 || method > 4)) {
        if (error_text != nullptr) initstrings(error_text, "Invalid DEFAULT_METHOD option value");
        return 0;
    }
    (void)option_number(list, "", "LOCAL_TREATMENT", &local, false);
    (void)option_number(list, "", "INLINE_AMBIGUOUS", &inline_ambiguous, false);
    context->default_method = method;
    context->local_treatment = local;
    context->inline_ambiguous = inline_ambiguous;
    return 1;
}
