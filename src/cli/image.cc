// image.cc - the compiled command image: its checks and its writer.
//
// Interface: cl_check_image, cl_write_image (vorl/cli/tables.h).
//
// An image is the master record (10532 bytes at offset 0) followed by the
// used entries of the syntax, type and disallow tables, each at the offset
// its field in the record gives.  The checks hold every later use of the
// tables inside the mapping: each table lies inside the file, uses are
// within sizes within maxima, texts end inside their fields, and every
// entry number a parse follows is in range (a type header's keywords inside
// the type table, a verb keyword's syntax inside the syntax table, a
// disallow program inside the disallow table).
//
// Diagnostics: none; the writer's failure goes to cl_global_reply.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/definitions.h"
#include "vorl/util/strings.h"

namespace vorl::cli {
namespace {

// The text ends inside its field.  Fields written by the compiler are
// zero-filled, so their last byte answers at once.
template <size_t N>
[[gnu::always_inline]] inline bool ended(const char (&field)[N]) {
    return field[N - 1] == '\0' || std::memchr(field, '\0', N - 1) != nullptr;
}

bool fail(vstring *reason, const char *what) {
    if (reason != nullptr) initstrings(reason, what);
    return false;
}

bool table_fits(size_t file_size, uint32_t offset, int32_t use, int32_t size, int32_t maximum, size_t record) {
    if (use < 0 || size < 0 || use > size || size > maximum) return false;
    if (offset % 4 != 0 || offset < CL_MASTER_BYTES) return false;
    return offset <= file_size && static_cast<size_t>(use) * record <= file_size - offset;
}

[[gnu::always_inline]] inline bool value_type_ok(const cl_value_info &v, int32_t type_use, const cl_type_info *types) {
    if (!ended(v.cl_default)) return false;
    if (v.cl_type >= CL_TYPE_LAST_BUILTIN && v.cl_type <= 0) return true;
    if (v.cl_type < 0 || v.cl_type > type_use) return false;
    return types[v.cl_type - 1].cl_value.cl_type == -v.cl_type;
}

bool write_all(int fd, const void *data, size_t n) {
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace
}  // namespace vorl::cli

using namespace vorl::cli;

extern "C" {

VORL_API boolean cl_check_image(const void *image, size_t size, vstring *reason) {
    if (image == nullptr || size < CL_MASTER_BYTES) return fail(reason, "compiled command image is shorter than its master record");
    cl_master_head h;
    std::memcpy(&h, image, sizeof h);
    if (std::memcmp(h.version_string, CL_VERSION, CL_VERSION_LENGTH) != 0)
        return fail(reason, "compiled command definition version mismatch");
    if (!table_fits(size, h.syntax_def, h.syntax_use, h.syntax_size, CL_SYNTAX_MAX, sizeof(cl_syntax_info)))
        return fail(reason, "compiled command image has a bad syntax table");
    if (!table_fits(size, h.type_def, h.type_use, h.type_size, CL_TYPE_MAX, sizeof(cl_type_info)))
        return fail(reason, "compiled command image has a bad type table");
    if (!table_fits(size, h.disallow_def, h.disallow_use, h.disallow_size, CL_DISALLOW_MAX, sizeof(cl_disallow_node)))
        return fail(reason, "compiled command image has a bad disallow table");
    if (h.label_size < 2 || h.label_size > CL_LABEL_MAX)
        return fail(reason, "compiled command image has a bad label size");
    if (!ended(h.local_prefix) || !ended(h.qualifier_list_name) || !ended(h.parameter_list_name) ||
        !ended(h.cl_ident) || !ended(h.cl_module) || h.line_copy.length < 0 || h.line_copy.length > HUGEVSTRING_CAPACITY)
        return fail(reason, "compiled command image has an unended text in its master record");
    const char *base = static_cast<const char *>(image);
    const auto *syntaxes = reinterpret_cast<const cl_syntax_info *>(base + h.syntax_def);
    const auto *types = reinterpret_cast<const cl_type_info *>(base + h.type_def);
    const auto *nodes = reinterpret_cast<const cl_disallow_node *>(base + h.disallow_def);
    auto header = [&](int32_t n) { return n >= 1 && n <= h.type_use && types[n - 1].cl_value.cl_type == -n; };
    if (!header(h.verb_base)) return fail(reason, "compiled command image has a bad verb type");
    // One pass over the type table.  A text or header fault anywhere is
    // told before an entry number out of range, and the first entry with
    // one of the former names it.
    const int32_t verb_count = types[h.verb_base - 1].cl_value.cl_count;
    const int32_t verb_last = verb_count >= 0 && verb_count <= h.type_use - h.verb_base ? h.verb_base + verb_count : 0;
    const char *first_fault = nullptr;
    bool numbers_ok = true;
    for (int32_t n = 1; n <= h.type_use && first_fault == nullptr; ++n) {
        const cl_type_info &t = types[n - 1];
        if (!ended(t.cl_name) || !ended(t.cl_label) || !ended(t.cl_description) || !ended(t.cl_value.cl_default)) {
            first_fault = "compiled command image has an unended text in its type table";
            break;
        }
        numbers_ok &= t.cl_syntax >= 0 && t.cl_syntax <= h.syntax_use && t.cl_unique >= 1 && t.cl_unique <= CL_SHORT_LENGTH;
        if (t.cl_value.cl_type == -n) {
            const int32_t count = t.cl_value.cl_count;
            if (count < 0 || count > h.type_use - n) first_fault = "compiled command image has a bad type header";
        } else if (n > h.verb_base && n <= verb_last) {
            numbers_ok &= t.cl_value.cl_type >= 1 && t.cl_value.cl_type <= h.syntax_use;
        } else {
            numbers_ok &= value_type_ok(t.cl_value, h.type_use, types);
        }
    }
    if (first_fault != nullptr) return fail(reason, first_fault);
    if (!numbers_ok) return fail(reason, "compiled command image has an entry number out of range");
    for (int32_t n = 1; n <= h.syntax_use; ++n) {
        const cl_syntax_info &s = syntaxes[n - 1];
        if (!ended(s.cl_image) || !ended(s.cl_routine))
            return fail(reason, "compiled command image has an unended text in its syntax table");
        for (const cl_parameter_info &p : s.cl_parameters) {
            if (!ended(p.cl_label) || !ended(p.cl_prompt))
                return fail(reason, "compiled command image has an unended text in its syntax table");
            if (!value_type_ok(p.cl_value, h.type_use, types))
                return fail(reason, "compiled command image has an entry number out of range");
        }
        const bool program = s.cl_disallow == 0 ||
                             (s.cl_disallow >= 1 && s.cl_disallow <= h.disallow_use &&
                              nodes[s.cl_disallow - 1].cl_op == cl_disallow_const);
        if (!header(s.cl_qualifiers) || !program)
            return fail(reason, "compiled command image has an entry number out of range");
    }
    for (int32_t n = 1; n <= h.disallow_use; ++n) {
        const cl_disallow_node &d = nodes[n - 1];
        if (d.cl_op < cl_disallow_and || d.cl_op > cl_disallow_const)
            return fail(reason, "compiled command image has a bad disallow node");
        const bool counted = d.cl_op == cl_disallow_any2 || d.cl_op == cl_disallow_const;
        const bool ok = !counted ? ended(d.un.cl_name)
                        : d.cl_op == cl_disallow_any2 ? d.un.cl_value >= 1 && d.un.cl_value < n
                                                      : d.un.cl_value >= 0 && d.un.cl_value <= h.disallow_use - n;
        if (!ok) return fail(reason, "compiled command image has a bad disallow node");
    }
    return true;
}

VORL_API rp_replyval cl_write_image(const char *path) {
    const cl_master_record *m = cl_master_table;
    if (m == nullptr || path == nullptr) {
        set_reply(RP_FOPN, "no command definitions are loaded");
        return RP_FOPN;
    }
    cl_master_head h = m->head;
    const size_t syntax_bytes = static_cast<size_t>(h.syntax_use) * sizeof(cl_syntax_info);
    const size_t type_bytes = static_cast<size_t>(h.type_use) * sizeof(cl_type_info);
    const size_t disallow_bytes = static_cast<size_t>(h.disallow_use) * sizeof(cl_disallow_node);
    h.syntax_def = CL_MASTER_BYTES;
    h.type_def = static_cast<uint32_t>(h.syntax_def + syntax_bytes);
    h.disallow_def = static_cast<uint32_t>(h.type_def + type_bytes);
    h.label_name_def = h.label_info_def = 0;
    h.local_prefix[0] = h.qualifier_list_name[0] = h.parameter_list_name[0] = '\0';
    h.qualifier_list_suffix = h.parameter_list_suffix = 0;
    std::memset(&h.line_copy, 0, sizeof h.line_copy);
    std::string temporary = std::string(path) + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    bool ok = fd >= 0 && ::fchmod(fd, 0644) == 0;
    ok = ok && write_all(fd, &h, sizeof h) && write_all(fd, m->syntax_def, syntax_bytes) &&
         write_all(fd, m->type_def, type_bytes) && write_all(fd, m->disallow_def, disallow_bytes) && ::fsync(fd) == 0;
    const int err = errno;
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    if (ok && ::rename(temporary.c_str(), path) == 0) return RP_OK;
    if (fd >= 0) ::unlink(temporary.c_str());
    set_reply(RP_FOPN, "cannot write the compiled command image " + std::string(path), err, 0);
    return RP_FOPN;
}

}  // extern "C"
