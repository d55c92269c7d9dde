// vac_exceptions.cc - the vacation exceptions file: loading it into the
// table of the master record, testing a message against it, and freeing
// the table.
//
// The file VORL_VACATION_EXCEPTIONS_FILE is read as one message header:
// each line is a header label, a colon and a value (include files nested
// up to five deep, trailing blanks dropped, lines beginning with ";", "#"
// or "!" dropped, empty lines passed over).  Every line of a known label
// becomes an entry of that label's slot in a table of 505 slots, one per
// header type: an empty value an existence entry ("the message has this
// header"), any other value a wildcard pattern ("\" quotes, "?" matches
// one character) matched against the whole value without regard to case.
// One slot holds either one existence entry or value entries; a file that
// gives one label both is discarded whole.  Return-path value entries are
// matched against the envelope return address as well, so they act even
// on a message without a Return-path line.
//
// The table is loaded on first use, once per process, under vac_exc_mutex
// with a second look after the mutex is taken.  It is published through
// the master record's field with a release store and read with acquire
// loads, so a thread that sees the pointer also sees the finished table.
// A file that cannot be opened, read or is contradictory leaves the table
// unloaded, and the next test tries again.  Shut-down frees it.
//
// Interface (vac_exceptions.h): vac_dispose_exceptions;
// (vac_exceptions_check.h): vac_check_exceptions.
// Diagnostics (debug output, when traced): "  cannot open vacation
// exceptions file, errno1 = %d, errno2 = %d", "  error reading vacation
// exceptions file, status = %d", "  ignoring value for %.*s in vacation
// exceptions file: too big" / ": error building wildcard pattern",
// "  error reading vacation exceptions file: %.*s has both exists and
// value entries", "  found header Return-path with value %.*s",
// "  found header %.*s", "  found header %.*s with value %.*s".
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "sieve/sy_routines.h"
#include "sieve/vac_exceptions.h"
#include "sieve/vac_exceptions_check.h"
#include "util/charset.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/header/model.h"
#include "vorl/header/reader.h"
#include "vorl/os/files.h"
#include "vorl/sieve/vacation.h"
#include "vorl/util/config_text.h"
#include "vorl/util/debug.h"
#include "vorl/util/strings.h"
#include "vorl/util/wild.h"

static_assert(MM_VAC_EXCEPTION_SLOTS == HE_LINE_TYPES, "one slot per header type");
static_assert(he_return_path == 268, "the Return-path slot");

