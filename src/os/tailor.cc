// tailor.cc - the tailor file and the translation of logical names.
//
// The tailor file (its path fixed by the build) is an option file read by
// the first translation of the process into os_tailor_options and hashed.
// A missing or empty file leaves the list null, so the next translation
// tries again; once read, the list is kept for the life of the process and
// only read, by any thread, without a lock.
//
// Interface: os_init_startup, os_init_startup1, os_get_tailor,
// os_get_tailors, resolve, os_lookup_name, os_lookup_name_close (see
// vorl/os/tailor.h); translate_name for this layer (os/tailor.h).
//
// Loading is serialised: a second thread that translates its first name
// while the file is being read waits for the first, and the list is
// published only once it is complete and hashed.  On the loading thread
// itself (a tailor reference inside the tailor file, or an include file
// opened by name) a translation finds no options and does not load again.
//
// Diagnostics: an unparsable tailor file sends the operator message
// "Fatal error reading tailor options" (priority 5) and takes the fatal
// error exit.  With its debug switch, resolve writes "Translating the
// filename" and "Translated filename is" lines to the debug output stream.

#include "os/tailor.h"

#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "os/fatal_exit.h"
#include "os/fixed_paths.h"
#include "util/vstring_impl.h"
#include "vorl/os/debug.h"
#include "vorl/os/environ.h"
#include "vorl/os/lookaside.h"
#include "vorl/os/privileges.h"
#include "vorl/os/tailor.h"
#include "vorl/util/strings.h"

option *os_tailor_options = nullptr;

namespace vorl::os {

namespace {

constexpr const char *load_failure_text = "Fatal error reading tailor options";
constexpr int32_t load_failure_priority = 5;

// Serialises the first load between threads.
constinit std::mutex load_mutex;
// Set on the thread that is reading the tailor file.
thread_local bool loading = false;

struct loading_guard {
    loading_guard() { loading = true; }
    ~loading_guard() { loading = false; }
    loading_guard(const loading_guard &) = delete;
    loading_guard &operator=(const loading_guard &) = delete;
};

option *published(option **options) {
    return std::atomic_ref<option *>(*options).load(std::memory_order_acquire);
}

void publish(option **options, option *list) {
    std::atomic_ref<option *>(*options).store(list, std::memory_order_release);
}

void close_tailor_file(FILE *f) {
    os_lock_file_mutex();
    fclose(f);
    os_unlock_file_mutex();
}

// Reads the tailor file; null when it is missing or holds no options.
// Does not return when it cannot be parsed.
option *load_tailor_file() {
    os_lock_file_mutex();
    FILE *f = fopen(fixed_path(FixedPath::tailor_file), "re");
    os_unlock_file_mutex();
    if (f == nullptr) return nullptr;

    option *list = nullptr;
    if (!read_options(f, &list, 0)) {
        close_tailor_file(f);
        dispose_options(&list);
        vstring message;
        initstrings(&message, load_failure_text);
        os_sndopr(&message, load_failure_priority);
        fatal_exit(1);
    }
    hash_options(list);
    close_tailor_file(f);
    return list;
}

// Looks one tailor option up by name, cut to the capacity of a name.
bool lookup(std::string_view name, vstring *value) {
    option *list = published(&os_tailor_options);
    if (list == nullptr || name.empty()) return false;
    vstring key;
    cs_set_bytes(&key, name.data(), static_cast<int32_t>(name.size()));
    return get_option_string(&list, &key, value) != 0;
}

// Replaces a leading "~" by the caller's home directory, when it is known.
void expand_home_directory(vstring *work) {
    if (text_length(*work) == 0 || work->body[0] != '~') return;
    vstring home;
    home.length = 0;
    if (!os_get_ids(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &home) || text_length(home) == 0)
        return;
    cs_append_bytes(&home, work->body + 1, text_length(*work) - 1);
    cs_copy(work, &home);
}

}  // namespace

bool translate_name(const vstring &opt, vstring *val, bool expand_home) {
    os_init_startup();
    const std::string_view name(opt.body, static_cast<size_t>(text_length(opt)));
    vstring work;
    work.length = 0;
    bool found;
    const size_t colon = name.find(':');
    if (colon == std::string_view::npos) {
        found = lookup(name, &work);
        if (!found) cs_set_bytes(&work, name.data(), static_cast<int32_t>(name.size()));
    } else {
        found = lookup(name.substr(0, colon), &work);
        if (found) {
            const std::string_view rest = name.substr(colon + 1);
            cs_append_bytes(&work, rest.data(), static_cast<int32_t>(rest.size()));
        } else {
            cs_set_bytes(&work, name.data(), static_cast<int32_t>(name.size()));
            work.body[colon] = '/';
        }
    }
    if (expand_home) expand_home_directory(&work);
    cs_copy(val, &work);
    val->body[val->length] = '\0';
    return found;
}

}  // namespace vorl::os

namespace {

void trace_name(const char *format, const vstring &name) {
    FILE *stream = os_output_file();
    if (stream == nullptr) return;
    lock_debug_mutex();
    os_write_datetime(stream, FALSE);
    fprintf(stream, format, static_cast<int>(vorl::text_length(name)), name.body);
    unlock_debug_mutex();
}

// True when the environment defines a variable of exactly the name (as
// os_get_env looks it up), without translating its value.
bool names_variable(const vstring &name) {
    const size_t length = static_cast<size_t>(vorl::text_length(name));
    if (length == 0) return false;
    const std::string key(name.body, length);
    return getenv(key.c_str()) != nullptr;
}

}  // namespace

extern "C" {

void os_init_startup(void) { os_init_startup1(&os_tailor_options); }

void os_init_startup1(option **options) {
    using namespace vorl::os;
    if (options == nullptr || published(options) != nullptr || loading) return;
    std::lock_guard<std::mutex> lock(load_mutex);
    if (published(options) != nullptr) return;
    option *list;
    {
        loading_guard guard;
        list = load_tailor_file();
    }
    publish(options, list);
}

boolean os_get_tailor(const vstring *opt, vstring *val) {
    if (val == nullptr) return FALSE;
    if (opt == nullptr) {
        val->length = 0;
        val->body[0] = '\0';
        return FALSE;
    }
    return vorl::os::translate_name(*opt, val, true) ? TRUE : FALSE;
}

boolean os_get_tailors(const char *optname, vstring *val) {
    if (val == nullptr) return FALSE;
    initstrings(val, optname);
    return os_get_tailor(val, val);
}

void resolve(vstring *tailor_val, const vstring *name, boolean no_env, boolean debug) {
    if (tailor_val == nullptr) return;
    vstring copy;
    copy.length = 0;
    if (name != nullptr) vorl::cs_copy(&copy, name);
    if (debug) trace_name("Translating the filename \"%.*s\"\n", copy);
    // Whether the name is a variable at all is asked first: it costs no
    // system call, while whether the environment may be trusted costs
    // several and must be asked afresh each time (the ids may have changed).
    if (!no_env && names_variable(copy) && os_environment_trusted()) {
        vstring value;
        if (os_get_env(&copy, &value)) vorl::cs_copy(&copy, &value);
    }
    os_get_tailor(&copy, tailor_val);
    if (debug) trace_name("Translated filename is \"%.*s\"\n", *tailor_val);
}

int32_t os_lookup_name(const vstring *table, const vstring *name, vstring *equivalence, int32_t *index) {
    (void)table;
    (void)name;
    (void)equivalence;
    (void)index;
    return 0;
}

void os_lookup_name_close(const vstring *table) { (void)table; }

}  // extern "C"
