// sasl_client_mechs.cc - the client mechanisms that need no parser of
// their own: EXTERNAL, CRAM-MD5, LOGIN and PLAIN, and the prompt handling
// every client mechanism shares.
//
// Interface (sasl_client_mechs.h): external_client_init, cram_client_init,
// login_client_init, plain_client_init and the client_* helpers.
//
// Each mechanism asks for the names and the password it lacks as prompts
// (SASL_INTERACT) and reads the answers from its own prompt array; the
// password may also arrive in the client parameters' secret.  Buffers that
// held a password or a response are overwritten with zeros at disposal.
//
// Diagnostics: SASL_BADPROT for server data a mechanism does not expect,
// SASL_BADPARAM for names or passwords too long for its buffers.
#include <cstring>

#include "sasl/sasl_client_mechs.h"

namespace {

constexpr unsigned kNameMax = 255;      // a name in a PLAIN message
constexpr unsigned kPlainPassMax = 256; // a password in a PLAIN message
constexpr unsigned kMsgRoom = 768;

const char *prompt_text(uint32_t id) {
    switch (id) {
        case SASL_CB_USER: return "Please enter your authorization name";
        case SASL_CB_AUTHNAME: return "Please enter your authentication name";
        case SASL_CB_PASS: return "Please enter your password";
        default: return "";
    }
}

// ---- PLAIN -----------------------------------------------------------------------------------

struct plain_context {
    char msg[kMsgRoom];
    unsigned msglen;
    sasl_interact_t prompts[4];
};

int plain_step(void *conn_context, sasl_client_params_t *cparams, const char *, unsigned serverinlen,
               sasl_interact_t **prompt_need, const char **clientout, unsigned *clientoutlen,
               sasl_out_params_t *oparams) {
    auto *st = static_cast<plain_context *>(conn_context);
    if (serverinlen) return SASL_BADPROT;
    client_answer user{}, authname{};
    const sasl_secret_t *pass = client_password(cparams, st->prompts);
    if (!pass || !client_prompt_answer(st->prompts, SASL_CB_USER, &user))
        return client_ask(st->prompts, {SASL_CB_USER, SASL_CB_PASS, SASL_CB_AUTHNAME}, prompt_need);
    const bool has_authname = client_prompt_answer(st->prompts, SASL_CB_AUTHNAME, &authname);
    if (user.len > kNameMax || (has_authname && authname.len > kNameMax) || pass->len > kPlainPassMax)
        return SASL_BADPARAM;
    unsigned n = 0;
    auto put = [&](const char *p, unsigned len) {
        if (len) std::memcpy(st->msg + n, p, len);
        n += len;
    };
    const bool separate =
        has_authname && !(authname.len == user.len && std::memcmp(authname.text, user.text, user.len) == 0);
    if (separate) {
        put(user.text, user.len);
        put("", 1);
        put(authname.text, authname.len);
    } else {
        put("", 1);
        put(user.text, user.len);
    }
    put("", 1);
    put(reinterpret_cast<const char *>(pass->data), pass->len);
    st->msglen = n;
    oparams->doneflag = 1;
    *clientout = st->msg;
    *clientoutlen = n;
    return SASL_OK;
}

// ---- LOGIN -----------------------------------------------------------------------------------

struct login_context {
    char passbuf[256];
    int state;
    unsigned passlen;
    sasl_interact_t prompts[3];
};

int login_step(void *conn_context, sasl_client_params_t *cparams, const char *, unsigned serverinlen,
               sasl_interact_t **prompt_need, const char **clientout, unsigned *clientoutlen,
               sasl_out_params_t *oparams) {
    auto *st = static_cast<login_context *>(conn_context);
    if (st->state >= 2) return SASL_BADPROT;
    if (st->state == 0 && serverinlen == 0) return SASL_OK;
    client_answer user{};
    const sasl_secret_t *pass = client_password(cparams, st->prompts);
    const bool has_user = client_prompt_answer(st->prompts, SASL_CB_USER, &user);
    if (!has_user || (st->state == 1 && !pass))
        return client_ask(st->prompts, {SASL_CB_USER, SASL_CB_PASS}, prompt_need);
    if (st->state == 0) {
        *clientout = user.text;
        *clientoutlen = user.len;
        st->state = 1;
        return SASL_OK;
    }
    if (pass->len >= sizeof st->passbuf) return SASL_BADPARAM;
    if (pass->len) std::memcpy(st->passbuf, pass->data, pass->len);
    st->passlen = pass->len;
    *clientout = st->passbuf;
    *clientoutlen = st->passlen;
    st->state = 2;
    oparams->doneflag = 1;
    return SASL_OK;
}

// ---- EXTERNAL --------------------------------------------------------------------------------

struct external_context {
    sasl_interact_t prompts[2];
};

int external_step(void *conn_context, sasl_client_params_t *, const char *, unsigned serverinlen,
                  sasl_interact_t **prompt_need, const char **clientout, unsigned *clientoutlen,
                  sasl_out_params_t *oparams) {
    auto *st = static_cast<external_context *>(conn_context);
    if (oparams->doneflag || serverinlen) return SASL_BADPROT;
    client_answer user{};
    if (!client_prompt_answer(st->prompts, SASL_CB_USER, &user))
        return client_ask(st->prompts, {SASL_CB_USER}, prompt_need);
    *clientout = user.text;
    *clientoutlen = user.len;
    oparams->doneflag = 1;
    return SASL_OK;
}

// ---- CRAM-MD5 --------------------------------------------------------------------------------

struct scram_context {
    int step;
    unsigned msg1size;
    char *msg2; // the response, in buf
    unsigned char mutual[16];
    char buf[kMsgRoom];
    sasl_interact_t prompts[4];
};

int cram_step(void *conn_context, sasl_client_params_t *cparams, const char *serverin, unsigned serverinlen,
              sasl_interact_t **prompt_need, const char **clientout, unsigned *clientoutlen,
              sasl_out_params_t *oparams) {
    auto *st = static_cast<scram_context *>(conn_context);
    if (st->step == 0 && serverinlen == 0) {
        st->step = 1;
        return SASL_OK;
    }
    if (st->step > 1 || serverinlen < 2 || serverinlen > kMsgRoom || serverin[0] != '<' ||
        serverin[serverinlen - 1] != '>')
        return SASL_BADPROT;
    client_answer user{};
    const sasl_secret_t *pass = client_password(cparams, st->prompts);
    if (!pass || !client_prompt_answer(st->prompts, SASL_CB_USER, &user))
        return client_ask(st->prompts, {SASL_CB_PASS, SASL_CB_USER}, prompt_need);
    // cram_md5_generate reads a length of 0 as a text ending at its NUL.
    if (user.len == 0 || pass->len > kMsgRoom) return SASL_BADPARAM;
    st->msg1size = serverinlen;
    const char *pw = reinterpret_cast<const char *>(pass->data);
    const int n = pass->len == 0 ? cram_md5_generate(user.text, static_cast<int>(user.len), serverin,
                                                     static_cast<int>(serverinlen), "", 0, 1, st->buf, kMsgRoom)
                                 : cram_md5_generate(user.text, static_cast<int>(user.len), serverin,
                                                     static_cast<int>(serverinlen), pw, static_cast<int>(pass->len), 1,
                                                     st->buf, kMsgRoom);
    if (n <= 0) return SASL_BADPARAM;
    st->msg2 = st->buf;
    *clientout = st->msg2;
    *clientoutlen = static_cast<unsigned>(n);
    oparams->doneflag = 1;
    st->step++;
    return SASL_OK;
}

// The mechanism tables.  EXTERNAL sends no password at all: it keeps the
// flags of a mechanism that never sends one in the clear, so that a
// connection demanding that keeps it.
constexpr sasl_client_plug_t external_plug =
    client_plug("EXTERNAL", SASL_SEC_NOPLAINTEXT | SASL_SEC_NODICTIONARY, client_state_new_of<external_context>,
                external_step, client_state_dispose_of<external_context>);
constexpr sasl_client_plug_t scram_plugs =
    client_plug("CRAM-MD5", SASL_SEC_NOPLAINTEXT, client_state_new_of<scram_context>, cram_step,
                client_state_dispose_of<scram_context>);
constexpr sasl_client_plug_t login_plug =
    client_plug("LOGIN", 0, client_state_new_of<login_context>, login_step, client_state_dispose_of<login_context>);
constexpr sasl_client_plug_t plain_plug =
    client_plug("PLAIN", 0, client_state_new_of<plain_context>, plain_step, client_state_dispose_of<plain_context>);

} // namespace

