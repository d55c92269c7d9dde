// cli_definitions_fuzz.cc - command definition text and compiled command
// images through cl_init.
//
// Input: the first byte picks the reader (modulo 2); the rest is its input.
//   0 a command definition file, compiled with small tables (option file:
//     SYNTAX_SIZE=16, TYPE_SIZE=64, DISALLOW_SIZE=32, LABEL_SIZE=16).  It
//     may include the fixed files VORL_COM:a.cld (a verb with qualifiers
//     and a disallow), VORL_COM:b.cld (a type, including a.cld) and
//     VORL_COM:c.cld (directives), or itself (VORL_COM:main.cld).  The
//     reply must be 9, or 139, 152, 170, 197, 201 or 216 with a non-empty
//     text that holds only printable characters; loaded tables must keep
//     their uses within these sizes, pass cl_check_image once written, and
//     every type header's keywords must be sorted with unique names.
//   1 a compiled command image: the image of VORL_COM:b.cld, cut to the
//     length of the first two bytes (little-endian, modulo its size + 1)
//     and then patched by the rest, taken as patches of a two-byte offset
//     (modulo the length), a length byte and that many bytes.  Mapped
//     through VORL_COMMAND_DATA, cl_init must answer 9 (and then the bytes
//     must pass cl_check_image) or 201 with nothing loaded; only an empty
//     file, which cannot be mapped, falls back to compiling (170, as no
//     definition file is named).
// Anything else aborts.
#include <stdint.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "fuzz_files.h"
#include "vorl/cli.h"
#include "vorl/util/strings.h"

namespace {

const std::string &dir() {
    static const std::string d = [] {
        const std::string &s = vorl::fuzz::scratch_dir("cli_definitions");
        vorl::fuzz::private_tailor(s, "VORL_COM=" + s + "\nVORL_TABLE=" + s + "\nVORL_COMMAND_DATA=" + s + "image\n");
        vorl::fuzz::put_file(s + "a.cld",
                             "define verb A\n qualifier X, value(type=$NUMBER)\n qualifier XY\n"
                             " parameter P1, label=F, value(list)\n disallow X and not (XY or F)\n");
        vorl::fuzz::put_file(s + "b.cld", "<VORL_COM:a.cld\ndefine type T\n keyword K1\n keyword K2, value\n");
        vorl::fuzz::put_file(s + "c.cld", "%IFDEF __LINUX__\n%DEFINE Z\n%ELSE\n%ENDIF\n");
        vorl::fuzz::put_file(s + "main.cop", "SYNTAX_SIZE=16\nTYPE_SIZE=64\nDISALLOW_SIZE=32\nLABEL_SIZE=16\n");
        return s;
    }();
    return d;
}

vstring vs(const std::string &s) {
    vstring v{};
    initstring(&v, s.data(), static_cast<int32_t>(s.size()));
    return v;
}

void check_loaded(size_t syntax, size_t type, size_t disallow) {
    const cl_master_head &h = cl_master_table->head;
    if (h.syntax_use > static_cast<int32_t>(syntax) || h.type_use > static_cast<int32_t>(type) ||
        h.disallow_use > static_cast<int32_t>(disallow))
        abort();
    for (int32_t n = 1; n <= h.type_use; ++n) {
        const cl_type_info &t = cl_master_table->type_def[n - 1];
        if (t.cl_value.cl_type != -n) continue;
        for (int32_t k = n + 1; k < n + t.cl_value.cl_count; ++k)
            if (std::strcmp(cl_master_table->type_def[k - 1].cl_name, cl_master_table->type_def[k].cl_name) >= 0)
                abort();
    }
    const std::string image = dir() + "written";
    if (cl_write_image(image.c_str()) != RP_OK) abort();
    const std::string bytes = vorl::fuzz::get_file(image);
    if (!cl_check_image(bytes.data(), bytes.size(), nullptr)) abort();
}

void definitions(const std::string &text) {
    vorl::fuzz::put_file(dir() + "main.cld", text);
    cl_environment.force_config_read = true;
    const vstring file = vs("VORL_COM:main.cld"), none{};
    const rp_replyval r = cl_init(&file, &none, &none, 0);
    if (r == RP_OK) {
        check_loaded(16, 64, 32);
    } else {
        rp_bufstruct reply{};
        cl_rrply(&reply);
        const rp_replyval v = reply.rp_val;
        if (r != RP_FOPN || reply.rp_line.length <= 0) abort();
        if (v != RP_EOF && v != RP_CONFLICT && v != RP_FOPN && v != RP_PARSE && v != RP_NO && v != RP_HOST) abort();
        for (int32_t i = 0; i < reply.rp_line.length; ++i) {
            const unsigned char c = static_cast<unsigned char>(reply.rp_line.body[i]);
            if (c < 32 || c >= 127) abort();
        }
        if (cl_master_table != nullptr) abort();
    }
    cl_end();
}

const std::string &base_image() {
    static const std::string bytes = [] {
        const std::string path = dir() + "base.img";
        cl_environment.force_config_read = true;
        const vstring file = vs("VORL_COM:b.cld"), none{};
        if (cl_init(&file, &none, &none, 0) != RP_OK) abort();
        if (cl_write_image(path.c_str()) != RP_OK) abort();
        cl_end();
        return vorl::fuzz::get_file(path);
    }();
    return bytes;
}

void image(const std::string &rest) {
    const std::string &base = base_image();
    size_t at = 0;
    auto byte = [&]() -> unsigned { return at < rest.size() ? static_cast<unsigned char>(rest[at++]) : 0u; };
    const size_t wanted = byte() | (byte() << 8);
    std::string bytes = base.substr(0, wanted % (base.size() + 1));
    while (at < rest.size() && !bytes.empty()) {
        size_t off = (byte() | (byte() << 8)) % bytes.size();
        for (unsigned n = byte(); n > 0 && at < rest.size() && off < bytes.size(); --n) bytes[off++] = rest[at++];
    }
    vorl::fuzz::put_file(dir() + "image", bytes);
    cl_environment.force_config_read = false;
    const vstring none{}, name = vs("VORL_COMMAND_DATA");
    const rp_replyval r = cl_init(&none, &none, &name, 0);
    if (r == RP_OK) {
        if (cl_environment.config_status != config_mapped) abort();
        if (!cl_check_image(bytes.data(), bytes.size(), nullptr)) abort();
    } else if (r != (bytes.empty() ? RP_FOPN : RP_NO) || cl_master_table != nullptr) {
        abort();  // an empty file cannot be mapped: the (missing) definitions are compiled
    }
    cl_end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    if (data[0] % 2 == 0) definitions(rest);
    else image(rest);
    return 0;
}
