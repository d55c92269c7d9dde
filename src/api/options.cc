// options.cc - the interface's option-file calls: reading an option file
// into a list the caller owns, looking options up in it, walking a
// repeated option, freeing the list, and switching the logging of reads.
//
// A missing option file (no such file, or a path through a non-directory)
// means the defaults: VORL__DONE and an empty list.  A file that exists but
// cannot be opened (no permission, no descriptor left, a lock refused, a
// directory) is an error, VORL__FOPN, so a program never runs on defaults
// when its settings are unreadable; a read error part way is VORL__NO, as
// a bad line is.  A look-up of an absent option, or of a number
// that does not read as one, leaves the caller's output as it is.
//
// While option logging is on (the state bit opt_log), VORLoptionRead
// writes one stamped line on the debug output stream for each outcome:
//   Unable to open the option file "NAME"; error codes E1 and E2
//   Optional option file "NAME" does not exist; using defaults
//   Reading options from the option file "NAME"
//   Attempt to read option file failed; bad call arguments supplied
// The option reader itself echoes the lines it reads and lists the
// options, with the values of secret options masked.

#include <errno.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "api/lifecycle_internal.h"
#include "api/string_convert.h"
#include "vorl/api/database.h"
#include "vorl/api/logging.h"
#include "vorl/os/files.h"
#include "vorl/status.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"

namespace {

// One stamped line on the debug output stream.
void log_line(const std::string &text) { VORLlog(text.data(), static_cast<int>(text.size()), 1); }

std::string quoted(const vstring &name) {
    return "\"" + std::string(name.body, static_cast<size_t>(name.length)) + "\"";
}

// Opens the option file: 1 open, 0 missing, -1 failed (with the error
// numbers).  A directory opens as a stream but holds no lines: it is no
// option file, and fails with EISDIR.
int32_t open_options(FILE **f, const vstring &file, int32_t *errno1, int32_t *errno2) {
    vstring name = file;
    const int32_t rc = os_open_file(f, &name, read_only, 0, errno1, errno2);
    struct stat st;
    if (rc != 1 || fstat(fileno(*f), &st) != 0 || !S_ISDIR(st.st_mode)) return rc;
    os_close_file(*f);
    *f = nullptr;
    *errno1 = EISDIR;
    *errno2 = 0;
    return -1;
}

int32_t read_file(option **options, const vstring &file, bool logged) {
    FILE *f = nullptr;
    int32_t errno1 = 0, errno2 = 0;
    const int32_t rc = open_options(&f, file, &errno1, &errno2);
    if (rc == 0) {
        if (logged) log_line("Optional option file " + quoted(file) + " does not exist; using defaults");
        return VORL__DONE;
    }
    if (rc != 1) {
        if (logged)
            log_line("Unable to open the option file " + quoted(file) + "; error codes " + std::to_string(errno1) +
                     " and " + std::to_string(errno2));
        return VORL__FOPN;
    }
    if (logged) log_line("Reading options from the option file " + quoted(file));
    const boolean ok = read_options(f, options, OPTION_READ_REPORT);
    const bool read_error = ferror(f) != 0;  // the reader takes an error for the end of the file
    os_close_file(f);
    return ok && !read_error ? VORL__OK : VORL__NO;
}

// A caller's option or file name and the code of its conversion.
struct name_in {
    vstring text;
    int32_t status;
};

name_in desc_name(const api_descriptor *name) {
    name_in n;
    n.status = vorl::promote_strtru(vorl::desc_tovstring(name, &n.text));
    return n;
}

name_in text_name(const char *name, int length) {
    name_in n;
    n.status = vorl::promote_strtru(vorl::string_tovstring(name, length, &n.text));
    return n;
}

// The option's value, or false when it is absent.
bool value_of(option **options, const vstring &name, bigvstring *value) {
    return *options != nullptr && get_option_bigstring(options, &name, value);
}

// Delivery of a found value into a descriptor.
struct into_desc {
    api_descriptor *value;
    os_uword *length;
    int32_t operator()(const bigvstring &v) const { return vorl::bigvstring_todesc(&v, value, length); }
};

// Delivery into a buffer of capacity characters and a NUL.
struct into_buffer {
    char *value;
    int *length;
    int capacity;
    int32_t operator()(const bigvstring &v) const {
        if (length == nullptr) return VORL__INVSTRDES;
        int delivered = capacity;
        const int32_t status = vorl::bigvstring_tostring(&v, value, &delivered);
        if (status != VORL__INVSTRDES) *length = delivered;
        return status;
    }
};

// The first occurrence of the option handed to deliver; VORL__OK, the
// output untouched, when there is none.
template <class Deliver> int32_t get_string(option *options, const name_in &name, Deliver deliver) {
    if (name.status != VORL__OK) return name.status;
    bigvstring value;
    return value_of(&options, name.text, &value) ? deliver(value) : VORL__OK;
}

// The occurrence after *position handed to deliver, *position moved past
// it; *position null when none is left.
template <class Deliver> int32_t get_next(option **position, name_in name, Deliver deliver) {
    if (name.status != VORL__OK) return name.status;
    if (position == nullptr) return VORL__BAD;
    name.text.length = -name.text.length;  // asks the reader for the next occurrence
    bigvstring value;
    if (name.text.length < 0 && value_of(position, name.text, &value)) return deliver(value);
    *position = nullptr;
    return VORL__OK;
}

template <class Number, class Get> int32_t get_number(option *options, const name_in &name, Number *value, Get get) {
    if (name.status != VORL__OK) return name.status;
    Number found{};
    if (options != nullptr && value != nullptr && get(&options, &name.text, &found)) *value = found;
    return VORL__OK;
}

}  // namespace

