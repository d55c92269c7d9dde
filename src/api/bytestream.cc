// bytestream.cc - the byte-stream channels: settings, channel numbers,
// opening and closing, refilling and writing out the buffers, wildcard
// searches, delete and rename, and the shared error text.
//
// Channel numbers are handed out under bs_channel_mutex, which is a mutex
// of this module rather than one of the pluggable layer, so two threads
// never get the same number even in a program that plugged no mutex
// routines.  A channel then belongs to the thread that holds its number.
//
// Only access method 0 (local files) transfers data.  The other methods
// are accepted as settings, but every call that would move or change a
// file under them refuses with 0 and the reason in the error text, so
// that no caller takes discarded data for written data.
//
// Interface: vorl/api/bytestream.h.
// Diagnostics: the debug lines while the debug switch is on; the fatal
// exit's message on the debug output.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>

#include "api/bytestream_internal.h"
#include "os/fatal_exit.h"
#include "util/vstring_impl.h"
#include "vorl/os/debug.h"
#include "vorl/os/files.h"
#include "vorl/os/lookaside.h"
#include "vorl/os/tailor.h"
#include "vorl/os/textfile.h"
#include "vorl/util/wild.h"

_REC_bs_channel_storage bs_channel_storage[BS_CHANNEL_COUNT];

namespace {

constexpr int kFatalCode = 1;

std::mutex bs_channel_mutex;  // settings' first reading, channel numbers
std::mutex bs_error_mutex;    // the shared error text

std::atomic<int32_t> bs_access_method{0};
std::atomic<int32_t> bs_sleep_time{2};
std::atomic<int32_t> bs_repeat_count{2};
std::atomic<bool> bs_debug{false};
bool bs_initialized = false;  // under bs_channel_mutex
vstring bs_error;             // under bs_error_mutex

void set_error(const char *text, const char *detail = nullptr) {
    std::lock_guard<std::mutex> hold(bs_error_mutex);
    vorl::cs_set_text(&bs_error, text);
    if (detail != nullptr) vorl::cs_append_text(&bs_error, detail);
}

void clear_error() {
    std::lock_guard<std::mutex> hold(bs_error_mutex);
    bs_error.length = 0;
}

bool valid_number(int32_t channel) { return channel >= 1 && channel <= BS_CHANNEL_COUNT; }

_REC_bs_channel_storage &record(int32_t channel) { return bs_channel_storage[channel - 1]; }

// Takes the first free channel into the state; 0 when none is free.
int32_t take_free(bs_channel_states state) {
    std::lock_guard<std::mutex> hold(bs_channel_mutex);
    for (int32_t n = 1; n <= BS_CHANNEL_COUNT; ++n) {
        if (record(n).state == bs_state_unused) {
            record(n).state = state;
            return n;
        }
    }
    return 0;
}

// Takes the named channel into the state when it is free.
bool take_named(int32_t channel, bs_channel_states state) {
    std::lock_guard<std::mutex> hold(bs_channel_mutex);
    if (!valid_number(channel) || record(channel).state != bs_state_unused) return false;
    record(channel).state = state;
    return true;
}

void release(int32_t *channel) {
    if (valid_number(*channel)) {
        std::lock_guard<std::mutex> hold(bs_channel_mutex);
        record(*channel).state = bs_state_unused;
    }
    *channel = 0;
}

// The caller's name cut to what a vstring holds (a null name is empty).
vstring name_of(const vstring *name) {
    vstring v;
    v.length = 0;
    if (name != nullptr) vorl::cs_copy(&v, name);
    v.body[v.length] = '\0';
    return v;
}

int32_t text_len(const vstring *s) { return s != nullptr ? vorl::text_length(*s) : 0; }

const char *text_of(const vstring *s) { return s != nullptr ? s->body : ""; }

// The name without trailing blanks and tabs, resolved as a logical name.
void resolve_name(const vstring *name, vstring *resolved) {
    vstring trimmed = name_of(name);
    while (trimmed.length > 0 &&
           (trimmed.body[trimmed.length - 1] == ' ' || trimmed.body[trimmed.length - 1] == '\t'))
        --trimmed.length;
    trimmed.body[trimmed.length] = '\0';
    os_get_tailor(&trimmed, resolved);
    resolved->body[vorl::text_length(*resolved)] = '\0';
}

// The open of a channel: takes the named or a new channel into the state.
// 0 when no channel is free.
int32_t claim(int32_t *channel, bs_channel_states state, const char *busy_message) {
    if (*channel != 0) {
        if (!take_named(*channel, state)) {
            if (!valid_number(*channel)) vorl::bs::fatal("Invalid byte stream channel");
            vorl::bs::fatal(busy_message);
        }
        return *channel;
    }
    *channel = take_free(state);
    return *channel;
}

void prepare(int32_t channel, bs_term_types terms) {
    _REC_bs_channel_storage &c = record(channel);
    c.data_count = 0;
    c.push_line.length = -1;
    c.file_terms = terms;
    c.data_buffer.length = 0;
    c.data_position = 0;
    c.un = -1;
}

// The refusal of every access method but local files.
bool refuse_method(const char *what) {
    const int32_t method = bs_access_method.load();
    if (method == 0) return false;
    char text[VSTRING_CAPACITY];
    snprintf(text, sizeof text, "%s: access method %d transfers no data", what, static_cast<int>(method));
    set_error(text);
    return true;
}

void write_buffer_out(_REC_bs_channel_storage &c) {
    c.data_count += c.data_buffer.length;
    int32_t err = 0;
    const int32_t n = c.data_buffer.length;
    c.data_buffer.length = 0;
    if (n > 0 && !os_write_file(c.un, 0, n, &err, vorl::bs::buffer_bytes(c))) vorl::bs::fatal("OS_WRITE_FILE failed", err != 0 ? err : EIO);
}

// The common part of both opens once the channel is taken: the record
// prepared, the debug line, the access method's refusal (the channel is
// given back) and the name resolved.  False when refused.
bool begin_open(int32_t *channel, const vstring *file_name, bs_term_types terms, const char *mode) {
    prepare(*channel, terms);
    vorl::bs::debug_line("Opening file \"%.*s\" for %s on channel %d", static_cast<int>(text_len(file_name)),
               text_of(file_name), mode, static_cast<int>(*channel));
    const std::string what = std::string("Open for ") + mode + " refused";
    if (refuse_method(what.c_str())) {
        release(channel);
        return false;
    }
    resolve_name(file_name, &record(*channel).file_name);
    return true;
}

// The record of a channel being closed, which must be open in the state;
// the close debug line.
_REC_bs_channel_storage &closing(int32_t *channel, bs_channel_states state) {
    if (channel == nullptr || !valid_number(*channel) || record(*channel).state != state)
        vorl::bs::fatal("Attempt to close unopened file");
    _REC_bs_channel_storage &c = record(*channel);
    vorl::bs::debug_line("Closing file \"%.*s\" for %s on channel %d", static_cast<int>(vorl::text_length(c.file_name)),
                         c.file_name.body, state == bs_state_reading ? "reading" : "writing",
                         static_cast<int>(*channel));
    return c;
}

}  // namespace