// ---- Shared by the client mechanisms ---------------------------------------------------------

bool client_prompt_answer(const sasl_interact_t *prompts, uint32_t id, client_answer *out) {
    for (const sasl_interact_t *p = prompts; p && p->id != SASL_CB_LIST_END; ++p) {
        if (p->id != id || !p->result) continue;
        out->text = static_cast<const char *>(p->result);
        out->len = p->len ? p->len : static_cast<unsigned>(std::strlen(out->text));
        return true;
    }
    return false;
}

const sasl_secret_t *client_password(const sasl_client_params_t *cparams, const sasl_interact_t *prompts) {
    if (cparams->secret) return cparams->secret;
    for (const sasl_interact_t *p = prompts; p && p->id != SASL_CB_LIST_END; ++p)
        if (p->id == SASL_CB_PASS && p->result) return static_cast<const sasl_secret_t *>(p->result);
    return nullptr;
}

int client_ask(sasl_interact_t *prompts, std::initializer_list<uint32_t> ids, sasl_interact_t **prompt_need) {
    if (prompts[0].id == SASL_CB_LIST_END) {
        sasl_interact_t *p = prompts;
        for (uint32_t id : ids) {
            *p = sasl_interact_t{};
            p->id = id;
            p->prompt = prompt_text(id);
            ++p;
        }
        *p = sasl_interact_t{};
    }
    if (prompt_need) *prompt_need = prompts;
    return SASL_INTERACT;
}

