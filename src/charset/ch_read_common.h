// ch_read_common.h - the reading rules shared by the character-set table
// files: opening by logical name, lines of at most 251 characters, "!"
// comment lines, blank compression, words, and the failure position
// " -- line #N of TYPE file".
//
// A reader opens its file into a ch_table_file, asks ch_table_line for each
// line until it returns ch_line_end, and on a content error returns
// ch_table_fail(...), which sets reply 201 with the text and the position,
// closes the file and gives false.  The file also closes when the
// ch_table_file goes out of scope.
#ifndef VORL_CHARSET_CH_READ_COMMON_H
#define VORL_CHARSET_CH_READ_COMMON_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "charset/ch_internal.h"

namespace vorl::charset {

// Longest line kept; the rest of a longer physical line is dropped, so the
// next line always starts at a real line start.
constexpr size_t kTableLineLength = 251;

enum ch_line_kind { ch_line_end = 0, ch_line_text = 1, ch_line_comment = 2 };

class ch_table_file {
  public:
    // type_name names the file in failure positions ("country code").
    explicit ch_table_file(std::string_view type_name) : type_name_(type_name) {}
    ~ch_table_file() { close(); }
    ch_table_file(const ch_table_file &) = delete;
    ch_table_file &operator=(const ch_table_file &) = delete;

    // Opens the logical name for reading: 1 opened; 0 the file does not
    // exist; -1 it exists but cannot be opened.  Unless 1 (or 0 with
    // missing_ok) the reply becomes 170 with open_failure and the two
    // operating-system values of the open.
    int32_t open(const char *logical_name, std::string_view open_failure, bool missing_ok = false);
    // The next line: ch_line_end at end of file, ch_line_comment for a line
    // opening with "!", else ch_line_text with *line compressed (outer
    // blanks and tabs removed, inner runs made one blank; may be empty).
    ch_line_kind next(std::string *line);
    // Number of the line last read (1 for the first).
    int32_t line_number() const { return line_; }
    // Reply 201 with text and the position; closes the file; false.
    bool fail(std::string_view text);
    // Appends the position to the reply already set (a pool overflow), and
    // closes the file; false.
    bool fail_current();
    void close();

  private:
    FILE *stream_ = nullptr;
    int32_t line_ = 0;
    std::string_view type_name_;
};

// s without outer blanks and tabs, each inner run made one blank.
std::string ch_compress(std::string_view s);
// Word n (1-based) of a compressed line; empty when there are fewer.
std::string_view ch_word(std::string_view line, int n);
// The words from word n to the end of a compressed line; empty when none.
std::string_view ch_rest(std::string_view line, int n);
// A vstring holding s (cut at 252).
vstring ch_vs(std::string_view s);
// Reads a whole word as a decimal integer (signs and the radix form
// allowed); false when it is not one or overflows.
bool ch_word_int(std::string_view word, int32_t *value);

}  // namespace vorl::charset

#endif
