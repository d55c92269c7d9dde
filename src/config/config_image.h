// config_image.h - the layout of the compiled configuration image, shared
// by the loader in the library and the writer under tools/.
//
// The image is one file, in this build's own byte order and word size:
//
//   offset 0   the master record (mm_master_record) as this build lays it
//              out.  version_string holds MM_VERSION_STRING; mm_dummyint1
//              holds the layout word (below).  Each of the 24 table
//              pointer fields of kImageTables holds the byte offset of its
//              table in the file instead of an address; sieve_exp holds
//              the offset of the system filter's first code block (0: no
//              filter) and sieve_str the offset of its store; every other
//              pointer field is 0.  Sizes, uses, options and indexes are
//              the values the configuration was read with.
//   tables     each table at an offset that is a multiple of 8, at its
//              full capacity: max(size, 1) elements of the library's own
//              element layout, size being the record's count field of the
//              table (kImageTables).
//   code       the system filter's blocks (sy_expression), each at a
//              multiple of 8; a block's link holds the offset of the next
//              block, 0 in the last.  Names and literals in the code are
//              slices into the store (their link is the slot's offset
//              within the store).
//   store      the filter's texts as 512-byte slots of four 32-bit words
//              and the text (the store layout of the expression language),
//              at a multiple of 8.
//
// The layout word guards against an image of another build: the pointer
// width in bytes times 2^24, plus the low 24 bits of the 32-bit FNV-1a hash
// of the little-endian 32-bit words: every sz_ member of this build's
// mm_size_array in member order, then the sizes of sy_tableentry,
// sy_expression, shortvstring and mm_file_member_type.
#ifndef VORL_SRC_CONFIG_CONFIG_IMAGE_H
#define VORL_SRC_CONFIG_CONFIG_IMAGE_H

#include <cstddef>
#include <cstdint>

#include "vorl/config/master.h"

namespace vorl::config {

constexpr size_t kImageAlignment = 8;
constexpr int kImageTableCount = 24;
// Marks a table without a use count.
constexpr size_t kNoUseField = SIZE_MAX;

// One table of the image: its pointer field, the count field that gives
// its capacity, its use field (kNoUseField for none) and its element size.
struct image_table {
    const char *name;
    size_t pointer_offset;
    size_t size_offset;
    size_t use_offset;
    size_t element_bytes;
};

// The 24 tables in the order of the relocated fields.
extern const image_table kImageTables[kImageTableCount];

// The pointer field of a table inside a record.
inline void *&image_table_pointer(mm_master_record *m, const image_table &t) {
    return *reinterpret_cast<void **>(reinterpret_cast<char *>(m) + t.pointer_offset);
}
inline void *image_table_pointer(const mm_master_record *m, const image_table &t) {
    return *reinterpret_cast<void *const *>(reinterpret_cast<const char *>(m) + t.pointer_offset);
}
inline int32_t image_table_count(const mm_master_record *m, size_t offset) {
    return *reinterpret_cast<const int32_t *>(reinterpret_cast<const char *>(m) + offset);
}

// The bytes a table occupies: max(size, 1) elements; 0 when its size is
// negative (a damaged record).
uint64_t image_table_bytes(const mm_master_record *m, const image_table &t);

// Sets to null every pointer field of the record other than the 24 tables
// and the system filter's sieve_exp and sieve_str: an image supplies none
// of them, start-up sets them anew.
void clear_unsupplied_pointers(mm_master_record *m);

// The layout word of this build.
int32_t image_layout_word();

// The name of the image file: VORL_CONFIG_DATA from the environment (in a
// process that may trust it), else from the tailor file.
void image_file_name(vstring *name);

}  // namespace vorl::config

#endif
