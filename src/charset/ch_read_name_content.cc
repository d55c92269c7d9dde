// ch_read_name_content.cc - the file-name content rules, read from the
// file named by VORL_NAME_CONTENT_FILE through the include-file stack
// (five levels, "!" comments).
//
// Interface (ch_internal.h): ch_read_name_content fills name_content with
// one rule a line: "PATTERN [MODE[/SEPARATOR] [TYPE/SUBTYPE|* [ENCODING|*]]]".
// Reading ends, successfully, at the end of the top file or at an include
// file that cannot be opened.
//
// Diagnostics: 170 "cannot open name content file"; 201 "name content
// array size exceeded", "invalid encoding in name content entry: WORD" and
// "name content word too long: WORD" (a word that cannot be stored as a
// string), each followed by " -- line #N in file NAME" of the current file.
#include <string>

#include "charset/ch_read_common.h"
#include "vorl/os/files.h"
#include "vorl/util/config_text.h"
#include "vorl/util/mime_values.h"
#include "vorl/util/strings.h"

namespace vorl::charset {
namespace {

constexpr const char *kNameContentFile = "VORL_NAME_CONTENT_FILE";

// Appends " -- line #N in file NAME" of the current file to the reply,
// closes the files; false.
bool fail_current(indirect_file_stack &fs) {
    const int32_t depth = fs.index >= 1 && fs.index <= INDIRECT_FILE_STACK_DEPTH ? fs.index : 1;
    const vstring &name = fs.names[depth - 1];
    const std::string tail = " -- line #" + std::to_string(fs.line_count[depth - 1]) + " in file " +
                             std::string(name.body, static_cast<size_t>(name.length));
    ch_global_reply.rp_val = RP_NO;
    catnchar(&ch_global_reply.rp_line, tail.data(), static_cast<int32_t>(tail.size()));
    close_file_stack(&fs);
    return false;
}

bool fail_at(indirect_file_stack &fs, std::string_view text) {
    set_reply(RP_NO, text);
    return fail_current(fs);
}

// The string index of a word, 0 for an empty word; -1 when it cannot be
// stored (reply set).
int32_t store_word(std::string_view word) { return word.empty() ? 0 : ch_new_vstring(word); }

bool read_rule(ch_master_record *m, indirect_file_stack &fs, std::string_view line) {
    if (m->name_content_use >= m->name_content_size) return fail_at(fs, "name content array size exceeded");
    for (int n = 1; n <= 4; ++n) {
        // Words are stored as counted strings and read as vstrings.
        const std::string_view word = ch_word(line, n);
        if (word.size() > VSTRING_CAPACITY) return fail_at(fs, "name content word too long: " + std::string(word.substr(0, 64)));
    }
    ch_name_content rule{};
    if ((rule.name = store_word(ch_word(line, 1))) < 0) return fail_current(fs);
    vstring mode_word = ch_vs(ch_word(line, 2)), separator{};
    separator.length = 0;
    content_modes mode = content_mode_unknown;
    if (mode_word.length > 0) mode = get_content_mode(&mode_word, &separator);
    rule.mode = mode < 0 ? int32_t{content_mode_record} : int32_t{mode};
    if (mode >= 0 && separator.length > 0 &&
        (rule.separator = ch_new_vstring({separator.body, static_cast<size_t>(separator.length)})) < 0)
        return fail_current(fs);
    const std::string_view type = ch_word(line, 3);
    if (!type.empty() && type != "*" && (rule.ctype = ch_new_vstring(type)) < 0) return fail_current(fs);
    const std::string_view encoding = ch_word(line, 4);
    if (!encoding.empty() && encoding != "*") {
        bigvstring word;
        biginitstring(&word, encoding.data(), static_cast<int32_t>(encoding.size()));
        const content_encodings value = get_content_encoding(&word);
        if (value < 0) return fail_at(fs, "invalid encoding in name content entry: " + std::string(encoding));
        rule.encoding = value;
    }
    m->name_content[m->name_content_use++] = rule;
    return true;
}

}  // namespace

bool ch_read_name_content(ch_master_record *m) {
    m->name_content_use = 0;
    indirect_file_stack fs{};
    vstring name = ch_vs(kNameContentFile);
    int32_t e1 = 0, e2 = 0;
    if (os_open_file(&fs.files[0], &name, read_only, 0, &e1, &e2) != 1 || fs.files[0] == nullptr) {
        set_reply(RP_FOPN, "cannot open name content file", e1, e2);
        return false;
    }
    fs.index = 1;
    fs.names[0] = ch_vs(kNameContentFile);
    fs.report = TRUE;
    fs.trim = FILE_STACK_TRIM_TRAILING | FILE_STACK_TRIM_EMPTY;
    fs.maxind = INDIRECT_FILE_STACK_DEPTH;
    ::charset comments{};  // "!" alone
    comments.count = 2;
    comments.bits['!' / 32] = 1u << ('!' % 32);
    bigvstring line;
    while (bigread_file_stack(&fs, &comments, &line, nullptr, nullptr) == 1) {
        const std::string text = ch_compress({line.body, static_cast<size_t>(line.length)});
        if (!text.empty() && !read_rule(m, fs, text)) return false;
    }
    close_file_stack(&fs);
    return true;
}

}  // namespace vorl::charset
