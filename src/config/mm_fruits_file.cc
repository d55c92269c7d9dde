// mm_fruits_file.cc - the fruits list: the words of the "Fruit-of-the-day:"
// header, read into the master record's fruits table.
//
// The list (logical name VORL_FRUITS_LIST) holds one word or phrase a line,
// in ascending order compared without regard to case; the table keeps the
// file's order, so that a lookup can bisect it.  The file is configuration
// text read through the include-file reader: a carriage return at the end
// and trailing blanks dropped, empty lines and comment lines skipped,
// tailor references expanded, include lines ("<file", "@file") followed in
// configuration mode up to five files deep.  An include that does not open,
// or would be a sixth open file, is skipped without a word.  Each line is
// compressed (blanks and tabs around it dropped, inner runs made one blank)
// and stored in the string pool as one word; a line that compresses to
// nothing adds none.
//
// The table grows to at most 20000 entries, one of which always stays
// free, so the list holds at most 19,999 words.  When the table or the pool
// cannot take a word, reading stops and the words stored so far stay.
// Every file opened goes on the files-read list with its modification
// time; a list that does not open goes there with time 0 and stays empty.
//
// Interface (vorl/config/readers.h): mm_read_fruits_file.  Diagnostics:
// none; it cannot fail.
#include <cstdint>

#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/config/readers.h"
#include "vorl/os/files.h"
#include "vorl/util/config_text.h"
#include "vorl/util/scan.h"
#include "vorl/util/strings.h"

namespace vorl::config {
namespace {

constexpr const char *kFruitsFile = "VORL_FRUITS_LIST";
constexpr int32_t kFruitsMaximum = 20000;

// Opens the list as the top file of fs; false when it does not open.
bool open_fruits_file(indirect_file_stack *fs) {
    initstrings(&fs->names[0], kFruitsFile);
    vstring open_name = fs->names[0];  // the opener may translate its argument in place
    int32_t e1 = 0, e2 = 0;
    const int32_t opened = os_open_file(&fs->files[0], &open_name, readconfig, 0, &e1, &e2);
    if (opened != 1 || fs->files[0] == nullptr) {
        fs->files[0] = nullptr;
        mm_add_file_member(&fs->names[0], 0);
        return false;
    }
    mm_add_file_member(&fs->names[0], e1);
    fs->first_ptr = nullptr;
    fs->index = 1;
    fs->line_count[0] = 0;
    fs->report = FALSE;
    fs->report_names = TRUE;
    fs->trim = FILE_STACK_TRIM_TRAILING | FILE_STACK_TRIM_EMPTY;
    fs->maxind = INDIRECT_FILE_STACK_DEPTH;
    fs->flags = FILE_STACK_READCONFIG;
    return true;
}

// Stores the line as the newest word; false when the table or the pool is
// full (the word is not counted).
bool store_word(mm_master_record *m, const vstring &line) {
    vstring word;
    compress_blanks(&line, &word);
    if (word.length <= 0) return true;
    ++m->fruits_use;
    void *array = m->fruits;
    if (!mm_check_array_size(m->fruits_use, kFruitsMaximum, 1, sizeof(int32_t), &m->fruits_size, &array)) {
        --m->fruits_use;
        return false;
    }
    m->fruits = static_cast<int32_t *>(array);
    const int32_t index = mm_put_pool_string(&word, FALSE, FALSE);
    if (index < 0) {
        --m->fruits_use;
        return false;
    }
    m->fruits[m->fruits_use - 1] = index;
    return true;
}

}  // namespace
}  // namespace vorl::config

using namespace vorl::config;

void mm_read_fruits_file(void) {
    mm_master_record *m = mm_master_table;
    if (m == nullptr) return;
    m->fruits_use = 0;
    indirect_file_stack fs{};
    if (!open_fruits_file(&fs)) return;
    vstring line;
    for (;;) {
        int32_t e1 = 0, e2 = 0;
        const int32_t got = read_file_stack(&fs, &m->comment_chars, &line, &e1, &e2);
        if (got == 1) {
            if (!store_word(m, line)) break;
        } else if (got == 2) {
            mm_add_file_member(&fs.names[fs.index - 1], e1);
        } else {
            break;  // the end of the list (a failed include is skipped by the reader)
        }
    }
    close_file_stack(&fs);
}
