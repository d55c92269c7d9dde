// mm_image_path.cc - start-up from the compiled configuration image.
//
// The image is the file named by VORL_CONFIG_DATA: the environment's value
// (only in a process that may trust its environment), else the tailor
// file's; an undefined name stands for itself and normally names no file.
// When the file cannot be mapped (missing, empty, unreadable) the text
// files are read instead, without a message.  The mapping gives no length,
// so the file is examined before and after it is mapped; a file that
// changed in between is refused.  A mapped image is checked whole and then
// relocated (mm_image_load.cc); the URL chain is cut after max_urls, the
// header option arrays and the personal tables are made, and the security
// file (in a channel program) and the personal conversion file are read.
// The character-set and log modules are started after every outcome, and
// the reply is that of the last failing step.
//
// A refused or failed image leaves nothing behind: the record points at
// nothing of it, the filter's heap copies are freed, the file is unmapped
// and the state is unread again, so the next call maps it afresh.  A
// loaded image stays mapped for the life of the process.
//
// Interface (mm_startup.h): try_image_path.  Diagnostics: check_image's
// texts (201); "compiled configuration image damaged: the file changed
// while it was mapped" (201); the readers' texts (170).
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "config/config_image.h"
#include "config/config_internal.h"
#include "config/mm_startup.h"
#include "os/cut_name.h"
#include "vorl/config/readers.h"
#include "vorl/os/environment.h"
#include "vorl/os/share.h"
#include "vorl/util/strings.h"

namespace vorl::config {
namespace {

constexpr const char *kImageKey = "VORL_CONFIG_DATA_KEY";

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

void set_state(config_states state) {
    mm_config_read = state;
    mm_environment.config_status = state;
}

// Steps 5 to 9 of a loaded image: 9, or the failure with its reply set.
rp_replyval complete_image(mm_master_record *m) {
    cut_url_contexts(m->max_urls);
    if (!make_header_option_arrays(m) || !allocate_personal_tables(m)) {
        set_global_reply(RP_NO, "no memory for the configuration tables");
        return RP_NO;
    }
    if (!mm_read_security_file(os_environment.jacket_access)) return RP_FOPN;
    if (!mm_read_conversion_file(TRUE, &m->personal_conversion, &m->personal_conversion_size,
                                 &m->personal_conversion_use))
        return RP_FOPN;
    return RP_OK;
}

}  // namespace

rp_replyval try_image_path(mm_master_record *m, bool *mapped) {
    *mapped = false;
    vstring name, key;
    image_file_name(&name);
    initstrings(&key, kImageKey);
    const std::string path = vorl::os::cut_name(&name, vorl::os::kNameCut252);
    struct stat before;
    if (path.empty() || stat(path.c_str(), &before) != 0) return RP_OK;
    void *image = nullptr;
    if (!os_attach_share_map_memory(&name, &key, &image)) return RP_OK;
    *mapped = true;
    set_state(config_mapped);

    struct stat after;
    const bool changed = stat(path.c_str(), &after) != 0 || !same_file(before, after);
    // A file that changed may have been mapped at either length: the
    // shorter one is surely ours.
    const uint64_t length = static_cast<uint64_t>(changed ? std::min(before.st_size, after.st_size)
                                                          : before.st_size);
    std::string why;
    rp_replyval result = RP_OK;
    if (changed) {
        why = "compiled configuration image damaged: the file changed while it was mapped";
        result = RP_NO;
    } else {
        result = check_image(static_cast<const char *>(image), length, &why);
        if (result == RP_OK) result = load_image(static_cast<const char *>(image), m, &why);
    }
    if (result != RP_OK)
        set_global_reply(result, why);
    else
        result = complete_image(m);

    if (const rp_replyval r = start_charset_and_log(m); r != RP_OK) result = r;
    if (result == RP_OK) return RP_OK;

    forget_image(m);
    int32_t err = 0;
    (void)os_unmap(image, static_cast<size_t>(length), &err);
    set_state(config_unread);
    return result;
}

}  // namespace vorl::config
