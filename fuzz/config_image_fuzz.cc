// config_image_fuzz.cc - start-up from mutated compiled configuration
// images.
//
// At its start the target lays out a small installation in its scratch
// directory (rewrite rules, three channels, an alias, a mapping, a
// conversion entry and a system filter of two code blocks), reads it as
// the configuration compiler does (force_config_read, store_sieve) and
// lays it out as an image with the compiler's own code (cnbuild_image.h).
// Each input is a list of edits of that image, which is then written as
// the installation's image and loaded through mm_init:
//
//   byte 0          bit 0: cut the image to (bytes 1 to 4, little-endian)
//                   modulo its length + 1 after the edits
//   then edits      a kind byte, a 24-bit little-endian position, a length
//                   byte (low four bits: 0 to 15) and that many bytes; the
//                   kind's low two bits place the bytes: 0 inside the
//                   record, 1 inside the filter's code blocks, 2 anywhere;
//                   3 adds the bytes (a signed little-endian number) to
//                   one of the record's 26 offsets (the 24 tables, the
//                   filter's first block and its store) chosen by the
//                   position.
//
// Start-up must succeed, or fail with 201 and a text that begins with
// "compiled configuration"; after a failure no mapping of the image is
// left and the state is unread.  After a success the filter chain ends
// within the number of blocks the file can hold, every slice of its code
// reads inside the mapping, and the image is dropped again for the next
// input (the library keeps a loaded image for the life of the process).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <dirent.h>

#include "../tools/cnbuild_image.h"
#include "config/config_internal.h"
#include "config/mm_startup.h"
#include "fuzz_files.h"
#include "fuzz_installation.h"
#include "vorl/config/master.h"
#include "vorl/os/share.h"

