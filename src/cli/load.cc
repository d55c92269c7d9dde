// load.cc - loading and releasing the command definitions, their option
// files and the module's reply.
//
// Interface: cl_init, cl_rrply (vorl/cli.h), cl_end, cl_environment,
// cl_master_table, cl_global_reply (vorl/cli/tables.h);
// vorl::cli::read_options_file, set_reply, last_component (definitions.h).
//
// A compiled image is mapped read-only by descriptor, so its size is that
// of the file mapped, and is taken into use only after cl_check_image has
// passed it; cl_end unmaps it again, so that loads repeated in one process
// keep no mappings behind.  VORL_COMMAND_DATA is translated from the environment only
// while the process is not set-id (resolve), else through the tailor file.
//
// Diagnostics: none of its own.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/definitions.h"
#include "vorl/cli.h"
#include "vorl/os/files.h"
#include "vorl/os/tailor.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"

extern "C" {
// Brings one set of command definitions into memory at a time, either by mapping a ready image or
// by compiling a definition file into heap tables, and hands both out through the same master
// record. cl_init tries the image first and otherwise compiles with table sizes taken from the
// option files; cl_end undoes either. The private state variable records which kind is loaded, and
// free_tables depends on it to know which tables came from the heap. The label tables are
// allocated in both cases. Failures leave their text in cl_global_reply, which cl_rrply copies
// out.
VORL_API cl_environment_record cl_environment = {false, false, config_unread, 0};
VORL_API cl_master_record *cl_master_table = nullptr;
VORL_API rp_bufstruct cl_global_reply = {};
}

