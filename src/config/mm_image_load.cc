// mm_image_load.cc - checking a mapped configuration image and relocating
// its record (the layout is described in config_image.h).
//
// Nothing of an image is trusted before it is checked against the file's
// length: the version text, then the layout word (an image of another
// build reads as garbage, so a wrong word fails like a wrong version),
// then the length of the record, each of the 24 tables (offset a multiple
// of 8 after the record, size not negative, use between 0 and size, its
// full capacity inside the file), the sizes of the personal tables
// (allocated at start-up) within their option limits, and the system
// filter: every block
// inside the file at a multiple of 8, its length 0 to 252, every block
// but the last full, at most as many blocks as the file can hold (so a
// cycle of links ends), every token known and none that holds an address
// (an expression reference), and every text slice of the
// code (strings, names, templates, keywords) inside a slot of the store
// and the store inside the file.  Only then is the record copied and
// relocated; the blocks with successors are copied to the heap (their
// links change), the last block is used in place.
//
// Interface (mm_startup.h): check_image, load_image, forget_image.
// Diagnostics (201): "compiled configuration version mismatch; recompile
// the configuration with vorl cnbuild"; "compiled configuration image
// damaged: " and what is wrong (the record truncated, a table, the filter
// code or its store); "no memory for the system filter code".
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/config_image.h"
#include "config/config_internal.h"
#include "config/mm_startup.h"
#include "sieve/sy_internal.h"
#include "vorl/sieve/expr.h"

namespace vorl::config {
namespace {

constexpr const char *kVersionMismatch =
    "compiled configuration version mismatch; recompile the configuration with vorl cnbuild";
constexpr uint64_t kRecordBytes = sizeof(mm_master_record);

// The byte offset a pointer field of the image holds.
uint64_t offset_of(const void *field) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(field)); }

// True when [offset, offset + bytes) lies after the record, inside the
// file, at a multiple of 8.
bool placed(uint64_t offset, uint64_t bytes, uint64_t length) {
    return offset % kImageAlignment == 0 && offset >= kRecordBytes && offset <= length && bytes <= length - offset;
}

std::string damaged(const std::string &what) { return "compiled configuration image damaged: " + what; }

// The personal tables are allocated at the sizes the record gives: each
// must lie within what the option file allows for it.
struct personal_size {
    const char *name;
    size_t offset;
    int32_t most;
};
constexpr personal_size kPersonalSizes[] = {
    {"personal_conversion_size", offsetof(mm_master_record, personal_conversion_size), 2000},
    {"personal_string_pool_size", offsetof(mm_master_record, personal_string_pool_size), 10000000},
    {"personal_wild_pool_size", offsetof(mm_master_record, personal_wild_pool_size), 1000000},
};

bool check_personal_sizes(const mm_master_record *r, std::string *why) {
    for (const personal_size &p : kPersonalSizes) {
        const int32_t size = image_table_count(r, p.offset);
        if (size < 0 || size > p.most)
            return *why = damaged(std::string(p.name) + " " + std::to_string(size) + " lies outside 0 to " +
                                  std::to_string(p.most)),
                   false;
    }
    return true;
}

bool check_tables(const mm_master_record *r, uint64_t length, std::string *why) {
    for (const image_table &t : kImageTables) {
        const int32_t size = image_table_count(r, t.size_offset);
        const uint64_t offset = offset_of(image_table_pointer(r, t));
        if (size < 0) return *why = damaged(std::string("table ") + t.name + " has a negative size"), false;
        if (t.use_offset != kNoUseField) {
            const int32_t use = image_table_count(r, t.use_offset);
            if (use < 0 || use > size)
                return *why = damaged(std::string("table ") + t.name + " uses " + std::to_string(use) +
                                      " of " + std::to_string(size) + " entries"),
                       false;
        }
        if (!placed(offset, image_table_bytes(r, t), length))
            return *why = damaged(std::string("table ") + t.name + " at offset " + std::to_string(offset) +
                                  " does not lie inside the file at a multiple of 8"),
                   false;
    }
    return true;
}

// A slice of the code's texts: its whole slot inside the store and its
// characters inside the slot's text.
bool slice_ok(const segstring &s, uint64_t store, uint64_t length) {
    if (s.length <= 0) return true;
    if (s.base < 0 || s.base > VSTRING_CAPACITY || s.length > VSTRING_CAPACITY - s.base) return false;
    const uint64_t link = offset_of(s.link);
    if (link % SY_STORE_SLOT_BYTES != 0 || link > length) return false;
    return store <= length - link && SY_STORE_SLOT_BYTES <= length - link - store;
}

bool element_ok(const sy_element &e, uint64_t store, uint64_t length) {
    switch (e.token) {
    case sy_stringop: return slice_ok(e.sval, store, length);
    case sy_funcop: return slice_ok(e.fval, store, length);
    case sy_templateop: return slice_ok(e.tval, store, length) && slice_ok(e.tchr, store, length);
    case sy_keywordop: return slice_ok(e.kval, store, length);
    // Only an argument handed to a function is an expression reference; in
    // code it would carry an address.
    case sy_exprop: return false;
    default: return e.token >= 0 && e.token < SY_TOKEN_COUNT;
    }
}

