// conversion_file_fuzz.cc - the system and personal conversion files as
// start-up reads them: item syntax, continuation, numbered lists, the
// table and both pools.
//
// Arbitrary bytes become the conversion file (or, when the first byte's
// bit 0x40 is set, the personal one) of a scratch installation, read into
// a fresh record whose table holds one entry and whose pools hold 8 bytes,
// so that everything grows on the way.  Then every entry is walked: each
// text field must be -1, 0 or an index of the right pool whose text lies
// inside the bytes in use, and each list must walk from text to text
// inside them; the switches keep their ranges.  Nothing may crash,
// overrun, leak or loop, and a false result must leave a reply.
//
// Every '&' becomes '+' and an include line survives only when it names
// "inc" (a small include file of entries) or "self" (the file itself, so
// that the nesting limit is reached).
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_config_text.h"
#include "fuzz_installation.h"
#include "vorl/config/conversion.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/config/readers.h"
#include "vorl/os/environment.h"
#include "vorl/util/strings.h"

namespace {

constexpr int32_t kPersonalBase = 10000000;
std::string scratch_dir;

template <class T>
T *alloc(int32_t n) {
    return static_cast<T *>(calloc(static_cast<size_t>(n), sizeof(T)));
}

mm_master_record *small_record() {
    auto *m = alloc<mm_master_record>(1);
    if (m == nullptr) return nullptr;
    m->conversion_size = m->personal_conversion_size = 1;
    m->conversion = alloc<mm_conversion_type>(1);
    m->personal_conversion = alloc<mm_conversion_type>(1);
    m->string_pool_size = m->personal_string_pool_size = 8;
    m->string_pool = alloc<unsigned char>(8);
    m->personal_string_pool = alloc<unsigned char>(8);
    for (char c : {'!', '#'}) m->comment_chars.bits[c / 32] |= 1u << (c % 32);
    m->comment_chars.count = 8;
    return m;
}

void release(mm_master_record *m) {
    for (void *p : {(void *)m->conversion, (void *)m->personal_conversion, (void *)m->string_pool,
                    (void *)m->personal_string_pool})
        free(p);
    free(m);
}

// The length of the text at index, which must lie in the pool's bytes.
int32_t text_length(const mm_master_record *m, bool personal, int32_t index) {
    const int32_t at = personal ? index - kPersonalBase : index;
    const int32_t use = personal ? m->personal_string_pool_use : m->string_pool_use;
    const unsigned char *pool = personal ? m->personal_string_pool : m->string_pool;
    if (at < 1 || at > use) abort();
    const int32_t n = pool[at - 1];
    if (at + n > use) abort();
    return n;
}

void check_entry(const mm_master_record *m, bool personal, const mm_conversion_type &e) {
    const auto *words = reinterpret_cast<const int32_t *>(&e);
    for (int i = 0; i < 32; i += 2) {  // the sixteen lists
        if (i == 24 || i == 26) continue;  // reserved
        int32_t index = words[i];
        const int32_t count = words[i + 1];
        if (count < 0) abort();
        for (int32_t k = 0; k < count; ++k) index += text_length(m, personal, index) + 1;
    }
    const int32_t *texts[] = {&e.in_type,         &e.in_subtype,       &e.in_channel,     &e.out_type,
                              &e.out_subtype,     &e.out_channel,      &e.out_separator,  &e.out_a1_type,
                              &e.out_a1_format,   &e.out_a1_function,  &e.out_disposition, &e.out_description,
                              &e.command,         &e.call,             &e.in_a1_function, &e.fdl_string,
                              &e.in_subject,      &e.in_description,   &e.in_disposition, &e.in_a1_type,
                              &e.in_a1_format,    &e.service,          &e.service_call,   &e.service_command,
                              &e.attachment_number, &e.in_language,    &e.out_language,   &e.part_number,
                              &e.tag};
    for (const int32_t *t : texts) {
        if (*t < -1) abort();
        if (*t > 0 && text_length(m, personal, *t) == 0) abort();  // a stored value is not empty
    }
    if (e.out_mode < -1 || e.out_mode > 13 || e.out_encoding < -1 || e.out_encoding > 21) abort();
    if (e.out_separator == -1 && e.out_mode != -1) abort();  // a mode always leaves its separator
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    scratch_dir = vorl::fuzz::make_table_dir(
        "/tmp/conversion_file_fuzz.XXXXXX",
        "VORL_TABLE=%D\nVORL_CONVERSION_FILE=%Dconversions\nVORL_PERSONAL_CONVERSION_FILE=%Dconversions\n");
    const std::string inc = "in-type=text; in-parameter-name-0=a;\nin-parameter-value-0=\"x\n";
    vorl::fuzz::write_file(scratch_dir + "inc", inc.data(), inc.size());
    unsetenv("VORL_PERSONAL_CONVERSION_FILE");
    unsetenv("VORL_CONVERSION_FILE");
    os_environment.malloc_check |= OS_MALLOC_BYPASS_CACHES;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vorl::fuzz::write_reader_input(scratch_dir, "conversions", data, size);

    mm_master_record *m = small_record();
    if (m == nullptr) return 0;
    mm_master_table = m;
    mm_environment = {};
    mm_global_reply = {};
    os_environment.jacket_access = FALSE;
    mm_environment.force_config_read = size > 0 && (data[0] & 0x80) != 0;  // the files-read list too
    const bool personal = size > 0 && (data[0] & 0x40) != 0;
    mm_conversion_type **table = personal ? &m->personal_conversion : &m->conversion;
    int32_t *table_size = personal ? &m->personal_conversion_size : &m->conversion_size;
    int32_t *use = personal ? &m->personal_conversion_use : &m->conversion_use;
    if (!mm_read_conversion_file(personal ? TRUE : FALSE, table, table_size, use) &&
        mm_global_reply.rp_val != 170 && mm_global_reply.rp_val != 201)
        abort();
    if (*use < 0 || *use > *table_size || *use > MM_MAX_CONVERSIONS) abort();
    for (int32_t i = 0; i < *use; ++i) check_entry(m, personal, (*table)[i]);
    if (personal && (m->string_pool_use != 0 || mm_file_member_list != nullptr)) abort();

    dispose_vstringl_list(&mm_file_member_list);
    release(m);
    mm_master_table = nullptr;
    return 0;
}