namespace vorl::sieve {
namespace {

// The quote word of the value patterns: "\" quotes, "?" is a wildcard.
constexpr int32_t kPatternQuote = '\\' | MATCH_WILD_QUESTION;

// The master record's table pointer as an atomic.
std::atomic_ref<mm_vac_exc_type **> published_table(mm_master_record *m) {
    return std::atomic_ref<mm_vac_exc_type **>(m->vac_exceptions);
}

// A header label without its colon, for debug lines.
int32_t label_length(int32_t type) {
    const headervstring &l = he_text_labels[type];
    return l.length > 0 && l.body[l.length - 1] == ':' ? l.length - 1 : l.length;
}
const char *label_text(int32_t type) { return he_text_labels[type].body; }

bool is_existence(const mm_vac_exc_type *e) { return e->str.length == 0; }

void dispose_slot(mm_vac_exc_type *e) {
    while (e != nullptr) {
        mm_vac_exc_type *next = e->link;
        std::free(e);
        e = next;
    }
}

void dispose_table(mm_vac_exc_type **table) {
    for (int32_t i = 0; i < MM_VAC_EXCEPTION_SLOTS; ++i) dispose_slot(table[i]);
    std::free(table);
}

// ---- reading the file ----

struct ExceptionsFile {
    indirect_file_stack stack;
    charset comments;
    FILE *file;
};

// The line reader the header reader pulls from: 9 with a line, 139 at the
// end of the file, 201 when an include file cannot be followed.
rp_replyval vac_exc_read_line(void *hcontext1, bigvstring *line, da_flags *) {
    auto *ef = static_cast<ExceptionsFile *>(hcontext1);
    for (;;) {
        const int32_t got = bigread_file_stack(&ef->stack, &ef->comments, line, nullptr, nullptr);
        if (got == 0) return 139;
        if (got < 0) return 201;
        if (got == 1 && line->length > 0) return 9;
    }
}

// Reads the opened file into header: 9, or the reader's failure.
rp_replyval read_exceptions_header(FILE *f, he_line_buffer **header) {
    ExceptionsFile ef{};
    ef.file = f;
    ef.stack.first_ptr = &ef.file;
    ef.stack.index = 1;
    initstrings(&ef.stack.names[0], "VORL_VACATION_EXCEPTIONS_FILE");
    ef.stack.report = TRUE;
    ef.stack.trim = FILE_STACK_TRIM_TRAILING;
    ef.stack.maxind = INDIRECT_FILE_STACK_DEPTH;
    ef.stack.flags = FILE_STACK_READCONFIG;
    ef.comments = vorl::charset_of(";#!");
    he_init_header(header);
    const rp_replyval read = he_read_legal_header(header, &ef, vac_exc_read_line);
    close_file_stack(&ef.stack);
    return read;
}

// ---- building the table ----

// Adds the lines of one type to its slot; false when the slot would hold
// both kinds of entries.
bool add_lines(mm_vac_exc_type **slot, int32_t type, const he_line_buffer *line, bool trace) {
    for (; line != nullptr; line = line->lnext) {
        const int32_t n = line->ltext.length;
        if (line->lover != nullptr || n > VSTRING_CAPACITY) {
            if (trace)
                debug_write_line("  ignoring value for %.*s in vacation exceptions file: too big\n", label_length(type),
                                 label_text(type));
            continue;
        }
        if (*slot != nullptr && is_existence(*slot) != (n == 0)) {
            if (trace)
                debug_write_line("  error reading vacation exceptions file: %.*s has both exists and value entries\n",
                                 label_length(type), label_text(type));
            return false;
        }
        if (n == 0 && *slot != nullptr) continue;
        auto *e = static_cast<mm_vac_exc_type *>(std::malloc(sizeof(mm_vac_exc_type)));
        if (e == nullptr) return false;
        e->link = nullptr;
        initstring(&e->str, line->ltext.body, n);
        e->pat.length = 0;
        if (n > 0 && !build_wild_pattern(line->ltext.body, n, e->pat.body, &e->pat.length, MATCH_WILD_PATTERN_SIZE,
                                         TRUE, kPatternQuote)) {
            if (trace)
                debug_write_line(
                    "  ignoring value for %.*s in vacation exceptions file: error building wildcard pattern\n",
                    label_length(type), label_text(type));
            std::free(e);
            continue;
        }
        e->link = *slot;
        *slot = e;
    }
    return true;
}

// The table built from the header that was read; null when discarded.
mm_vac_exc_type **build_table(he_line_buffer **header, bool trace) {
    auto **table = static_cast<mm_vac_exc_type **>(std::calloc(MM_VAC_EXCEPTION_SLOTS, sizeof(mm_vac_exc_type *)));
    if (table == nullptr) return nullptr;
    for (int32_t type = 0; type < HE_KNOWN_LABELS; ++type) {
        if (!add_lines(&table[type], type, header[type], trace)) {
            dispose_table(table);
            return nullptr;
        }
    }
    return table;
}

// Reads the exceptions file into a new table; null when it cannot be.
mm_vac_exc_type **load_table(bool trace) {
    vstring name;
    initstrings(&name, "VORL_VACATION_EXCEPTIONS_FILE");
    FILE *f = nullptr;
    int32_t errno1 = 0, errno2 = 0;
    if (os_open_file(&f, &name, readconfig, 0, &errno1, &errno2) != 1 || f == nullptr) {
        if (trace)
            debug_write_line("  cannot open vacation exceptions file, errno1 = %d, errno2 = %d\n", errno1, errno2);
        return nullptr;
    }
    he_header header;
    const rp_replyval read = read_exceptions_header(f, header);
    os_close_file(f);
    mm_vac_exc_type **table = nullptr;
    if (read != 9) {
        if (trace) debug_write_line("  error reading vacation exceptions file, status = %d\n", read);
    } else {
        table = build_table(header, trace);
    }
    he_dispose_header(header);
    return table;
}

// The loaded table, loading it when it is not yet; null when there is
// none.
mm_vac_exc_type **loaded_table(bool trace) {
    mm_master_record *m = mm_master_table;
    if (m == nullptr) return nullptr;
    mm_vac_exc_type **table = published_table(m).load(std::memory_order_acquire);
    if (table != nullptr) return table;
    os_lock_mutex(&vac_exc_mutex);
    table = published_table(m).load(std::memory_order_acquire);
    if (table == nullptr) {
        table = load_table(trace);
        if (table != nullptr) published_table(m).store(table, std::memory_order_release);
    }
    os_unlock_mutex(&vac_exc_mutex);
    return table;
}

// ---- matching ----

// A value as the patterns see it: folded to lower case, its first piece
// in a node of its own followed by a folded copy of the overflow chain.
class FoldedValue {
  public:
    FoldedValue(const char *text, int32_t n, const bigvstringl *overflow) {
        new_bigvstringl_cache(&head_);
        if (head_ == nullptr) return;
        if (n < 0) n = 0;
        if (n > BIGVSTRING_CAPACITY) n = BIGVSTRING_CAPACITY;
        head_->link = nullptr;
        head_->prev = nullptr;
        head_->index = nullptr;
        for (int32_t k = 0; k < n; ++k)
            head_->val.body[k] = static_cast<char>(convert_to_lowercase[static_cast<unsigned char>(text[k])]);
        head_->val.body[n] = '\0';
        head_->val.length = n;
        length_ = n;
        if (overflow != nullptr) {
            bigvstringl *copy = nullptr;
            length_ += copy_over(&copy, overflow, TRUE);
            head_->link = copy;
        }
    }
    ~FoldedValue() { dispose_bigvstringl_list(&head_); }
    FoldedValue(const FoldedValue &) = delete;
    FoldedValue &operator=(const FoldedValue &) = delete;