namespace vorl::bs {

void fatal(const char *message, int32_t err) {
    os_insure_open_output();
    FILE *out = os_output_file() != nullptr ? os_output_file() : stderr;
    fputc('\n', out);
    os_write_datetime(out, FALSE);
    if (err != 0)
        fprintf(out, "%s (%d) -- %s.\n", message, static_cast<int>(err), strerror(err));
    else
        fprintf(out, "%s.\n\n", message);
    fflush(out);
    vorl::os::fatal_exit(kFatalCode);
}

void bad_channel(int32_t channel, bs_channel_states state) {
    if (!valid_number(channel)) fatal("Invalid byte stream channel");
    fatal(state == bs_state_writing ? "Attempt to write file on unopened channel"
                                    : "Attempt to read file on unopened channel");
}

bool refill(_REC_bs_channel_storage &c) {
    c.data_count += c.data_buffer.length;
    c.data_buffer.length = 0;
    c.data_position = 0;
    int32_t got = 0;
    int32_t err = 0;
    bool read;
    do {  // a signal that cut the read short is no failure
        got = 0;
        read = os_read_file(c.un, 0, BS_READ_SIZE, &got, &err, vorl::bs::buffer_bytes(c));
    } while (!read && err == EINTR);
    if (read) {
        c.data_buffer.length = got;
        return true;
    }
    // Only a read that ends with no error is the end of the file: any
    // other failure would cut the data short while looking like success.
    if (err != 0 || got != 0) fatal("OS_READ_FILE failed", err != 0 ? err : EIO);
    return false;
}

void append(_REC_bs_channel_storage &c, const char *bytes, int32_t n) {
    while (n > 0) {
        const int32_t room = BS_WRITE_THRESHOLD - c.data_buffer.length;
        const int32_t part = n < room ? n : room;
        memcpy(vorl::bs::buffer_bytes(c) + c.data_buffer.length, bytes, static_cast<size_t>(part));
        c.data_buffer.length += part;
        bytes += part;
        n -= part;
        if (c.data_buffer.length >= BS_WRITE_THRESHOLD) write_buffer_out(c);
    }
}

bool debugging() { return bs_debug.load(); }

void debug_line(const char *format, ...) {
    if (!debugging()) return;
    vstring line;
    va_list va;
    va_start(va, format);
    const int n = vsnprintf(line.body, sizeof line.body, format, va);
    va_end(va);
    line.length = n < 0 ? 0 : (n > VSTRING_CAPACITY ? VSTRING_CAPACITY : n);
    os_output_message(&line);
}

}  // namespace vorl::bs

