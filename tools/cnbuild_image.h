// cnbuild_image.h - lays a configuration out as its compiled image, for
// the configuration compiler (cnbuild.cc) and the image loader's fuzz
// target, which mutates a real image.
//
// The layout is config_image.h's: the record at offset 0 with the layout
// word in mm_dummyint1, then every table at its full capacity
// (max(size, 1) elements), then the system filter's code blocks with
// offset links, then its store as 512-byte slots, each at a multiple of 8.
// The 24 table fields, sieve_exp and sieve_str hold offsets; every other
// pointer field is 0.  The record sizes come from mm_set_size_array.
#ifndef VORL_TOOLS_CNBUILD_IMAGE_H
#define VORL_TOOLS_CNBUILD_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "config/config_image.h"
#include "sieve/sy_internal.h"
#include "vorl/config/image.h"
#include "vorl/config/master.h"
#include "vorl/sieve/expr.h"

namespace vorl::tools {

using vorl::config::kImageAlignment;
using vorl::config::kImageTables;

// The image being built: bytes appended at multiples of 8.
struct Image {
    std::vector<char> bytes;

    // Appends n bytes at the next multiple of 8; their offset.
    uint64_t append(const void *data, size_t n) {
        const size_t at = (bytes.size() + kImageAlignment - 1) / kImageAlignment * kImageAlignment;
        bytes.resize(at + n, '\0');
        if (n > 0) std::memcpy(bytes.data() + at, data, n);
        return at;
    }
};

template <class T>
inline T *as_offset(uint64_t offset) {
    return reinterpret_cast<T *>(static_cast<uintptr_t>(offset));
}

// The system filter: its blocks one after the other with offset links,
// then its store; sets the record's sieve_exp and sieve_str.
inline void append_filter(const mm_master_record &m, mm_master_record *rec, Image *image) {
    rec->sieve_exp = nullptr;
    rec->sieve_str = nullptr;
    if (m.sieve_exp == nullptr) return;
    uint64_t previous_link = 0; // where, in the image, the last block's link lies
    for (const sy_expression *b = m.sieve_exp; b != nullptr; b = b->link) {
        sy_expression copy = *b;
        copy.link = nullptr;
        const uint64_t at = image->append(&copy, sizeof copy);
        if (previous_link == 0)
            rec->sieve_exp = as_offset<sy_expression>(at);
        else {
            const auto link = static_cast<uintptr_t>(at);
            std::memcpy(image->bytes.data() + previous_link, &link, sizeof link);
        }
        previous_link = at + offsetof(sy_expression, link);
    }
    std::vector<char> store;
    vorl::sieve::sy_lay_store(m.sieve_str, store);
    rec->sieve_str = as_offset<vstringl>(image->append(store.data(), store.size()));
}

// The whole image of the configuration m; false with *error when it
// cannot be laid out.
inline bool build_image(const mm_master_record &m, Image *image, std::string *error) {
    mm_size_array sizes{};
    mm_set_size_array(&sizes);
    if (static_cast<size_t>(sizes.sz_mm_master_record) != sizeof(mm_master_record)) {
        *error = "the library's record size differs from this program's";
        return false;
    }
    mm_master_record rec = m;
    image->bytes.assign(static_cast<size_t>(sizes.sz_mm_master_record), '\0');
    for (const auto &t : kImageTables) {
        const void *table = vorl::config::image_table_pointer(&m, t);
        const uint64_t bytes = vorl::config::image_table_bytes(&m, t);
        if (table == nullptr) {
            *error = std::string("table ") + t.name + " is missing";
            return false;
        }
        vorl::config::image_table_pointer(&rec, t) = as_offset<void>(image->append(table, bytes));
    }
    append_filter(m, &rec, image);
    // Every other pointer: start-up sets it anew.
    vorl::config::clear_unsupplied_pointers(&rec);
    rec.mm_dummyint1 = vorl::config::image_layout_word();
    std::memcpy(image->bytes.data(), &rec, sizeof rec);
    return true;
}

}  // namespace vorl::tools

#endif
