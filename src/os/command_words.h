// command_words.h - the words of a command line as the command runners
// split it: blanks separate words, and a word after the first that starts
// with a double quote runs to the next one.  The line is compressed first
// (runs of white space one blank, none at the ends).
#ifndef VORL_SRC_OS_COMMAND_WORDS_H
#define VORL_SRC_OS_COMMAND_WORDS_H

#include <string>
#include <string_view>
#include <vector>

namespace vorl::os {

std::vector<std::string> command_words(std::string_view compressed_line);

}  // namespace vorl::os

#endif