bool check_filter(const char *image, const mm_master_record *r, uint64_t length, std::string *why) {
    uint64_t offset = offset_of(r->sieve_exp);
    if (offset == 0) return true;
    const uint64_t store = offset_of(r->sieve_str);
    if (!placed(store, 0, length)) return *why = damaged("the system filter's store lies outside the file"), false;
    const uint64_t most = length / sizeof(sy_expression);
    for (uint64_t blocks = 1;; ++blocks) {
        if (blocks > most) return *why = damaged("the system filter's code blocks form a cycle"), false;
        if (!placed(offset, sizeof(sy_expression), length))
            return *why = damaged("a system filter code block at offset " + std::to_string(offset) +
                                  " does not lie inside the file at a multiple of 8"),
                   false;
        const auto *b = reinterpret_cast<const sy_expression *>(image + offset);
        const uint64_t next = offset_of(b->link);
        if (b->length < 0 || b->length > SY_BLOCK_ELEMENTS || (next != 0 && b->length != SY_BLOCK_ELEMENTS))
            return *why = damaged("a system filter code block has length " + std::to_string(b->length)), false;
        for (int32_t i = 0; i < b->length; ++i)
            if (!element_ok(b->body[i], store, length))
                return *why = damaged("a system filter code element lies outside the store or the token set"),
                       false;
        if (next == 0) return true;
        offset = next;
    }
}

// Frees the heap copies at the head of the system filter's chain (the
// last block too when last_is_copy, else it is the mapped one) and clears
// the three filter fields.
void release_filter_copies(mm_master_record *m, bool last_is_copy) {
    sy_expression *b = m->sieve_exp;
    while (b != nullptr && (b->link != nullptr || last_is_copy)) {
        sy_expression *next = b->link;
        free(b);
        b = next;
    }
    m->sieve_exp = nullptr;
    m->sieve_str = nullptr;
    m->sieve_base = nullptr;
}

// Sets the record's sieve_exp to the chain: the heap copies, then the
// last block in the image.  False when memory ran out (what was copied is
// given back, the three fields null).
bool relocate_filter(const char *image, mm_master_record *m) {
    const uint64_t store = offset_of(m->sieve_str);
    sy_expression **field = &m->sieve_exp;
    uint64_t offset = offset_of(m->sieve_exp);
    for (;;) {
        auto *in_image = reinterpret_cast<sy_expression *>(const_cast<char *>(image) + offset);
        const uint64_t next = offset_of(in_image->link);
        if (next == 0) {
            *field = in_image;
            break;
        }
        sy_expression *copy = vorl::sieve::sy_new_block();
        if (copy == nullptr) {
            *field = nullptr;
            release_filter_copies(m, true);
            return false;
        }
        memcpy(copy, in_image, sizeof(sy_expression));
        *field = copy;
        field = &copy->link;
        offset = next;
    }
    m->sieve_str = reinterpret_cast<vstringl *>(const_cast<char *>(image) + store);
    m->sieve_base = m->sieve_str;
    return true;
}

// The fields the image does not supply: set anew by start-up.
void clear_unsupplied(mm_master_record *m) {
    clear_unsupplied_pointers(m);
    m->personal_conversion_use = m->personal_string_pool_use = m->personal_wild_pool_use = 0;
}

}  // namespace

rp_replyval check_image(const char *image, uint64_t length, std::string *why) {
    if (length < MM_VERSION_LENGTH || memcmp(image, MM_VERSION_STRING, MM_VERSION_LENGTH) != 0)
        return *why = kVersionMismatch, RP_NO;
    if (length < kRecordBytes)
        return *why = damaged("the file has " + std::to_string(length) + " bytes, less than the " +
                              std::to_string(kRecordBytes) + " of the master record"),
               RP_NO;
    // The mapping starts on a page boundary, so the record is read in place.
    const auto *r = reinterpret_cast<const mm_master_record *>(image);
    if (r->mm_dummyint1 != image_layout_word()) return *why = kVersionMismatch, RP_NO;
    if (!check_tables(r, length, why) || !check_personal_sizes(r, why) || !check_filter(image, r, length, why))
        return RP_NO;
    return RP_OK;
}

rp_replyval load_image(const char *image, mm_master_record *m, std::string *why) {
    memcpy(m, image, sizeof(mm_master_record));
    clear_unsupplied(m);
    char *base = const_cast<char *>(image);
    for (const image_table &t : kImageTables) {
        void *&field = image_table_pointer(m, t);
        field = base + offset_of(field);
    }
    if (m->sieve_exp == nullptr) {
        m->sieve_str = nullptr;
        m->sieve_base = nullptr;
        return RP_OK;
    }
    if (!relocate_filter(image, m)) return *why = "no memory for the system filter code", RP_NO;
    return RP_OK;
}

void forget_image(mm_master_record *m) {
    if (m == nullptr) return;
    for (const image_table &t : kImageTables) image_table_pointer(m, t) = nullptr;
    // The heap copies come first in the chain; the last block is mapped.
    release_filter_copies(m, false);
}

}  // namespace vorl::config
