/* Links the static OpenSSL and libmosquitto that scripts/windows-deps builds, as the gateway does, and shows
 * under Wine that they work: a TLS client context, and a client object with TLS and its network thread. Prints
 * the versions and the configuration folder the libraries were built with, for the test to check. */
#include <mosquitto.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdio.h>

static int fail(const char *what)
{
    fprintf(stderr, "deps_probe: %s\n", what);
    ERR_print_errors_fp(stderr);
    return 1;
}

int main(void)
{
    if (OpenSSL_version_num() != OPENSSL_VERSION_NUMBER)
        return fail("libcrypto is not the version of its headers");
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    if (context == NULL)
        return fail("SSL_CTX_new failed");
    if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(context, "HIGH:!aNULL") != 1)
        return fail("the TLS context refused its settings");
    SSL *ssl = SSL_new(context);
    if (ssl == NULL)
        return fail("SSL_new failed");
    SSL_free(ssl);
    SSL_CTX_free(context);

    if (mosquitto_lib_init() != MOSQ_ERR_SUCCESS)
        return fail("mosquitto_lib_init failed");
    int major = 0, minor = 0, revision = 0;
    mosquitto_lib_version(&major, &minor, &revision);
    struct mosquitto *client = mosquitto_new("quelt-deps-probe", true, NULL);
    if (client == NULL)
        return fail("mosquitto_new failed");
    /* MOSQ_ERR_NOT_SUPPORTED from either means the library was built without TLS or without threads. */
    int tls = mosquitto_tls_opts_set(client, 1, "tlsv1.2", NULL);
    if (tls != MOSQ_ERR_SUCCESS)
        return fprintf(stderr, "deps_probe: mosquitto_tls_opts_set: %s\n", mosquitto_strerror(tls)), 1;
    int thread = mosquitto_loop_start(client);
    if (thread != MOSQ_ERR_SUCCESS)
        return fprintf(stderr, "deps_probe: mosquitto_loop_start: %s\n", mosquitto_strerror(thread)), 1;
    /* Disconnected, the network thread ends by itself (on Windows loop_stop cannot cancel it). */
    mosquitto_disconnect(client);
    int stop = mosquitto_loop_stop(client, false);
    if (stop != MOSQ_ERR_SUCCESS)
        return fprintf(stderr, "deps_probe: mosquitto_loop_stop: %s\n", mosquitto_strerror(stop)), 1;
    mosquitto_destroy(client);
    mosquitto_lib_cleanup();

    printf("openssl %s\n", OpenSSL_version(OPENSSL_VERSION_STRING));
    printf("openssldir %s\n", OpenSSL_version(OPENSSL_DIR));
    printf("enginesdir %s\n", OpenSSL_version(OPENSSL_ENGINES_DIR));
    printf("modulesdir %s\n", OpenSSL_version(OPENSSL_MODULES_DIR));
    printf("mosquitto %d.%d.%d\n", major, minor, revision);
    return 0;
}
