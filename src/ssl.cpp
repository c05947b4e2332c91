/*
 * Starts the TLS library once and keeps a table of pthread mutexes that the library's locking
 * callback takes and releases by index, counting each take. It also builds and holds the one
 * client context. ssl_init runs SSL_thread_setup, and the table must exist before the callbacks do
 * anything: until then, and after SSL_thread_cleanup, they return at once. The client context is
 * guarded by its own std::mutex. tls_trust_set replaces it, and tls_client_context builds it on
 * first use.
 */
#include "ssl.h"

#include <stdlib.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <mutex>

#include "log.h"
#include "mem.h"

// A non-null lock_cs marks setup as done, and lock_total is the bound every index is checked
// against; the three are set and reset together.
static pthread_mutex_t *lock_cs = nullptr;
static long *lock_count = nullptr;
static int lock_total = 0;

void ssl_init() {
    SSL_library_init();
    SSL_load_error_strings();
    SSL_library_init();
    SSL_thread_setup();

    // Each byte is rand() % 255, so it lies in 0 to 254.
    unsigned char seed[1024];
    for (unsigned i = 0; i < sizeof seed; i++) seed[i] = (unsigned char)(rand() % 255);
    RAND_seed(seed, (int)sizeof seed);
}

void SSL_thread_setup() {
    // A second setup returns here, so mutexes that may be held are never initialised again.
    if (lock_cs) return;
    int n = CRYPTO_num_locks();
    // Clamped to at least one, so neither allocation is of zero bytes.
    if (n < 1) n = 1;
    lock_cs = (pthread_mutex_t *)xmalloc(sizeof(pthread_mutex_t) * (size_t)n);
    lock_count = (long *)xmalloc(sizeof(long) * (size_t)n);
    if (!lock_cs || !lock_count) fatal_assert("src/ssl", __LINE__, "SSL_thread_setup");
    for (int i = 0; i < n; i++) {
        lock_count[i] = 0;
        pthread_mutex_init(&lock_cs[i], nullptr);
    }
    lock_total = n;
    CRYPTO_set_id_callback(SSL_pthreads_thread_id);
    CRYPTO_set_locking_callback(SSL_pthreads_locking_callback);
}

void SSL_thread_cleanup() {
    if (!lock_cs) return;
    // The callback is removed before the mutexes are destroyed, so it cannot take a destroyed
    // lock; the id callback stays registered.
    CRYPTO_set_locking_callback(nullptr);
    for (int i = 0; i < lock_total; i++) pthread_mutex_destroy(&lock_cs[i]);
    free(lock_cs);
    free(lock_count);
    // Resetting to null lets setup run again, and makes the callback and ssl_lock_count return
    // early meanwhile.
    lock_cs = nullptr;
    lock_count = nullptr;
    lock_total = 0;
}

unsigned long SSL_pthreads_thread_id() { return (unsigned long)pthread_self(); }

void SSL_pthreads_locking_callback(int mode, int n, const char *file, int line) {
    (void)file;
    (void)line;
    // With lock_total 41, n = 41 or n = -1 is ignored without locking.
    if (!lock_cs || n < 0 || n >= lock_total) return;
    if (mode & CRYPTO_LOCK) {
        pthread_mutex_lock(&lock_cs[n]);
        // The counter rises while lock n is held, so takes of the same lock never race on it; an
        // unlock does not count.
        lock_count[n]++;
    } else {
        pthread_mutex_unlock(&lock_cs[n]);
    }
}

long ssl_lock_count(int n) {
    if (!lock_cs || n < 0 || n >= lock_total) return 0;
    // Read without taking lock n, so a concurrent take may or may not be seen.
    return lock_count[n];
}

// ---------------------------------------------------------------- client trust

static std::mutex client_context_lock;
// Held as a shared_ptr, so a session still using a replaced context keeps it alive.
static std::shared_ptr<SSL_CTX> client_context;

static std::shared_ptr<SSL_CTX> context_build(const std::string &ca_file) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        ERR_clear_error();
        putlog(LOG_ERROR, "tls: cannot create the client context");
        return nullptr;
    }
    // From here the shared_ptr owns ctx and frees it with SSL_CTX_free on every return path.
    std::shared_ptr<SSL_CTX> context(ctx, SSL_CTX_free);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Servers that close without close_notify end the stream, as a plain close does.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Pending output moves when its buffer grows, and a write may be partial.
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) putlog(LOG_ERROR, "tls: cannot use the system trust store");
    // Extra trust only: without the file the system store still decides.
    if (!ca_file.empty() && SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr) != 1)
        putlog(LOG_ERROR, "tls: cannot read CA file %s", ca_file.c_str());
    // Failures already logged above leave nothing on this thread's error queue for later calls to
    // find.
    ERR_clear_error();
    return context;
}

void tls_trust_set(const std::string &ca_file) {
    // Built outside the mutex, so reading a CA file never blocks tls_client_context; only the swap
    // is locked.
    std::shared_ptr<SSL_CTX> context = context_build(ca_file);
    std::lock_guard<std::mutex> held(client_context_lock);
    client_context = context;
}

std::shared_ptr<SSL_CTX> tls_client_context() {
    std::lock_guard<std::mutex> held(client_context_lock);
    // If building fails the context stays null, and the next call tries again.
    if (!client_context) client_context = context_build("");
    return client_context;
}