namespace vorl::cli {
namespace {

// Changes only in cl_init and cl_end. It must still describe the loaded tables when free_tables
// runs, so it is reset after that call, not before.
config_states state = config_unread;
// The mapping of a loaded image, unmapped again by cl_end.
void *mapped_base = nullptr;
// Meaningful only while mapped_base is not null; munmap needs the same length that was mapped.
size_t mapped_size = 0;

// A null pointer or a length of zero or less gives an empty string, so callers can pass optional
// arguments straight in. The length is capped at the capacity, which keeps the copy inside body.
std::string text_of(const vstring *v) {
    if (v == nullptr || v->length <= 0) return {};
    return std::string(v->body, static_cast<size_t>(std::min(v->length, VSTRING_CAPACITY)));
}

// Longer text is cut at VSTRING_CAPACITY without any sign to the caller, so a file name beyond
// that length would be opened in its cut form.
vstring vstring_of(const std::string &s) {
    vstring v{};
    initstring(&v, s.data(), static_cast<int32_t>(std::min<size_t>(s.size(), VSTRING_CAPACITY)));
    return v;
}

bool caseless_equal(const std::string &a, const char *b) { return strcasecmp(a.c_str(), b) == 0; }

// Opens an option file: 1 opened, 0 missing, -1 not opened (os values kept).
int open_options(const std::string &name, FILE **f, int32_t *e1, int32_t *e2) {
    vstring n = vstring_of(name);
    return os_open_file(f, &n, read_only, 0, e1, e2);
}

// Also serves loads that stopped halfway: the master record comes zeroed from calloc, so tables
// not yet allocated are null and free ignores them.
void free_tables() {
    if (cl_master_table == nullptr) return;
    // In the mapped state these three pointers lie inside the mapping and must not reach free; the
    // munmap below releases them together.
    if (state != config_mapped) {
        std::free(cl_master_table->syntax_def);
        std::free(cl_master_table->type_def);
        std::free(cl_master_table->disallow_def);
    }
    std::free(cl_master_table->label_name_def);
    std::free(cl_master_table->label_info_def);
    std::free(cl_master_table);
    cl_master_table = nullptr;
    if (mapped_base != nullptr) ::munmap(mapped_base, mapped_size);
    mapped_base = nullptr;
}

// Needs head.label_size set beforehand, from the image or from the option files. On failure one
// table may already be allocated; it stays in the record for free_tables to release.
bool allocate_labels(cl_master_record *m) {
    const int32_t n = m->head.label_size;
    m->label_name_def = static_cast<sy_tableentry *>(std::calloc(static_cast<size_t>(n), sizeof(sy_tableentry)));
    m->label_info_def = static_cast<cl_label_info *>(std::calloc(static_cast<size_t>(n), sizeof(cl_label_info)));
    if (m->label_name_def == nullptr || m->label_info_def == nullptr) return false;
    sy_initialize(m->label_name_def, n, 0);
    return true;
}

// Maps the image that the logical name names; false when it cannot be.
bool map_image(const std::string &logical, const void **base, size_t *size) {
    vstring name = vstring_of(logical);
    // The same vstring is input and output, so the logical name is replaced by its translation.
    // Debug levels of 5 and above switch on the last argument.
    resolve(&name, &name, false, cl_environment.debug >= 5);
    const std::string path = text_of(&name);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    void *p = MAP_FAILED;
    // Only a regular file with content is mapped, since mmap rejects a length of zero. The mapping
    // outlives the descriptor, which is why it can be closed right after.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return false;
    *base = p;
    *size = static_cast<size_t>(st.st_size);
    return true;
}

// Takes a mapped image into use: 9, or 201 with the check that failed.
rp_replyval use_image(const void *base, size_t size) {
    vstring reason{};
    // On a failed check the mapping is released here, before mapped_base is set, so free_tables
    // does not unmap it a second time.
    if (!cl_check_image(base, size, &reason)) {
        ::munmap(const_cast<void *>(base), size);
        set_reply(RP_NO, text_of(&reason));
        return RP_NO;
    }
    cl_master_record *m = cl_master_table;
    mapped_base = const_cast<void *>(base);
    mapped_size = size;
    // The head is copied into the heap record, while the large tables stay in the file mapping and
    // are reached by adding the head's offsets to the base address.
    std::memcpy(&m->head, base, sizeof m->head);
    const char *b = static_cast<const char *>(base);
    // The tables are read-only; nothing writes through these pointers.
    m->syntax_def = reinterpret_cast<cl_syntax_info *>(const_cast<char *>(b + m->head.syntax_def));
    m->type_def = reinterpret_cast<cl_type_info *>(const_cast<char *>(b + m->head.type_def));
    m->disallow_def = reinterpret_cast<cl_disallow_node *>(const_cast<char *>(b + m->head.disallow_def));
    if (!allocate_labels(m)) {
        set_reply(RP_NO, "no memory for the command label tables");
        return RP_NO;
    }
    return RP_OK;
}

// Expects a zeroed master record in cl_master_table. It releases nothing on failure; cl_init does
// that through free_tables.
rp_replyval compile(const vstring *definitions, const vstring *options) {
    TableSizes sizes;
    const vstring none{};
    // A null argument is passed on as an empty vstring. The sizes must be known before the tables
    // are allocated.
    if (!read_options_file(options != nullptr ? *options : none, definitions != nullptr ? *definitions : none, &sizes))
        return RP_FOPN;
    cl_master_record *m = cl_master_table;
    cl_master_head &h = m->head;
    h.syntax_size = sizes.syntax;
    h.type_size = sizes.type;
    h.disallow_size = sizes.disallow;
    h.label_size = sizes.label;
    m->syntax_def = static_cast<cl_syntax_info *>(std::calloc(static_cast<size_t>(sizes.syntax), sizeof(cl_syntax_info)));
    m->type_def = static_cast<cl_type_info *>(std::calloc(static_cast<size_t>(sizes.type), sizeof(cl_type_info)));
    m->disallow_def =
        static_cast<cl_disallow_node *>(std::calloc(static_cast<size_t>(sizes.disallow), sizeof(cl_disallow_node)));
    if (m->syntax_def == nullptr || m->type_def == nullptr || m->disallow_def == nullptr || !allocate_labels(m)) {
        set_reply(RP_FOPN, "no memory for the command definition tables");
        return RP_FOPN;
    }
    if (!read_command_file(definitions != nullptr ? *definitions : none)) return RP_FOPN;
    // Stamped only after a successful compile. cl_write_image copies this head to disk, and
    // cl_check_image refuses an image whose version differs.
    std::memcpy(h.version_string, CL_VERSION, CL_VERSION_LENGTH);
    return RP_OK;
}

}  // namespace

// Returns an index: "dir/cmd.cld" gives 4, "cmd" gives 0, and a name ending in "/" gives its own
// length.
size_t last_component(const std::string &name) {
    const size_t slash = name.find_last_of("/:");
    return slash == std::string::npos ? 0 : slash + 1;
}

void set_reply(rp_replyval value, const std::string &text, int32_t os1, int32_t os2) {
    cl_global_reply.rp_val = value;
    initstring(&cl_global_reply.rp_line, text.data(),
               static_cast<int32_t>(std::min<size_t>(text.size(), VSTRING_CAPACITY)));
    cl_global_reply.os_val1 = os1;
    cl_global_reply.os_val2 = os2;
}

bool read_options_file(const vstring &command_option_name, const vstring &command_file_name, TableSizes *sizes) {
    option *list = nullptr;
    FILE *f = nullptr;
    int32_t e1 = 0, e2 = 0;
    if (cl_environment.maximum_options) {
        // Unlike the command's own option file below, this one must exist once maximum_options is
        // set, so a missing file fails the load.
        if (open_options("VORL_TABLE:maximum_command.dat", &f, &e1, &e2) != 1 || f == nullptr) {
            set_reply(RP_FOPN, "missing MAXIMUM command option file", e1, e2);
            return false;
        }
        const bool parsed = read_options(f, &list, OPTION_READ_TRIM);
        os_close_file(f);
        if (!parsed) {
            dispose_options(&list);
            set_reply(RP_NO, "incorrect MAXIMUM command option file");
            return false;
        }
    }
    std::string name = text_of(&command_option_name);
    const std::string file = text_of(&command_file_name);
    if (name.empty() && !file.empty()) {
        // Only the last component of the name holds its type.
        const size_t last = last_component(file);
        const size_t dot = file.find_last_of('.');
        // "x/cmd.cld" becomes "x/cmd" and then "x/cmd.cop". In "a.b/cmd" the dot at 1 lies before
        // the last component at 4, so nothing is cut and the result is "a.b/cmd.cop".
        name = dot != std::string::npos && dot >= last ? file.substr(0, dot) : file;
        if (name.find('.', last) == std::string::npos) name += ".cop";
    }
    if (!name.empty()) {
        f = nullptr;
        const int opened = open_options(name, &f, &e1, &e2);
        // A result of 0, no such file, is not an error: the load goes on with the sizes it already
        // has.
        if (opened == -1 || (opened == 1 && f == nullptr)) {
            dispose_options(&list);
            set_reply(RP_FOPN, "cannot open extant command option file", e1, e2);
            return false;
        }
        if (opened == 1) {
            const bool parsed = read_options(f, &list, OPTION_READ_TRIM);
            os_close_file(f);
            if (!parsed) {
                dispose_options(&list);
                set_reply(RP_NO, "incorrect command option file");
                return false;
            }
        }
    }
    struct Size {
        const char *name;
        int32_t *size;
        int32_t maximum;
    } const table[] = {{"SYNTAX_SIZE", &sizes->syntax, CL_SYNTAX_MAX},
                       {"TYPE_SIZE", &sizes->type, CL_TYPE_MAX},
                       {"LABEL_SIZE", &sizes->label, CL_LABEL_MAX},
                       {"DISALLOW_SIZE", &sizes->disallow, CL_DISALLOW_MAX}};
    bool ok = true;
    for (const Size &s : table) {
        const vstring opt = vstring_of(s.name);
        int32_t value = 0;
        // An absent, zero or negative option leaves the default from TableSizes in place.
        if (!get_option_int(&list, &opt, &value) || value <= 0) continue;
        if (value > s.maximum) {
            set_reply(RP_NO, std::string(s.name) + " value exceeds maximum");
            ok = false;
            // The loop goes on after an oversized value, so with both SYNTAX_SIZE and LABEL_SIZE
            // too large the reply names LABEL_SIZE, the later one.
            continue;
        }
        *s.size = value;
    }
    dispose_options(&list);
    return ok;
}

}  // namespace vorl::cli

