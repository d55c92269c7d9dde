/*
 * directory.h - starting the directory module.
 *
 * dir_init creates the default directory context and the directory
 * options mutex, once; it returns a boolean and, on failure, a text in
 * error_text.  Start-up looks at neither.
 */
#ifndef VORL_DIRECTORY_DIRECTORY_H
#define VORL_DIRECTORY_DIRECTORY_H

#include "vorl/base.h"
#include "vorl/util/types.h"

VORL_BEGIN_DECLS

VORL_API boolean dir_init(vstring *error_text);

VORL_END_DECLS

#endif
