/*
 * Builds the running proxy in a fixed order and then accepts connections for ever, handing each
 * one to the client pool. In the background the daemon reports how start-up went over a
 * descriptor. startup_ready writes "ready\n" and closes it. startup_fail writes one reason line
 * and exits, and the starting process reads that report in startup_wait. mainloop calls config
 * before startup_ready, so "ready" is sent only once listeners are open and the worker threads
 * run. global holds the caches, pools and timers the threads share.
 */
#include "startup.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <openssl/rand.h>
#include <tinyxml.h>

#include "cache.h"
#include "cipher.h"
#include "clientpool.h"
#include "compat.h"
#include "connection.h"
#include "dncache.h"
#include "forward.h"
#include "general.h"
#include "global.h"
#include "hash.h"
#include "hooks.h"
#include "icap.h"
#include "ldap_profile.h"
#include "limit.h"
#include "log.h"
#include "mem.h"
#include "modules.h"
#include "network.h"
#include "password_cache.h"
#include "perflog.h"
#include "prefetch.h"
#include "section.h"
#include "serverpool.h"
#include "settings.h"
#include "signals.h"
#include "ssl.h"
#include "stats.h"
#include "sync.h"
#include "threads.h"
#include "timerange.h"
#include "timers.h"
#include "urlbl.h"
#include "xml.h"

#include <string>
#include <vector>

GLOBAL_T *global = nullptr;
unsigned int clientid = 1;

// Each cache gets its lock initialised next to it, before any thread can run; a log buffer that
// cannot be made ends the program.
static void global_create() {
    global = new GLOBAL_T();
    global->stats = new Stats();
    global->logbuffer = logbuffer_new(1000);
    if (!global->logbuffer) fatal_alloc("src/main", 795, "config", 48);
    log_ring = global->logbuffer;
    global->dnscache = hash_create(DNSCACHE_BUCKETS);
    pthread_mutex_init(&global->dnscache_lock, nullptr);
    dnscache_init(global->dnscache, &global->dnscache_lock);
    global->password_cache = password_cache_create(password_cachesize);
    pthread_rwlock_init(&global->password_cache_lock, nullptr);
    global->dn_cache = dn_cache_create(password_cachesize);
    pthread_rwlock_init(&global->dn_cache_lock, nullptr);
    global->serverpool = new ServerPool();
    global->clientpool = new ClientPool();
    global->timers = timers_init();
}

// -1: nobody waits on a report, so failures go to descriptor 2.
static int startup_report_fd = -1;
static const char startup_ready_text[] = "ready\n";

void startup_report_to(int fd) { startup_report_fd = fd; }

// A PID file this process wrote names nobody once it has failed.
static void pidfile_forget() {
    if (!pidfile[0]) return;
    FILE *file = fopen(pidfile, "r");
    if (!file) return;
    long pid = 0;
    // Removed only when the file holds this process's id. A file "1234" is unlinked when getpid()
    // is 1234, and a file written by another instance stays.
    bool ours = fscanf(file, "%ld", &pid) == 1 && pid == (long)getpid();
    fclose(file);
    if (ours) unlink(pidfile);
}

void startup_fail(const std::string &why) {
    pidfile_forget();
    std::string line = why.empty() ? std::string("start-up failed: see the native log") : why;
    line += "\n";
    write_all(startup_report_fd >= 0 ? startup_report_fd : 2, line.data(), line.size());
    // Threads may be running: nothing of the half-built system is torn down.
    _exit(1);
}

// Tells the starting process that the daemon serves; it may end now.
static void startup_ready() {
    // Sent at most once: after the descriptor is closed and reset, a later startup_fail writes to
    // standard error.
    if (startup_report_fd < 0) return;
    write_all(startup_report_fd, startup_ready_text, sizeof startup_ready_text - 1);
    close(startup_report_fd);
    startup_report_fd = -1;
}

// Reads until end of file, retrying on EINTR. Only text that is exactly "ready\n" is success;
// "ready\n" followed by more text is printed as a failure. No text at all means the daemon closed
// its end without a word, and a stock line is printed.
int startup_wait(int fd) {
    std::string text;
    char block[512];
    for (;;) {
        ssize_t n = read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(block, (size_t)n);
    }
    close(fd);
    if (text == startup_ready_text) return 0;
    if (text.empty()) text = "start-up failed: see the native log\n";
    write_all(2, text.data(), text.size());
    return 1;
}

static void sectionxml_load() {
    TiXmlBase::SetCondenseWhiteSpace(false);
    sectionxml = new TiXmlDocument();
    std::string text, why;
    FILE *file = s_fopen(sectionfile, "rb");
    if (file) {
        char block[65536];
        size_t got;
        while ((got = fread(block, 1, sizeof block, file)) > 0) text.append(block, got);
        fclose(file);
    } else {
        why = strerror(errno);
    }
    // When the file did not open, parsing is skipped and why holds strerror; startup_fail does not
    // return.
    if (!file || !xml_document_parse(sectionxml, text, "section", &why)) {
        putlog(LOG_ERROR, "Error when parsing section.xml: %s", why.c_str());
        putlog(LOG_ADVICE, "Please correct errors in section.xml: %s", why.c_str());
        startup_fail(std::string("cannot load section file ") + sectionfile + ": " + why);
    }
}