using vorl::bs::debug_line;
using vorl::bs::fatal;

void bs_access(const option *options, int32_t debug) {
    clear_error();
    bs_debug.store(debug != 0);
    std::lock_guard<std::mutex> hold(bs_channel_mutex);
    if (bs_initialized) return;
    // The channels are free from the start (the array is zero, state
    // unused) and are not freed again when the module is prepared anew
    // after bs_deaccess: other threads may hold channels then.
    option *list = const_cast<option *>(options);
    vstring name, value;
    int32_t number = 0;
    vorl::cs_set_text(&name, "ACCESS_METHOD");
    if (get_option_string(&list, &name, &value)) {
        if (!get_option_int(&list, &name, &number) || number < 0 || number > 4)
            fatal("Invalid ACCESS_METHOD specified");
        bs_access_method.store(number);
    } else {
        bs_access_method.store(0);
    }
    vorl::cs_set_text(&name, "SLEEP_TIME");
    bs_sleep_time.store(get_option_int(&list, &name, &number) ? number : 2);
    vorl::cs_set_text(&name, "REPEAT_COUNT");
    bs_repeat_count.store(get_option_int(&list, &name, &number) ? number : 2);
    bs_initialized = true;
}

void bs_deaccess(void) {
    std::lock_guard<std::mutex> hold(bs_channel_mutex);
    bs_initialized = false;
}

int32_t bs_new_channel(bs_channel_states state) { return take_free(state); }

int32_t bs_wild(int32_t *channel, vstring *file_name, const vstring *pattern) {
    if (channel == nullptr || file_name == nullptr) fatal("Invalid byte stream channel");
    if (*channel != 0) {
        if (!valid_number(*channel) || record(*channel).state != bs_state_wildcard)
            fatal("Attempt to wildcard on open channel");
    } else {
        if (refuse_method("Wildcard search refused")) return 0;
        *channel = take_free(bs_state_wildcard);
        if (*channel == 0) {
            set_error("Byte stream channels exhausted");
            return 0;
        }
        _REC_bs_channel_storage &c = record(*channel);
        c.search = nullptr;
        c.file_name = name_of(file_name);
        if (memchr(c.file_name.body, '*', static_cast<size_t>(c.file_name.length)) == nullptr) {
            // A name at full length loses its last character to the "*",
            // which still matches every name the full one begins.
            if (c.file_name.length >= VSTRING_CAPACITY) c.file_name.length = VSTRING_CAPACITY - 1;
            c.file_name.body[c.file_name.length++] = '*';
        }
        c.file_name.body[c.file_name.length] = '\0';
        debug_line("Search for file \"%.*s\" on channel %d", static_cast<int>(c.file_name.length),
                   c.file_name.body, static_cast<int>(*channel));
    }
    _REC_bs_channel_storage &c = record(*channel);
    for (;;) {
        vstring found;
        found.length = 0;
        c.search = os_findfile_wild(c.search, -1, c.file_name.body, c.file_name.length, &found);
        if (c.search == nullptr) {
            release(channel);
            return 0;
        }
        found.body[vorl::text_length(found)] = '\0';
        debug_line("Found file \"%.*s\".", static_cast<int>(vorl::text_length(found)), found.body);
        if (text_len(pattern) > 0 && !match_wild(pattern, &found, TRUE, FALSE, '$', nullptr)) {
            debug_line("  File rejected by pattern.");
            continue;
        }
        vorl::cs_copy(file_name, &found);
        file_name->body[file_name->length] = '\0';
        return 1;
    }
}

int32_t bs_delete(int32_t, const vstring *file_name) {
    const vstring name = name_of(file_name);
    debug_line("Deleting file \"%.*s\".", static_cast<int>(name.length), name.body);
    if (refuse_method("Delete refused")) return 0;
    int32_t err = 0;
    if (!os_unlink_file(&name, &err)) fatal("File delete failed", err != 0 ? err : EINVAL);
    return 1;
}

int32_t bs_rename(int32_t, const vstring *old_name, const vstring *new_name) {
    const vstring from = name_of(old_name);
    const vstring to = name_of(new_name);
    debug_line("Renaming file \"%.*s to %.*s\".", static_cast<int>(from.length), from.body,
               static_cast<int>(to.length), to.body);
    if (refuse_method("Rename refused")) return 0;
    return os_rename_file(&from, &to) ? 1 : 0;
}