using namespace vorl::cli;

extern "C" {

VORL_API rp_replyval cl_init(const vstring *definitions, const vstring *options, const vstring *image, int32_t debug) {
    cl_environment.debug = debug;
    // A second call without cl_end keeps the loaded tables and ignores its arguments, except that
    // the debug level above has already been updated.
    if (state != config_unread) return RP_OK;
    cl_environment.config_status = config_unread;
    cl_master_table = static_cast<cl_master_record *>(std::calloc(1, sizeof(cl_master_record)));
    if (cl_master_table == nullptr) {
        set_reply(RP_NO, "no memory for the command definitions");
        return RP_NO;
    }
    const void *base = nullptr;
    size_t size = 0;
    // The mapping is tried only for this one name, in any letter case. If it cannot be mapped,
    // control falls through to compile; once mapped, a failed check ends the load instead.
    if (!cl_environment.force_config_read && caseless_equal(text_of(image), "VORL_COMMAND_DATA") &&
        map_image("VORL_COMMAND_DATA", &base, &size)) {
        // Set before use_image, so that a failure after the table pointers are filled in does not
        // make free_tables pass mapped addresses to free.
        state = config_mapped;
        const rp_replyval used = use_image(base, size);
        if (rp_isbad(used)) {
            free_tables();
            state = config_unread;
            return used;
        }
        cl_environment.config_status = config_mapped;
        return RP_OK;
    }
    const rp_replyval compiled = compile(definitions, options);
    if (rp_isbad(compiled)) {
        // State is still config_unread here, so free_tables treats the tables as heap memory,
        // which is what compile allocated.
        free_tables();
        return compiled;
    }
    state = config_read;
    cl_environment.config_status = config_read;
    return RP_OK;
}

VORL_API rp_replyval cl_end(void) {
    // Calling this with nothing loaded, or twice in a row, does nothing and succeeds.
    if (state == config_unread) return RP_OK;
    free_tables();
    state = config_unread;
    cl_environment.config_status = config_unread;
    return RP_OK;
}

VORL_API rp_replyval cl_rrply(rp_bufstruct *reply) {
    // The reply is copied, not cleared, so asking again gives the same answer until set_reply is
    // next called.
    if (reply != nullptr) *reply = cl_global_reply;
    return RP_OK;
}

}  // extern "C"