    bool matches(const mm_vac_exc_type *e) const {
        return head_ != nullptr && e->pat.length > 0 &&
               sy_swild_match(1, MATCH_WILD_PATTERN_SIZE, e->pat.body, 1, e->pat.length, head_, length_) != FALSE;
    }

  private:
    bigvstringl *head_ = nullptr;
    int32_t length_ = 0;
};

// Return-path value entries against the envelope return address.
bool return_address_excepted(const mm_vac_exc_type *slot, const mm_context *mcontext, bool trace) {
    if (slot == nullptr || mcontext == nullptr) return false;
    const vstring &ra = mcontext->mm_return_address;
    const FoldedValue target(ra.body, ra.length, nullptr);
    for (const mm_vac_exc_type *e = slot; e != nullptr && !is_existence(e); e = e->link) {
        if (!target.matches(e)) continue;
        if (trace) debug_write_line("  found header Return-path with value %.*s\n", e->str.length, e->str.body);
        return true;
    }
    return false;
}

// The entries of one slot against the message's lines of its type.
bool lines_excepted(const mm_vac_exc_type *slot, int32_t type, const he_line_buffer *lines, bool trace) {
    if (is_existence(slot)) {
        if (trace) debug_write_line("  found header %.*s\n", label_length(type), label_text(type));
        return true;
    }
    std::vector<std::unique_ptr<FoldedValue>> values;
    for (const he_line_buffer *l = lines; l != nullptr; l = l->lnext)
        values.push_back(std::make_unique<FoldedValue>(l->ltext.body, l->ltext.length, l->lover));
    for (const mm_vac_exc_type *e = slot; e != nullptr; e = e->link) {
        for (const auto &v : values) {
            if (!v->matches(e)) continue;
            if (trace)
                debug_write_line("  found header %.*s with value %.*s\n", label_length(type), label_text(type),
                                 e->str.length, e->str.body);
            return true;
        }
    }
    return false;
}

}  // namespace

bool vac_check_exceptions(const mm_context *mcontext, bool trace) {
    mm_vac_exc_type **table = loaded_table(trace);
    if (table == nullptr) return false;
    if (return_address_excepted(table[he_return_path], mcontext, trace)) return true;
    if (mcontext == nullptr) return false;
    const int32_t which = mcontext->mm_readwhich == 1 ? 1 : 0;
    he_line_buffer *const *header = mcontext->mm_message_header[which];
    for (int32_t type = 0; type < HE_KNOWN_LABELS; ++type) {
        if (table[type] == nullptr || header[type] == nullptr) continue;
        if (lines_excepted(table[type], type, header[type], trace)) return true;
    }
    return false;
}

void vac_dispose_exceptions(mm_vac_exc_type ***table) {
    if (table == nullptr || *table == nullptr) return;
    dispose_table(*table);
    *table = nullptr;
}

}  // namespace vorl::sieve
