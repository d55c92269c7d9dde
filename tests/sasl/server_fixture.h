// server_fixture.h - what the server cases share: a server state per case,
// connections disposed at the end, and a look at a connection's
// descriptors as "SOURCE/MECH" texts.
#ifndef VORL_TESTS_SASL_SERVER_FIXTURE_H
#define VORL_TESTS_SASL_SERVER_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sasl/sasl_internal.h"
#include "sasl/test_sources.h"

namespace sasl_test {

// Auxiliary-property plug-ins registered as "passwd", "localmail",
// "drovenex" and "extra": each lookup is recorded in aux_calls and fills
// the first requested property with the plug-in's name.

struct AuxCall {
    std::string plugin;
    unsigned flags;
    std::string user, realm;
};
inline std::vector<AuxCall> aux_calls;

template <int N> struct AuxPlug {
    static inline const char *name = nullptr;
    static inline sasl_auxprop_plug_t plug{};
    static void lookup(void *, sasl_server_params_t *sp, unsigned flags, const char *user, unsigned ulen,
                       const char *realm, unsigned rlen) {
        aux_calls.push_back({name, flags, std::string(user, ulen), realm ? std::string(realm, rlen) : ""});
        // Each fills the first requested property with its name.
        if (sp->proplist && sp->proplist[0].id) {
            sp->proplist[0].data = name;
            sp->proplist[0].len = static_cast<unsigned>(std::strlen(name));
        }
    }
    static int init(const sasl_utils_t *, const char *plugname, int, int *v, sasl_auxprop_plug_t **p) {
        name = plugname; // the literals registered below
        plug.auxprop_lookup = lookup;
        *v = 1;
        *p = &plug;
        return SASL_OK;
    }
};

inline void register_aux_plugins() {
    // The recording plug-ins take the places of the built-in ones that
    // sasl_server_init registered.
    for (int i = 0; i < sasl_server->aplug_count; i++) sasl_server->utils.free(sasl_server->auxlist[i].plugname);
    sasl_server->aplug_count = 0;
    ASSERT_EQ(sasl_auxprop_add_plugin("passwd", AuxPlug<0>::init), SASL_OK);
    ASSERT_EQ(sasl_auxprop_add_plugin("localmail", AuxPlug<1>::init), SASL_OK);
    ASSERT_EQ(sasl_auxprop_add_plugin("drovenex", AuxPlug<2>::init), SASL_OK);
    ASSERT_EQ(sasl_auxprop_add_plugin("extra", AuxPlug<3>::init), SASL_OK);
}

class ServerCase : public ::testing::Test {
  protected:
    void SetUp() override {
        aux_calls.clear();
        ASSERT_EQ(sasl_server_init(nullptr, "test"), SASL_OK);
    }
    void TearDown() override {
        for (sasl_conn_t *&c : conns_) sasl_dispose(&c);
        sasl_done();
    }

    // A source kept until the end of the case, not registered yet.
    TestSource &unregistered(const std::string &name, std::vector<std::string> mechs = {"PLAIN"}) {
        sources_.push_back(std::make_unique<TestSource>(name, std::move(mechs)));
        return *sources_.back();
    }

    // A source registered under name with the mechanisms; setup may set
    // what registration reads (setpass, security flags) before it.
    TestSource &source(const std::string &name, std::vector<std::string> mechs = {"PLAIN"}, unsigned features = 0,
                       const std::function<void(TestSource &)> &setup = nullptr) {
        TestSource &s = unregistered(name, std::move(mechs));
        s.features = features;
        if (setup) setup(s);
        EXPECT_EQ(s.add(), SASL_OK) << name;
        return s;
    }

    // A server connection over opts; null (with the result in *result)
    // when creation fails.
    sasl_conn_t *connect(const char *service = "smtp", const char *realm = nullptr, unsigned secflags = 0,
                         int *result = nullptr) {
        sasl_conn_t *c = nullptr;
        int r = sasl_server_new(service, "mx.example.org", realm, "127.0.0.1;25", "127.0.0.2;4000", opts.callbacks(),
                                secflags, &c);
        if (result) *result = r;
        else EXPECT_EQ(r, SASL_OK);
        if (c) conns_.push_back(c);
        return c;
    }

    static std::vector<std::string> descriptors(const sasl_conn_t *c, bool enabled_only = false) {
        std::vector<std::string> out;
        for (const mech_desc_t *d = c->dlist; d->plugname; d++)
            if (!enabled_only || (d->flags & SASL_DESC_ENABLED))
                out.push_back(std::string(d->plugname) + "/" + d->mechname);
        return out;
    }

    static const mech_desc_t *find(const sasl_conn_t *c, const std::string &name) {
        for (const mech_desc_t *d = c->dlist; d->plugname; d++)
            if (std::string(d->plugname) + "/" + d->mechname == name) return d;
        return nullptr;
    }

    // The client's initial PLAIN message and one start with it.
    static int start_plain(sasl_conn_t *c, const std::string &authzid, const std::string &user,
                           const std::string &pass) {
        std::string msg = plain_message(authzid, user, pass);
        const char *out = nullptr;
        unsigned outlen = 0;
        return sasl_server_start(c, "PLAIN", msg.data(), msg.size(), &out, &outlen);
    }

    static std::string asource(sasl_conn_t *c) {
        const void *v = nullptr;
        if (sasl_getprop(c, SASL_AUTHSOURCE, &v) != SASL_OK || !v) return "(none)";
        return static_cast<const char *>(v);
    }

    static std::string username(sasl_conn_t *c) {
        const void *v = nullptr;
        if (sasl_getprop(c, SASL_USERNAME, &v) != SASL_OK || !v) return "(none)";
        return static_cast<const char *>(v);
    }

    Options opts;

  private:
    std::vector<std::unique_ptr<TestSource>> sources_;
    std::vector<sasl_conn_t *> conns_;
};

} // namespace sasl_test

#endif