int32_t bs_open_read(int32_t *channel, const vstring *file_name, bs_term_types terms, int32_t lock) {
    if (channel == nullptr) fatal("Invalid byte stream channel");
    if (claim(channel, bs_state_reading, "Attempt to read file on open channel") == 0) {
        set_error("Byte stream channels exhausted");
        return 0;
    }
    if (!begin_open(channel, file_name, terms, "reading")) return 0;
    _REC_bs_channel_storage &c = record(*channel);
    const int32_t attempts = bs_repeat_count.load() > 0 ? bs_repeat_count.load() : 1;
    int32_t result = OS_BSFILE_FAILED;
    int32_t err = 0;
    for (int32_t attempt = 1;; ++attempt) {
        int32_t size = 0;
        err = 0;
        result = os_open_file_read(&c.file_name, &c.un, &err, lock == 0 ? TRUE : FALSE, &size);
        if (result != OS_BSFILE_NOT_LOCKED || attempt >= attempts) break;
        if (bs_sleep_time.load() > 0) os_sleep(static_cast<unsigned int>(bs_sleep_time.load()));
    }
    if (result == OS_BSFILE_OPENED) {
        c.data_buffer.length = 0;
        c.data_position = 0;
        return 1;
    }
    if (err == 0) err = result == OS_BSFILE_NOT_FOUND ? ENOENT : (result == OS_BSFILE_NOT_LOCKED ? EAGAIN : EIO);
    c.un = -1;
    set_error("OS_OPEN_FILE_READ failed - ", strerror(err));
    release(channel);
    return 0;
}

int32_t bs_close_read(int32_t *channel, int32_t deleteit) {
    _REC_bs_channel_storage &c = closing(channel, bs_state_reading);
    int32_t err = 0;
    const bool closed = os_close_bsfile(c.un, &c.file_name, &err, deleteit != 0 ? TRUE : FALSE);
    c.un = -1;
    release(channel);
    if (!closed) fatal("OS_CLOSE_FILE_READ failed", err != 0 ? err : EIO);
    return 1;
}

int32_t bs_open_write(int32_t *channel, const vstring *file_name, bs_term_types terms, int32_t append) {
    if (channel == nullptr) fatal("Invalid byte stream channel");
    if (claim(channel, bs_state_writing, "Attempt to write file on open channel") == 0)
        fatal("Byte stream channels exhausted");
    if (!begin_open(channel, file_name, terms, "writing")) return 0;
    _REC_bs_channel_storage &c = record(*channel);
    int32_t err = 0;
    if (os_open_file_write(&c.file_name, &c.un, &err, append != 0 ? 1 : 0, TRUE) != 1) {
        c.un = -1;
        release(channel);
        fatal("OS_OPEN_FILE_WRITE failed", err != 0 ? err : EIO);
    }
    c.data_buffer.length = 0;
    return append != 0 ? 0 : 1;
}

int32_t bs_close_write(int32_t *channel) {
    _REC_bs_channel_storage &c = closing(channel, bs_state_writing);
    int32_t err = 0;
    bool written = true;
    if (c.data_buffer.length > 0) {
        debug_line("writing file \"%12d length %12d", static_cast<int>(c.un), static_cast<int>(c.data_buffer.length));
        c.data_count += c.data_buffer.length;
        written = os_write_file(c.un, 0, c.data_buffer.length, &err, vorl::bs::buffer_bytes(c));
        c.data_buffer.length = 0;
    }
    // The descriptor is closed and the channel freed before any fatal exit,
    // so that a program that recovers can go on with its channels.
    int32_t close_err = 0;
    const bool closed = os_close_bsfile(c.un, &c.file_name, &close_err, FALSE);
    c.un = -1;
    release(channel);
    if (!written) fatal("OS_WRITE_FILE failed", err != 0 ? err : EIO);
    if (!closed) fatal("OS_CLOSE_BSFILE failed", close_err != 0 ? close_err : EIO);
    return 1;
}

int32_t bs_read(int32_t channel) {
    _REC_bs_channel_storage &c = vorl::bs::channel_in(channel, bs_state_reading);
    return vorl::bs::refill(c) ? 1 : 0;
}

int32_t bs_write(int32_t channel) {
    _REC_bs_channel_storage &c = vorl::bs::channel_in(channel, bs_state_writing);
    write_buffer_out(c);
    return 1;
}

int32_t bs_display(int32_t, vstring *type, vstring *subtype, option **parameters) {
    if (type != nullptr) vorl::cs_set_text(type, "APPLICATION");
    if (subtype != nullptr) vorl::cs_set_text(subtype, "OCTET-STREAM");
    if (parameters != nullptr) *parameters = nullptr;
    return 1;
}

int32_t bs_caterrormessage(vstring *text) {
    if (text == nullptr) return 0;
    if (text->length < 0) text->length = 0;
    {
        std::lock_guard<std::mutex> hold(bs_error_mutex);
        vorl::cs_append(text, &bs_error);
    }
    text->body[vorl::text_length(*text)] = '\0';
    return 1;
}