// Builds the configuration sections in their fixed order; each registers its
// processors and hooks as it is built.
// A definition document that no longer matches what the code reads would
// make rules read the wrong fields, so it stops the start.
static void sections_construct() {
    // section_classes ends with an entry whose name is null. Every problem is logged, but only the
    // first goes into the failure line.
    for (const SECTION_CLASS *c = section_classes; c->name; c++) {
        Section *section = c->construct();
        std::vector<std::string> problems;
        if (!section_fields_check(section, &problems)) {
            for (const std::string &p : problems) putlog(LOG_ERROR, "section.xml: %s", p.c_str());
            putlog(LOG_ADVICE, "Please correct errors in section.xml: section %s", c->name);
            startup_fail(std::string("section file ") + sectionfile + " does not match the program: section " +
                         c->name + ": " + (problems.empty() ? "" : problems.front()));
        }
    }
}

static void config() {
    gmtoffset = gmtoffset_compute();
    ssl_init();
    unsigned char seed[1024];
    for (unsigned char &b : seed) b = (unsigned char)(rand() % 255);
    RAND_seed(seed, sizeof seed);

    global_create();
    sectionxml_load();
    sections_construct();
    modules_load();
    icap_register();
    globalstats_init();
    signal_setup();
    net_init();
    // A slave whose configuration file does not exist yet starts without it; any other named file
    // must load.
    bool have_file = configfile[0] && (!slave || access(configfile, F_OK) == 0);
    // The loader has logged what is wrong with the file; that line is the
    // one the administrator needs to see.
    if (have_file && !config_load(3, configfile, true)) startup_fail(log_last_error());
    // Only a slave fetches from its master here; otherwise config_sync returns at once.
    config_sync(nullptr);
    hooks.Execute(HOOK_CONFIG, nullptr, nullptr);
    installation_key_report();
    putlog(LOG_NETWORK, "proxy hostname: %s",
           proxyhost[0] ? proxyhost : (general_section ? general_section->hostname_get().c_str() : ""));
    // A listener asked for on the command line is opened as given or the
    // start fails: never another address, never a daemon that listens nowhere.
    if (listenoption[0]) {
        std::string why;
        // The port is the text after the first ':'.
        const char *port_text = strchr(listenoption, ':') + 1;
        size_t length = strlen(port_text);
        // One to five decimal digits: "8080" passes, while "" and "80a" fail.
        bool digits = length > 0 && length <= 5 && strspn(port_text, "0123456789") == length;
        struct in_addr address;
        bool ipv4 = inet_pton(AF_INET, listenip, &address) == 1;
        if (!ipv4) why = "not an IPv4 address";
        else if (!digits) why = "the port must be 1 to 65535";
        // net_listen runs only when both checks passed, and it may itself fill in why.
        if (!ipv4 || !digits || net_listen(listenport, listenip, &why) < 0)
            startup_fail("cannot listen on " + std::string(listenoption) + ": " + why);
    }
    network_section->check();
    if (!net_listening()) startup_fail("no listening socket could be opened: see the native log");
    urlbl_section->load();
    timers_add(global->timers, 1, 1, limits_reset, nullptr);
    timers_add(global->timers, 60, 1, dnscache_clean, nullptr);
    timers_add(global->timers, password_cachexpire, 1, password_cache_clean, nullptr);
    // A sync interval of zero or less is replaced by 1.
    timers_add(global->timers, syncinterval > 0 ? syncinterval : 1, 1, config_sync, nullptr);
    timers_add(global->timers, 10, 1, ldap_configure, nullptr);
    prefetch_section->init_threads();
    // The timers are all added before timer_thread starts.
    thread_create_internal(serverpool_clean, global->serverpool);
    thread_create_internal(icp_thread, nullptr);
    thread_create_internal(unlink_thread, nullptr);
    thread_create_internal(clientpool_thread, global->clientpool);
    thread_create_internal(timer_thread, global->timers);
    thread_create_internal(performance_check, nullptr);
    putlog(LOG_DEBUG, "GMT offset is -%u seconds", (unsigned)gmtoffset);
}

std::string print_rlimit(long current, long maximum) {
    // print_rlimit(1024, -1) gives "current: 1024  maximum: unlimited".
    auto value = [](long v) { return v == -1 ? std::string("unlimited") : std::to_string(v); };
    return "current: " + value(current) + "  maximum: " + value(maximum);
}

void mainloop() {
    config();
    startup_ready();
    for (;;) {
        CONNECTION_T *connection = net_accept(-1);
        // A failed accept is skipped and the loop waits again.
        if (!connection) continue;
        connection->id = (int)clientid++;
        // Once the unsigned counter wraps to 0, the id becomes 1 and the counter 2, so no
        // connection gets id 0.
        if (connection->id == 0) {
            connection->id = 1;
            clientid = 2;
        }
        // The count of connections handled is taken from the id just given.
        performance_log->set_connections_handled((unsigned)connection->id);
        global->clientpool->Add(connection);
    }
}