namespace {

constexpr const char kConfig[] =
    "local.test          $U@local.test\n"
    "a.test              $U@a.test$Mtcp_local\n"
    ".                   $U%$H@tcp-daemon.test\n"
    "\n"
    "l\n"
    "local.test\n"
    "\n"
    "tcp_local smtp mx\n"
    "tcp-daemon.test\n"
    "\n"
    "tcp_out smtp\n"
    "tcp-out.test\n";

constexpr const char kOptions[] =
    "HOST_HASH_SIZE=4\nALIAS_HASH_SIZE=4\nDOMAIN_HASH_SIZE=4\nCHANNEL_TABLE_SIZE=4\nALIAS_MEMBER_SIZE=4\n"
    "MAP_NAMES_SIZE=2\nCONVERSION_SIZE=2\nPERSONAL_CONVERSION_SIZE=2\nCIRCUITCHECK_PATHS_SIZE=2\n"
    "FRUITS_SIZE=4\nSTRING_POOL_SIZE=100\nPERSONAL_STRING_POOL_SIZE=100\nWILD_POOL_SIZE=16\n"
    "PERSONAL_WILD_POOL_SIZE=4\nFILE_MEMBER_SIZE=2\nMAX_URLS=8\n";

constexpr const char kMappings[] = "PORT_ACCESS\n  *|*|*|*|*  $Y\n";
constexpr const char kAliases[] = "postmaster: root@local.test\n";
constexpr const char kConversions[] = "in-type=text; in-subtype=html; out-type=text; relabel=1\n";

std::string dir;   // the scratch directory, with its slash
std::string image; // its image file
std::vector<char> original;

// A filter long enough for two code blocks.
std::string filter_text() {
    std::string f;
    for (int k = 0; k < 14; ++k)
        f += "if header :contains \"x-rule-" + std::to_string(k) + "\" [\"a\", \"b\", \"c\"] { hold; }\n";
    return f;
}

void copy_charset_tables() {
    const std::string from = vorl::fuzz::charset_tables_dir();
    DIR *d = opendir(from.c_str());
    if (d == nullptr) abort();
    while (const dirent *e = readdir(d))
        if (e->d_name[0] != '.') vorl::fuzz::put_file(dir + e->d_name, vorl::fuzz::get_file(from + e->d_name));
    closedir(d);
}

void fail(const char *what) {
    fprintf(stderr, "config_image_fuzz: %s: %.*s\n", what, mm_global_reply.rp_line.length,
            mm_global_reply.rp_line.body);
    abort();
}

void set_up() {
    dir = vorl::fuzz::scratch_dir("config_image_fuzz");
    image = dir + "vorl.img";
    copy_charset_tables();
    vorl::fuzz::private_tailor(
        dir, "VORL_TABLE=" + dir + "\nVORL_QUEUE=" + dir + "\nVORL_LOG=" + dir + "\nVORL_LOCKS=" + dir +
                 "\nVORL_TMP=" + dir + "\nVORL_CONFIG_FILE=" + dir + "vorl.cnf\nVORL_MAPPING_FILE=" + dir +
                 "mappings\nVORL_OPTION_FILE=" + dir + "option.dat\nVORL_CONFIG_DATA=" + image +
                 "\nVORL_CHARSET_DATA=" + dir + "none-charset.img\nVORL_ALIAS_FILE=" + dir +
                 "aliases\nVORL_CONVERSION_FILE=" + dir + "conversions\nVORL_NAME_CONTENT_FILE=" + dir +
                 "namecontent.txt\nVORL_CHARSET_OPTION_FILE=" + dir + "charset_option.dat\n");
    unsetenv("VORL_CONFIG_DATA");
    unsetenv("VORL_CHARSET_DATA");
    unsetenv("VORL_CHARSET_OPTION_FILE");
    vorl::fuzz::put_file(dir + "vorl.cnf", kConfig);
    vorl::fuzz::put_file(dir + "option.dat", kOptions);
    vorl::fuzz::put_file(dir + "mappings", kMappings);
    vorl::fuzz::put_file(dir + "aliases", kAliases);
    vorl::fuzz::put_file(dir + "conversions", kConversions);
    vorl::fuzz::put_file(dir + "vorl.filter", filter_text());
    mm_environment.force_config_read = TRUE;
    mm_environment.store_sieve = TRUE;
    if (mm_init() != RP_OK) fail("the installation does not start");
    vorl::tools::Image built;
    std::string error;
    if (!vorl::tools::build_image(*mm_master_table, &built, &error)) {
        fprintf(stderr, "config_image_fuzz: %s\n", error.c_str());
        abort();
    }
    if (mm_master_table->sieve_exp == nullptr || mm_master_table->sieve_exp->link == nullptr)
        fail("the system filter is not two blocks long");
    original = std::move(built.bytes);
    mm_end(TRUE);
}

uint64_t get_offset(const std::vector<char> &b, size_t at) {
    uint64_t v = 0;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

// The record's offset fields: the 24 tables, sieve_exp, sieve_str.
size_t offset_field(uint32_t k) {
    k %= vorl::config::kImageTableCount + 2;
    if (k < uint32_t(vorl::config::kImageTableCount)) return vorl::config::kImageTables[k].pointer_offset;
    return k == uint32_t(vorl::config::kImageTableCount) ? offsetof(mm_master_record, sieve_exp)
                                                        : offsetof(mm_master_record, sieve_str);
}

std::vector<char> mutate(const uint8_t *data, size_t size) {
    std::vector<char> b = original;
    if (size == 0) return b;
    const bool cut = data[0] & 1;
    uint32_t cut_at = 0;
    size_t i = 1;
    if (cut && size >= 5) {
        std::memcpy(&cut_at, data + 1, 4);
        i = 5;
    }
    const uint64_t first_block = get_offset(original, offsetof(mm_master_record, sieve_exp));
    while (i + 5 <= size) {
        const uint8_t kind = data[i];
        const uint32_t pos = data[i + 1] | (uint32_t(data[i + 2]) << 8) | (uint32_t(data[i + 3]) << 16);
        size_t n = data[i + 4] & 15;
        i += 5;
        if (n > size - i) n = size - i;
        const uint8_t *bytes = data + i;
        i += n;
        if ((kind & 3) == 3) {
            int64_t delta = 0;
            std::memcpy(&delta, bytes, n > 8 ? 8 : n);
            if (n > 0 && n < 8 && (bytes[n - 1] & 0x80)) delta |= int64_t(-1) << (8 * n);  // sign
            const size_t f = offset_field(pos);
            const uint64_t v = get_offset(b, f) + uint64_t(delta);
            std::memcpy(b.data() + f, &v, sizeof v);
            continue;
        }
        size_t at = 0, span = b.size();
        if ((kind & 3) == 0) span = sizeof(mm_master_record);
        if ((kind & 3) == 1) at = first_block, span = 2 * sizeof(sy_expression);
        const size_t where = at + pos % span;
        for (size_t k = 0; k < n && where + k < b.size(); ++k) b[where + k] = static_cast<char>(bytes[k]);
    }
    if (cut) b.resize(cut_at % (b.size() + 1));
    return b;
}

int mappings_of_image() {
    std::ifstream maps("/proc/self/maps");
    int n = 0;
    for (std::string line; std::getline(maps, line);)
        if (line.size() >= image.size() && line.compare(line.size() - image.size(), image.size(), image) == 0) ++n;
    return n;
}

// A loaded image: its code stays inside the mapping; then it is dropped.
void check_and_drop(const std::vector<char> &b) {
    mm_master_record *m = mm_master_table;
    const char *base = reinterpret_cast<const char *>(m->string_pool) -
                       get_offset(b, offsetof(mm_master_record, string_pool));
    const char *end = base + b.size();
    size_t blocks = 0;
    for (const sy_expression *e = m->sieve_exp; e != nullptr; e = e->link) {
        if (++blocks > b.size() / sizeof(sy_expression)) abort();
        for (int32_t k = 0; k < e->length; ++k) {
            const sy_element &el = e->body[k];
            if (el.token != sy_stringop || el.sval.length <= 0) continue;
            const std::string_view t = vorl::sieve::sy_slice_text(el.sval, static_cast<const char *>(m->sieve_base));
            if (t.data() < base || t.data() + t.size() > end) abort();
        }
    }
    vorl::config::forget_image(m);
    int32_t err = 0;
    if (os_unmap(const_cast<char *>(base), b.size(), &err) != 0) abort();
    vorl::config::mm_config_read = config_unread;
    mm_environment.config_status = config_unread;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = (set_up(), true);
    (void)ready;
    const std::vector<char> b = mutate(data, size);
    if (!vorl::fuzz::put_file(image, std::string(b.data(), b.size()))) abort();
    mm_environment = mm_environment_record{};
    const rp_replyval r = mm_init();
    const std::string text(mm_global_reply.rp_line.body, size_t(mm_global_reply.rp_line.length));
    if (r == RP_OK) {
        if (vorl::config::mm_config_read == config_read) {  // an empty image: the text files
            if (!b.empty()) abort();
            mm_end(TRUE);
            return 0;
        }
        if (vorl::config::mm_config_read != config_mapped) abort();
        check_and_drop(b);
        return 0;
    }
    // An image may require the shared counters (LOG_STATISTICS=2) where
    // they cannot be attached: start-up then refuses, as it must.
    const bool refused = text.rfind("compiled configuration", 0) == 0 ||
                         text.rfind("error initializing log_ facility", 0) == 0;
    if (r != RP_NO || !refused) {
        fprintf(stderr, "config_image_fuzz: unexpected reply %d %s\n", int(r), text.c_str());
        abort();
    }
    if (vorl::config::mm_config_read != config_unread || mappings_of_image() != 0) abort();
    return 0;
}