int32_t VORL_option_read(option **options, const api_descriptor *file) {
    if (options == nullptr) return VORL__BAD;
    *options = nullptr;
    const name_in name = desc_name(file);
    return name.status == VORL__OK ? read_file(options, name.text, false) : name.status;
}

int32_t VORLoptionRead(option **options, const char *file, int file_length) {
    if (options == nullptr) return VORL__BAD;
    *options = nullptr;
    const bool logged = vorl::has_state(vorl::opt_log);
    const name_in name = text_name(file, file_length);
    if (name.status == VORL__OK) return read_file(options, name.text, logged);
    if (logged) log_line("Attempt to read option file failed; bad call arguments supplied");
    return name.status;
}

int32_t VORL_option_dispose(option *options) {
    if (options != nullptr) dispose_options(&options);
    return VORL__OK;
}

int32_t VORLoptionDispose(option *options) { return VORL_option_dispose(options); }

int32_t vorl_option_get_integer(option *options, const api_descriptor *name, int32_t *value) {
    return get_number(options, desc_name(name), value, get_option_int);
}

int32_t VORLoptionGetInteger(option *options, const char *name, int name_length, int *value) {
    return get_number(options, text_name(name, name_length), value, get_option_int);
}

int32_t vorl_option_get_real(option *options, const api_descriptor *name, double *value) {
    return get_number(options, desc_name(name), value, get_option_real);
}

int32_t VORLoptionGetReal(option *options, const char *name, int name_length, double *value) {
    return get_number(options, text_name(name, name_length), value, get_option_real);
}

int32_t vorl_option_get_string(option *options, const api_descriptor *name, api_descriptor *value,
                               os_uword *value_length) {
    return get_string(options, desc_name(name), into_desc{value, value_length});
}

int32_t VORLoptionGetString(option *options, const char *name, int name_length, char *value, int *value_length,
                            int capacity) {
    return get_string(options, text_name(name, name_length), into_buffer{value, value_length, capacity});
}

int32_t vorl_option_get_string_cont(option **position, const api_descriptor *name, api_descriptor *value,
                                    os_uword *value_length) {
    return get_next(position, desc_name(name), into_desc{value, value_length});
}

int32_t VORLoptionGetStringCont(option **position, const char *name, int name_length, char *value, int *value_length,
                                int capacity) {
    return get_next(position, text_name(name, name_length), into_buffer{value, value_length, capacity});
}

int32_t VORLoptionLog(int mask) {
    const int32_t previous = option_log(mask);
    if (mask != 0)
        vorl::add_state(vorl::opt_log);
    else
        vorl::remove_state(vorl::opt_log);
    return previous;
}