int client_plug_out(const sasl_client_plug_t *plug, int max_version, int *out_version,
                    const sasl_client_plug_t **pluglist, int *plugcount) {
    if (max_version < 1) return SASL_NOMECH;
    *out_version = 1;
    *pluglist = plug;
    *plugcount = 1;
    return SASL_OK;
}

int client_state_new(const sasl_client_params_t *cparams, unsigned size, void **conn_context) {
    void *st = cparams->utils->malloc(size);
    if (!st) return SASL_NOMEM;
    std::memset(st, 0, size);
    *conn_context = st;
    return SASL_OK;
}

void client_state_free(void *state, unsigned size, const sasl_utils_t *utils) {
    if (!state) return;
    explicit_bzero(state, size);
    utils->free(state);
}

int external_client_init(const sasl_utils_t *, const char *, int max_version, int *out_version,
                         const sasl_client_plug_t **pluglist, int *plugcount) {
    return client_plug_out(&external_plug, max_version, out_version, pluglist, plugcount);
}

int cram_client_init(const sasl_utils_t *, const char *, int max_version, int *out_version,
                     const sasl_client_plug_t **pluglist, int *plugcount) {
    return client_plug_out(&scram_plugs, max_version, out_version, pluglist, plugcount);
}

int login_client_init(const sasl_utils_t *, const char *, int max_version, int *out_version,
                      const sasl_client_plug_t **pluglist, int *plugcount) {
    return client_plug_out(&login_plug, max_version, out_version, pluglist, plugcount);
}

int plain_client_init(const sasl_utils_t *, const char *, int max_version, int *out_version,
                      const sasl_client_plug_t **pluglist, int *plugcount) {
    return client_plug_out(&plain_plug, max_version, out_version, pluglist, plugcount);
}
