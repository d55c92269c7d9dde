// mm_image_path.cc - start-up from the compiled configuration image.
//
// The image is the file named by VORL_CONFIG_DATA: the environment's value
// (only in a process that may trust its environment), else the tailor
// file's; an undefined name stands for itself and normally names no file.
// When the file cannot be mapped the text files are read instead, without
// a message.  Loading a mapped image (copying and relocating its record,
// the system filter chain, the personal tables) is not part of this build:
// a mapped image fails start-up with 201 and a text that says so; as after
// any failure of the image path, the character-set and log modules are
// still started, and the reply is that of the last failing step.  The
// mapping stays for the life of the process, as every image mapping does.
//
// Interface (mm_startup.h): try_image_path.  Diagnostics: "compiled
// configuration image found but this build cannot load it; start with
// force_config_read or remove VORL_CONFIG_DATA" (201).
#include "config/config_image.h"
#include "config/config_internal.h"
#include "config/mm_startup.h"
#include "vorl/os/environ.h"
#include "vorl/os/share.h"
#include "vorl/os/tailor.h"
#include "vorl/util/strings.h"

namespace vorl::config {
namespace {

constexpr const char *kImageKey = "VORL_CONFIG_DATA_KEY";

}  // namespace

rp_replyval try_image_path(mm_master_record *m, bool *mapped) {
    *mapped = false;
    vstring name, key;
    image_file_name(&name);
    initstrings(&key, kImageKey);
    void *image = nullptr;
    if (!os_attach_share_map_memory(&name, &key, &image)) return RP_OK;
    *mapped = true;

    set_global_reply(RP_NO,
                     "compiled configuration image found but this build cannot load it; "
                     "start with force_config_read or remove VORL_CONFIG_DATA");
    rp_replyval result = RP_NO;
    if (const rp_replyval r = start_charset_and_log(m); r != RP_OK) result = r;
    return result;
}

}  // namespace vorl::config
