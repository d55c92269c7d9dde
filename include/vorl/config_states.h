/*
 * config_states.h - the load state of a module that is read either from
 * text files or from a compiled image (the configuration, the
 * character-set database).
 */
#ifndef VORL_CONFIG_STATES_H
#define VORL_CONFIG_STATES_H

typedef enum config_states {
    config_unread = 0,
    config_read = 1,   /* read from text files */
    config_mapped = 2  /* the compiled image is mapped */
} config_states;

#endif
