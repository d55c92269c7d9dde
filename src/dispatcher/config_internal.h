// config_internal.h - the record filling of the dispatcher configuration
// reader, open to the fuzz target and tests without the file and the
// process exits around it.
#ifndef VORL_DISPATCHER_CONFIG_INTERNAL_H
#define VORL_DISPATCHER_CONFIG_INTERNAL_H

#include "vorl/dispatcher_config.h"
#include "vorl/util/options.h"

namespace vorl::dispatcher {

// Fills default_app from the defaults and the global options of the list,
// then rebuilds config_apps and num_apps from its [SERVICE=name] groups;
// short_host replaces "?", "%s" and "%S" in logfile values.
void config_fill(option *options, const char *short_host);

}  // namespace vorl::dispatcher

#endif
